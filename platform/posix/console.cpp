// The headless console: activity lines to standard output, message boxes to standard error.
#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace plat {
namespace {
std::mutex gConsoleMutex;
}

void ConsolePrintLine(const char* line) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  // Flushed by the main thread's message loop before it waits, so a burst of lines costs
  // one write.
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
}

void ConsoleMessageBox(const char* caption, const char* text) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  std::fprintf(stderr, "[%s] %s\n", caption, text);
  std::fflush(stderr);
}

bool ConsoleIsTerminal() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

}  // namespace plat
