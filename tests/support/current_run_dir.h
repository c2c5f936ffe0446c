// A fresh run directory made current for one test, so that ERROR.TXT lands there; the
// previous current directory and error log are restored afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/test_dir.h"

namespace olbtest {

class CurrentRunDir : public TestDir {
 public:
  // Makes the directory current and points the error log at it.
  CurrentRunDir();
  // Restores the previous current directory and points the error log back there.
  ~CurrentRunDir();

  // ERROR.TXT as written so far ("" when nothing was logged).
  std::string ErrorLog() const;
  // Removes ERROR.TXT, so that the next records start a fresh file.
  void ClearErrorLog() const;

 private:
  std::filesystem::path saved_;
};

}  // namespace olbtest
