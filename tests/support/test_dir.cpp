// Temporary run directories for tests.
#include "tests/support/test_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace olbtest {

TestDir::TestDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The random number keeps test processes apart and the counter keeps directories of one
    // process apart.
    auto candidate = base / ("olbrek-test-" + std::to_string(rd()) + "-" +
                             std::to_string(counter.fetch_add(1)));
    // A false result means that the name is taken, so another is tried; other errors throw. The
    // directory is thus always one that this object created, which matters because the destructor
    // removes it with all its content.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary directory";
}

TestDir::~TestDir() {
  const char* keep = std::getenv("KEEP_TESTDIR");
  bool failed = ::testing::Test::HasFailure();
  if (keep != nullptr && std::string(keep) == "1") {
    std::fprintf(stderr, "test directory kept: %s\n", path_.c_str());
    return;
  }
  (void)failed;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TestDir::Write(const std::string& relative, const std::string& content) const {
  auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  // Binary mode stores CR LF and LF as given, which the byte-for-byte comparisons of the logs rely
  // on.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TestDir::Read(const std::string& relative) const {
  return ReadFileText(path_ / relative);
}

bool TestDir::Exists(const std::string& relative) const {
  return std::filesystem::exists(path_ / relative);
}

// An empty file also gives "", so a test that must tell it from a missing one needs
// TestDir::Exists.
std::string ReadFileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace olbtest
