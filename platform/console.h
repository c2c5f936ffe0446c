// The console: activity lines and message boxes. Headless it prints; the terminal console
// (later) draws them.
#pragma once

namespace plat {

// Prints one activity-list line to standard output (headless console).
void ConsolePrintLine(const char* line);
// Shows a message box; headless: caption and text on standard error, answered at once.
void ConsoleMessageBox(const char* caption, const char* text);
// True when standard input and output are a terminal.
bool ConsoleIsTerminal();

}  // namespace plat
