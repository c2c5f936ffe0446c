// The operating system's error code of the calling thread, as the platform calls leave it.
#pragma once

#include <string>

namespace plat {

// The last error of the calling thread (the C library's error number on Linux, the thread's
// last-error value on Windows).
int LastSystemError();
void SetLastSystemError(int code);
// The system's text for an error code ("No space left on device").
std::string ErrorText(int code);

}  // namespace plat
