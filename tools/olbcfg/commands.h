// The configuration program's commands, callable as a function so that tests can run them.
#pragma once

#include <functional>
#include <string>

namespace olb {

// Reads one secret line (a password): 0, or -1 at end of input.
using SecretReader = std::function<int(const char* prompt, std::string* out)>;

// Shows what was said so far, asks `question` and reads one answer line: 0, or -1 at the
// end of input. With a null `answer` it only shows what was said.
using AnswerReader = std::function<int(const std::string& question, std::string* answer)>;

// Runs olbcfg with its command-line arguments (argv[0] is the program name). Messages for
// the user go to `out`, errors to `err`. Passwords come from `readSecret`, or from the
// terminal or standard input when it is empty. Returns the exit status: 0, or 1 after an error.
int RunOlbcfg(int argc, const char* const* argv, std::string* out, std::string* err,
              const SecretReader& readSecret = SecretReader());

}  // namespace olb
