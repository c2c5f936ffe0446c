// A command run through the shell in a test's folder, with what it printed.
#pragma once

#include <string>

#include "tests/support/test_dir.h"

namespace olbtest {

struct Ran {
  int status = -1;  // -1 when the shell itself could not run
  std::string out;  // standard output, console line ends read as line feeds
  std::string err;  // standard error, likewise
};

// Runs `command` through the shell in `dir`, standard input from `input`.
Ran RunIn(const TestDir& dir, const std::string& command, const std::string& input = "");

}  // namespace olbtest
