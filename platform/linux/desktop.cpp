// No desktop on this system: the console (headless or the terminal's) is the server's face.
#include "platform/desktop.h"

namespace plat {

int OpenDesktop() { return -1; }
bool DesktopIsOpen() { return false; }
void CloseDesktop() {}
void SetDesktopTip(const char*) {}
bool DesktopAskYesNo(const char*, const char*) { return true; }
void ShowDesktopAbout() {}
void ShowDesktopHelp() {}

}  // namespace plat
