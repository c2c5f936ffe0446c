// A command run through the shell in a test's folder, with what it printed.
#include "tests/support/shell_run.h"

#include <cstdlib>

#include "tests/support/server_program.h"

namespace olbtest {

Ran RunIn(const TestDir& dir, const std::string& command, const std::string& input) {
  dir.Write("input.txt", input);
  std::string line = "cd '" + dir.path().string() + "' && (" + command +
                     ") < input.txt > out.txt 2> err.txt; echo $? > status.txt";
  Ran ran;
  if (std::system(line.c_str()) != 0) return ran;
  ran.status = std::atoi(dir.Read("status.txt").c_str());
  ran.out = ConsoleText(dir.Read("out.txt"));
  ran.err = ConsoleText(dir.Read("err.txt"));
  return ran;
}

}  // namespace olbtest
