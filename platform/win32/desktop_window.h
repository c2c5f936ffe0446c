// What the Windows backend's console needs of its message loop: the main window and its
// activity list while the desktop is open, and whether the caller is the loop's thread.
#pragma once

#include <cstdint>

namespace plat {

// The main window and its list box (as integers), or 0 while the desktop is not open.
intptr_t DesktopWindow();
intptr_t DesktopList();
// The module's instance, for resources.
intptr_t DesktopInstance();
// True on the thread that runs the message loop (and owns the window).
bool OnLoopThread();

}  // namespace plat
