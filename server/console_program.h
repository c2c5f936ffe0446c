// The program the console runs on its terminal (the configuration program, the manual): the
// console hands the terminal over and the server goes on serving; the program's end comes
// back as a message, and the console takes the terminal back.
#pragma once

#include <cstdint>

namespace olb {

// The program's end is posted as plat::kMsgConsoleProgramEnd.

enum class ConsoleProgram { kNone, kConfiguration, kHelp };

// Starts `program` with `argv` (argv[0] first, null-terminated) on the terminal; the
// console stops drawing and reading keys until the program's end is taken. 0, or -1 when
// it could not be started or another runs (the console keeps the terminal). Main thread.
[[nodiscard]] int StartConsoleProgram(ConsoleProgram which, const char* program,
                                      const char* const* argv);
// The program that runs, kNone when none does.
ConsoleProgram RunningConsoleProgram();
// For MSG_CONSOLE_PROGRAM_END: the console takes its terminal back and draws it again.
// Which program ended, with its exit code; kNone for an end already dealt with.
ConsoleProgram TakeConsoleProgramEnd(uintptr_t wParam, int* exitCode);
// The shutdown's first step: ends the program that runs (it is asked to end, then killed)
// and gives the console its terminal back. Nothing when none runs.
void EndConsoleProgram();

}  // namespace olb
