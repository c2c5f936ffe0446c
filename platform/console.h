// The console: activity lines, message boxes and error reports. Headless it prints; the
// terminal console draws them (see DivertConsoleOutput). Nothing here ever waits for a
// reader: output that cannot be written at once waits in a bounded buffer, and lines that
// do not fit it are dropped and counted.
#pragma once

#include <cstddef>
#include <string>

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
// True when standard error is a terminal.
bool ErrorOutputIsTerminal();
// Asks on the terminal the answers are typed on, whatever standard output and error were
// sent to: when standard input is a terminal and the controlling terminal can be opened,
// writes `text` there and reads one line from it into `answer` (without its end). 0, or
// -1 at the end of its input; 1 when there is no such terminal (nothing was written or
// read: answers then come from standard input, as a script gives them).
[[nodiscard]] int AskOnTerminal(const std::string& text, std::string* answer);
// Writes `text` on that terminal alone (a prompt for a secret read with its echo off). 0, or
// -1 when there is no such terminal or it did not take the text.
[[nodiscard]] int SayOnTerminal(const std::string& text);

// While a full-screen console owns the terminal, message boxes and error reports (from any
// thread) are handed to these instead of standard error; activity lines are not printed.
// Null gives the outputs back.
struct ConsoleDiversion {
  void (*box)(const char* caption, const char* text);
  void (*report)(const char* text);
};
void DivertConsoleOutput(const ConsoleDiversion* to);

}  // namespace plat
