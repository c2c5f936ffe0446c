// The full-screen terminal console does not exist on Windows: the window is the console.
// Every call is harmless and the terminal is never usable.
#include "platform/terminal.h"

namespace plat {

bool TerminalUsable(const char** why) {
  if (why != nullptr) *why = "the terminal console is not usable on Windows";
  return false;
}

int OpenTerminal() { return -1; }
void CloseTerminal() {}
bool TerminalIsOpen() { return false; }

void TerminalSize(int* rows, int* columns) {
  *rows = 0;
  *columns = 0;
}

void TerminalClearFrame() {}
void TerminalPut(int, int, const char*, size_t, TermStyle) {}
void TerminalShowFrame() {}
TermInput ReadTerminalKey() { return TermInput{}; }
void SuspendTerminal() {}
void ResumeTerminal() {}

}  // namespace plat
