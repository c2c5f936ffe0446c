// The descriptor limit on Windows: sockets and files are handles with no per-process limit
// to raise; sockets run short as WinSock's own resources (WSAEMFILE, WSAENOBUFS).
#include "platform/win32/windows_api.h"

#include "platform/descriptors.h"

namespace plat {

int64_t RaiseDescriptorLimit() { return kNoDescriptorLimit; }

bool IsDescriptorShortage(int code) {
  return code == WSAEMFILE || code == WSAENOBUFS || code == ERROR_TOO_MANY_OPEN_FILES ||
         code == ERROR_NOT_ENOUGH_MEMORY;
}

// Handles do not run out before memory does: nothing to keep in reserve.
void KeepSpareDescriptor() {}
void ReleaseSpareDescriptor() {}

}  // namespace plat
