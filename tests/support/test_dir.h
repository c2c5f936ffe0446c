// A fresh temporary run directory for one test, removed afterwards unless KEEP_TESTDIR=1.
#pragma once

#include <filesystem>
#include <string>

namespace olbtest {

class TestDir {
 public:
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Path(const std::string& relative) const { return (path_ / relative).string(); }
  // Writes a file (creating its directories).
  void Write(const std::string& relative, const std::string& content) const;
  // The file's content, or "" when it is missing.
  std::string Read(const std::string& relative) const;
  bool Exists(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

// The content of a file, or "" when it is missing.
std::string ReadFileText(const std::filesystem::path& path);

}  // namespace olbtest
