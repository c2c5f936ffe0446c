// Run directories made current for tests that read ERROR.TXT.
#include "tests/support/current_run_dir.h"

#include "log/error_log.h"

namespace olbtest {

namespace {
// Switches the process's current directory to the test directory and back, reopening the error log
// after each switch.
constexpr const char* kErrorLogName = "ERROR.TXT";
}  // namespace

CurrentRunDir::CurrentRunDir() : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(path());
  olb::OpenErrorLog();
}

CurrentRunDir::~CurrentRunDir() {
  // The error_code overload reports failure without throwing; an exception leaving this destructor
  // would terminate the test program.
  std::error_code ignored;
  std::filesystem::current_path(saved_, ignored);
  olb::OpenErrorLog();
}

std::string CurrentRunDir::ErrorLog() const {
  return Read(kErrorLogName);
}

void CurrentRunDir::ClearErrorLog() const {
  std::error_code ignored;
  std::filesystem::remove(path() / kErrorLogName, ignored);
}

}  // namespace olbtest
