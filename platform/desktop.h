// The desktop of a windowing system: the main window with its activity list and menu bar,
// the tray icon with its tooltip and menu, and the boxes that ask the user. Where there is
// no desktop (a system without one, or none open) OpenMainWindow says so and the rest do
// nothing; the console of platform/console.h is then the only face of the server.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace plat {

// The commands of the main window's menu arrive as kMsgCommand with the id as wParam
// (kMenuConfiguration and the others of platform/messages.h; the tray menu's
// Configuration, Help, About and Shutdown arrive as the same commands). The close box
// arrives as kMsgClose.

// Opens the main window, shown, and adds the tray icon; activity lines then go to the
// window's list, newest on top, and message boxes are shown as boxes. Main thread. 0, or -1
// when there is no desktop.
[[nodiscard]] int OpenMainWindow();
bool MainWindowIsOpen();
// Removes the tray icon and closes the main window. Main thread.
void CloseMainWindow();
// The tray icon's tooltip. From any thread; nothing without a desktop.
void SetTrayTipText(const char* text);
// Asks in a box with Yes and No, owned by the main window: true for Yes. True at once
// without a desktop.
bool AskYesNo(const char* caption, const char* text);
// The About box (modal) and the help, over the main window. Main thread.
void ShowAboutBox();
void ShowHelpFile();

}  // namespace plat
