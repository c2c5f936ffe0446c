// The thread's last error on POSIX: errno.
#include "platform/syserror.h"

#include <cerrno>

namespace plat {

int GetLastError() { return errno; }
void SetLastError(int code) { errno = code; }

}  // namespace plat
