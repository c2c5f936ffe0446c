// The configuration program's commands, callable as a function so that tests can run them.
#pragma once

#include <string>

namespace olb {

// Runs olbcfg with its command-line arguments (argv[0] is the program name). Messages for
// the user go to `out`, errors to `err`. Returns the exit status: 0, or 1 after an error.
int RunOlbcfg(int argc, const char* const* argv, std::string* out, std::string* err);

}  // namespace olb
