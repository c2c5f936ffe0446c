// No desktop on this system: the console (headless or the terminal's) is the server's face.
#include "platform/desktop.h"

namespace plat {

int OpenMainWindow() {
  return -1;
}
bool MainWindowIsOpen() {
  return false;
}
void CloseMainWindow() {}
void SetTrayTipText(const char*) {}
bool AskYesNo(const char*, const char*) {
  return true;
}
void ShowAboutBox() {}
void ShowHelpFile() {}

}  // namespace plat
