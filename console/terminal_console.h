// The terminal console: the screen model drawn on the full-screen terminal, fed with the
// activity list and the tray's tooltip, and the keys read on the main thread's timer.
#pragma once

#include <string>

#include "console/console_screen.h"

namespace olb {

// How often the main thread looks at the keys, and how often at most the screen is drawn
// when nothing was pressed (never once per request).
constexpr int kConsoleKeyPeriodMs = 50;
constexpr int kConsoleRedrawMs = 200;
// Keys taken in one look; the rest wait for the next.
constexpr int kConsoleKeysPerLook = 64;
// Boxes and reports kept to be printed once the terminal is given back.
constexpr size_t kConsoleKeptReports = 16;

// Main thread: takes the terminal. From then on message boxes and error reports of any
// thread are shown on the screen. 0, or -1 (the terminal stays as it was).
[[nodiscard]] int OpenTerminalConsole();
// Main thread: gives the terminal back and prints the boxes and reports it showed, so the
// operator still reads them. Safe when it is not open.
void CloseTerminalConsole();
bool TerminalConsoleActive();
// Main thread: reads the keys that wait and draws the screen when it is due. The first
// command a key asked for (the keys after it wait for the next look).
ConsoleCommand LookAtTerminalConsole();
// True while a box waits for its key.
bool TerminalConsoleHasBox();
// Main thread: the boxes of the menu commands.
void TerminalConsoleConfirmShutdown();
void TerminalConsoleAbout();
void TerminalConsoleHelpScreen();
// Where the server listens, shown beside the title.
void TerminalConsoleSetServing(const std::string& text);
// Hands the terminal to another program until TerminalConsoleResume: meanwhile nothing is
// drawn and no key is read; boxes, reports and activity lines wait and are shown after.
void TerminalConsoleSuspend();
void TerminalConsoleResume();

}  // namespace olb
