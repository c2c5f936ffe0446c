// The floors of the source tree: only the platform layer talks to the operating system (no
// system header and no test of which system it is outside platform/), and every include
// points to the file's own floor or one below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Each folder of the sources and the folders its files may include, lowest floor first. A
// folder that is not here is a floor nobody placed: the test fails on it.
const std::map<std::string, std::set<std::string>>& Floors() {
  static const std::map<std::string, std::set<std::string>> floors = {
      {"base", {"base"}},
      {"platform", {"base", "platform"}},
      {"log", {"base", "platform", "log"}},
      {"console", {"base", "platform", "console"}},
      {"config", {"base", "platform", "log", "config"}},
      {"tools", {"base", "platform", "log", "config", "tools"}},
      {"net", {"base", "platform", "log", "config", "net"}},
      {"http", {"base", "platform", "log", "config", "net", "http"}},
      {"content", {"base", "platform", "log", "config", "net", "http", "content"}},
      {"server",
       {"base", "platform", "log", "config", "console", "net", "http", "content", "server"}},
  };
  return floors;
}

// The folders that hold no source of the programs.
const std::set<std::string>& NotFloors() {
  static const std::set<std::string> folders = {"tests", "bench", "www", "scripts", "man",
                                                "contrib", "cmake", "build"};
  return folders;
}

// The floor an include line reaches ("" for a system header or a bare name).
std::string IncludedFloor(const std::string& line) {
  static const std::regex include("^\\s*#\\s*include\\s*\"([A-Za-z0-9_]+)/");
  std::smatch match;
  if (!std::regex_search(line, match, include)) return "";
  return match[1].str();
}

// "" when `line` of a file on `floor` may stand, else why not.
std::string IncludeFault(const std::string& floor, const std::string& line) {
  std::string reached = IncludedFloor(line);
  if (reached.empty() || NotFloors().count(reached) != 0) return "";
  auto allowed = Floors().find(floor);
  if (allowed == Floors().end()) return "the folder " + floor + " is no floor";
  if (Floors().count(reached) == 0) return "the folder " + reached + " is no floor";
  if (allowed->second.count(reached) == 0) return floor + " may not include " + reached;
  return "";
}

// Every line of the sources outside the platform layer that matches `pattern`, as
// "file:line: text"; `files` counts the files read.
std::vector<std::string> LinesOutsideThePlatform(const std::regex& pattern, int* files) {
  std::vector<std::string> found;
  *files = 0;
  for (const auto& [folder, below] : Floors()) {
    if (folder == "platform") continue;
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

TEST(Layout, EveryIncludePointsToItsOwnFloorOrBelow) {
  // The rule itself, on lines it must refuse and lines it must leave alone.
  struct Case {
    const char* floor;
    const char* line;
    bool refused;
  } cases[] = {
      {"http", "#include \"net/connection.h\"", false},
      {"http", "#include \"content/listing.h\"", true},
      {"config", "#include \"http/request.h\"", true},
      {"log", "#include \"console/activity.h\"", true},
      {"platform", "#include \"base/text.h\"", false},
      {"platform", "#include \"config/registry.h\"", true},
      {"server", "#include \"content/generators.h\"", false},
      {"tools", "#include \"server/config_check.h\"", true},
      {"http", "#include \"attic/old.h\"", true},
      {"http", "#include <string>", false},
      {"net", "#include \"path_separator.h\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!IncludeFault(c.floor, c.line).empty(), c.refused) << c.floor << ": " << c.line;
  }

  int files = 0;
  for (const auto& top : std::filesystem::directory_iterator(OLBREK_SOURCE_DIR)) {
    std::string folder = top.path().filename().string();
    if (!top.is_directory() || folder.empty() || folder[0] == '.' ||
        NotFloors().count(folder) != 0 || folder.rfind("build", 0) == 0)
      continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top.path())) {
      auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::string fault = IncludeFault(folder, line);
        if (!fault.empty())
          ADD_FAILURE() << entry.path().string() << ":" << number << ": " << line << " ("
                        << fault << ")";
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
