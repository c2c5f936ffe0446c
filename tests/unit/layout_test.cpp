// Only the platform layer talks to the operating system: no system header outside platform/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

TEST(Layout, NoOperatingSystemHeaderOutsideThePlatformLayer) {
  const std::regex systemHeader(
      "#\\s*include\\s*<(unistd\\.h|sys/[a-z_]+\\.h|fcntl\\.h|arpa/|netinet/|netdb\\.h|poll\\.h|"
      "signal\\.h|spawn\\.h|pthread\\.h|termios\\.h|dirent\\.h|crypt\\.h|windows\\.h|winsock|"
      "io\\.h|direct\\.h)");
  const char* folders[] = {"core", "http", "config", "content", "log", "console", "tools"};
  int files = 0;
  for (const char* folder : folders) {
    auto root = std::filesystem::path(OLBREK_SOURCE_DIR) / folder;
    if (!std::filesystem::exists(root)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      auto ext = entry.path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        EXPECT_FALSE(std::regex_search(line, systemHeader))
            << entry.path().string() << ":" << number << ": " << line;
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
