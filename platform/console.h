// The console: activity lines, message boxes and error reports. Headless it prints; the
// terminal console draws them (see DivertConsoleOutput). Nothing here ever waits for a
// reader: output that cannot be written at once waits in a bounded buffer, and lines that
// do not fit it are dropped and counted.
#pragma once

#include <cstddef>

namespace plat {

// Prints one activity-list line to standard output (headless console). The line goes out
// at the next ConsoleFlush.
void ConsolePrintLine(const char* line);
// Prints a batch of activity-list lines at once: `block` holds `size` bytes of lines, each
// ending in a NUL. They go out together at the next ConsoleFlush.
void ConsolePrintLines(const char* block, size_t size);
// Shows a message box; headless: caption and text on standard error, answered at once.
void ConsoleMessageBox(const char* caption, const char* text);
// Prints "olbrek: " and `text` on standard error: the cause of a failure, for the operator.
void ConsoleReportError(const char* text);
// While a sink is set, error reports (ConsoleReportError) go to it instead of standard error:
// a configuration check that gathers its messages for a caller. Null restores standard error.
// Set and cleared on the thread that reports; not for a serving process.
using ErrorReportSink = void (*)(const char* text, void* context);
void ConsoleSetErrorReportSink(ErrorReportSink sink, void* context);
// Writes what the outputs can take without waiting. True when an output still holds bytes
// (the message loop waits for it to take them).
bool ConsoleFlush();
// The number of lines dropped so far because their output was not being read.
unsigned long ConsoleDroppedLines();
// True when standard input and output are a terminal.
bool ConsoleIsTerminal();

// While a full-screen console owns the terminal, message boxes and error reports (from any
// thread) are handed to these instead of standard error; activity lines are not printed.
// Null gives the outputs back.
struct ConsoleDiversion {
  void (*box)(const char* caption, const char* text);
  void (*report)(const char* text);
};
void DivertConsoleOutput(const ConsoleDiversion* to);

}  // namespace plat
