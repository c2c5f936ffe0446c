// The program on the console's terminal: one at a time, started without waiting, so that
// the main thread goes on serving while it runs.
#include "server/console_program.h"

#include "console/terminal_console.h"
#include "platform/messages.h"
#include "platform/process.h"

namespace olb {
namespace {

ConsoleProgram gRunning = ConsoleProgram::kNone;  // main thread only

}  // namespace

int StartConsoleProgram(ConsoleProgram which, const char* program, const char* const* argv) {
  if (gRunning != ConsoleProgram::kNone) return -1;
  TerminalConsoleSuspend();
  if (plat::StartProgramOnTerminal(program, argv, plat::kMsgConsoleProgramEnd) != 0) {
    TerminalConsoleResume();
    return -1;
  }
  gRunning = which;
  return 0;
}

ConsoleProgram RunningConsoleProgram() {
  return gRunning;
}

ConsoleProgram TakeConsoleProgramEnd(uintptr_t wParam, int* exitCode) {
  ConsoleProgram ended = gRunning;
  if (ended == ConsoleProgram::kNone || !plat::ProgramOnTerminalRunning())
    return ConsoleProgram::kNone;
  int code = plat::FinishProgramOnTerminal(wParam);
  if (code == -1 && plat::ProgramOnTerminalRunning())
    return ConsoleProgram::kNone;  // an earlier one's
  *exitCode = code;
  gRunning = ConsoleProgram::kNone;
  TerminalConsoleResume();
  return ended;
}

void EndConsoleProgram() {
  if (gRunning == ConsoleProgram::kNone) return;
  plat::EndProgramOnTerminal();
  gRunning = ConsoleProgram::kNone;
  TerminalConsoleResume();
}

}  // namespace olb
