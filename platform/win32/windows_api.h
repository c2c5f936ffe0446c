// The system's interface as the Windows backend's own files see it: without the rarely used
// parts and without the min/max macros that would break std::min and std::max, and WinSock 2
// before <windows.h>, which would otherwise bring the old socket header. Included only by
// platform/win32/*.cpp, never by a shared header.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN 1
#endif
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on
