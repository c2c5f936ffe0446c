// The operating system's error code of the calling thread, as the platform calls leave it.
#pragma once

#include <string>

namespace plat {

// The last error of the calling thread (errno on POSIX, GetLastError on Windows).
int GetLastError();
void SetLastError(int code);
// The system's text for an error code ("No space left on device").
std::string ErrorText(int code);

}  // namespace plat
