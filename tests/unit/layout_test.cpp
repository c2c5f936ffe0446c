// Only the platform layer talks to the operating system: no system header and no test of
// which system it is outside platform/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

// Every line of the sources outside the platform layer that matches `pattern`, as
// "file:line: text"; `files` counts the files read.
std::vector<std::string> LinesOutsideThePlatform(const std::regex& pattern, int* files) {
  const char* folders[] = {"base", "core", "http", "config", "content", "log", "console", "tools"};
  std::vector<std::string> found;
  *files = 0;
  for (const char* folder : folders) {
    auto root = std::filesystem::path(OLBREK_SOURCE_DIR) / folder;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      ++*files;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        if (std::regex_search(line, pattern)) {
          found.push_back(entry.path().string() + ":" + std::to_string(number) + ": " + line);
        }
      }
    }
  }
  return found;
}

TEST(Layout, NoOperatingSystemHeaderOutsideThePlatformLayer) {
  const std::regex systemHeader(
      "#\\s*include\\s*<(unistd\\.h|sys/[a-z_]+\\.h|fcntl\\.h|arpa/|netinet/|netdb\\.h|poll\\.h|"
      "signal\\.h|spawn\\.h|pthread\\.h|termios\\.h|dirent\\.h|crypt\\.h|windows\\.h|winsock|"
      "io\\.h|direct\\.h)");
  int files = 0;
  for (const std::string& line : LinesOutsideThePlatform(systemHeader, &files)) {
    ADD_FAILURE() << line;
  }
  EXPECT_GT(files, 0);
}

// Which system the code runs on is the platform layer's business alone: a feature that
// tests for it is a feature that behaves differently per system.
const std::regex& SystemTest() {
  static const std::regex pattern(
      "^\\s*#\\s*(if|ifdef|ifndef|elif|elifdef|elifndef)\\b.*\\b(_WIN32|_WIN64|WIN32|_WINDOWS|"
      "__MINGW32__|__MINGW64__|__CYGWIN__|_MSC_VER|__linux__|__linux|linux|__gnu_linux__|"
      "__unix__|__unix|unix|__APPLE__|__MACH__|__FreeBSD__|__NetBSD__|__OpenBSD__|__sun|"
      "__GLIBC__|_POSIX_VERSION)\\b");
  return pattern;
}

TEST(Layout, NoTestOfTheOperatingSystemOutsideThePlatformLayer) {
  // The pattern itself, on the forms it must catch and the ones it must leave alone.
  struct Case {
    const char* line;
    bool caught;
  } cases[] = {
      {"#ifdef _WIN32", true},
      {"#  if defined(__linux__) && !defined(X)", true},
      {"#elif defined(__APPLE__)", true},
      {"#ifndef WIN32", true},
      {"#if OLBREK_TRACE", false},
      {"#include <linux_names.h>", false},
      {"// #ifdef _WIN32 is not for here", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::regex_search(c.line, SystemTest()), c.caught) << c.line;
  }

  int files = 0;
  for (const std::string& line : LinesOutsideThePlatform(SystemTest(), &files)) {
    ADD_FAILURE() << line;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
