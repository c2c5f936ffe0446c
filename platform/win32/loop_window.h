// What the Windows message loop (messages.cpp), its window (main_window.cpp) and the tray
// icon (tray.cpp) need of one another. Windows and icons pass as integers: the system's
// header comes only into the backend's own .cpp files.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace plat {

// The window's own notices (WM_APP and up), kept apart from the numbers the server posts
// through the queue.
constexpr uint32_t kWindowNoticeBase = 0x8000;  // WM_APP
constexpr uint32_t kWakeNotice = kWindowNoticeBase + 1;
constexpr uint32_t kListenNotice = kWindowNoticeBase + 2;
constexpr uint32_t kTrayNotice = kWindowNoticeBase + 3;
// The small icon of the window and the tray, a resource of the program.
constexpr const char* kTrayIconName = "TRAY_ICON";

// The loop (messages.cpp), for its window on the loop's thread.
// Queues a message for the server; the loop is running, so it needs no wake.
void QueueFromWindow(const Message& message);
// A timer of the window went off; the accept notice came; the session ends.
void MarkTimerDue(uintptr_t id);
void NoteListenNotice();
void QueueSessionEnd();
// Points the timers and the accept notice at `window` (a new window replaces the old one).
void AttachLoopWindow(intptr_t window);

// The window (main_window.cpp).
// The loop's window, or 0 before the loop's thread made it.
intptr_t LoopWindow();
// Makes the loop's window on the first call of the loop's thread (headless: message-only).
void EnsureLoopWindow();
// Wakes the loop's thread from any thread.
void WakeLoop();
// The program's icon `name` at `size` pixels, or the system's icon for programs.
intptr_t LoadOwnIcon(const char* name, int size);
// Shows the main window again and puts it in front.
void RestoreMainWindow(intptr_t window);

// The tray icon (tray.cpp), on the loop's thread.
void ShowTrayIcon(intptr_t window);
void HideTrayIcon();
// A mouse notice of the tray icon: the menu on a right click, the window on a double click.
void OnTrayNotice(intptr_t window, uintptr_t wParam, intptr_t lParam);

}  // namespace plat
