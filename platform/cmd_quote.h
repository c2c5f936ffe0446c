// Command lines for Windows programs, built from argument vectors: every argument reaches
// the started program as the same text, and the command processor that reads a batch
// script's command line first acts on no character of it. Pure text work, no system call,
// so it builds and is tested on every system.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// The longest command line a program may be given, and the longest one the command
// processor reads (its own, shorter limit).
constexpr size_t kProgramCommandLineMax = 32767;
constexpr size_t kBatchCommandLineMax = 8191;

// Appends `argument` as one argument of a program's command line, as the C runtime's
// parser splits it again: quoted when it is empty or holds a blank or a quote, with every
// quote escaped by a backslash and the backslashes before a quote (or before the closing
// quote) doubled. Other characters, the command processor's among them, are data here.
void AppendProgramArgument(std::string* line, std::string_view argument);

// Appends `argument` to a command line that the command processor reads before the batch
// script gets it: always quoted, so that & | < > ^ ( ) and blanks are data; a quote is
// doubled, which keeps the quoting on; a percent sign is written so that no variable is
// expanded around it ("%" becomes "%%cd:~,%", an empty substring of a variable that always
// exists, which leaves the one "%" and nothing the expansion can join to it); backslashes
// before a quote are doubled as for a program. False, with nothing appended, when the
// argument holds a byte that ends the command whatever the quoting: NUL, CR or LF.
[[nodiscard]] bool AppendBatchArgument(std::string* line, std::string_view argument);

// True when `path` names a batch script (".BAT" or ".CMD" in any case), which the system
// runs through the command processor.
bool IsBatchScriptName(std::string_view path);

// The command line that runs `argv` (argv[0] the program, null-terminated). For a batch
// script, the command processor's line with the script and its arguments quoted as "/c"
// wants them: cmd.exe /e:ON /v:OFF /d /c ""script" "arg1" ..." (extensions on, delayed
// expansion off, no AutoRun command); the caller names the command processor's own path as
// the program to start. False when an argument cannot be passed safely or the line would be
// longer than the system takes.
[[nodiscard]] bool BuildProgramCommandLine(const char* const* argv, std::string* line);
[[nodiscard]] bool BuildBatchCommandLine(const char* const* argv, std::string* line);

}  // namespace plat
