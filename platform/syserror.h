// The operating system's error code of the calling thread, as the platform calls leave it.
#pragma once

namespace plat {

// The last error of the calling thread (errno on POSIX, GetLastError on Windows).
int GetLastError();
void SetLastError(int code);

}  // namespace plat
