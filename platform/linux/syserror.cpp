// The thread's last error on POSIX: errno.
#include "platform/syserror.h"

#include <cerrno>
#include <cstring>

namespace plat {

int LastSystemError() { return errno; }
void SetLastSystemError(int code) { errno = code; }

std::string ErrorText(int code) {
  char buffer[256];
  // The GNU form returns the text, which may or may not be in the buffer.
  return std::string(::strerror_r(code, buffer, sizeof buffer));
}

}  // namespace plat
