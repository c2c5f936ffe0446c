// Which build of the programs the black-box tests run: this build's own, or the Windows
// programs under Wine when OLBREK_TEST_WINE_DIR names the folder that holds olbrek.exe and
// olbcfg.exe (scripts/wine-blackbox.sh sets it).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olbtest {

bool UnderWine();
// The program and its first arguments: {OLBREK_BINARY}, or {wine, DIR/olbrek.exe}.
std::vector<std::string> ServerCommand();
std::vector<std::string> ConfigProgramCommand();
// A program of the Windows build's folder (olbwin.exe ...) as a file path, and a run of it
// (or of wine's own programs: regedit, reg) under Wine: its exit code, or -1.
std::string WindowsBuildFile(const std::string& name);
int RunUnderWine(const std::vector<std::string>& words);
// A relative path as the server writes it in its logs: "/" between the names here, "\" in the
// Windows build; and the same for a regular expression.
std::string SystemPath(const std::string& path);
std::string SystemPathPattern(const std::string& pattern);
// The system's text for a file that is not there.
std::string MissingFileText();
// A program's console text with its lines ending in a bare newline: the Windows build ends
// them in CR LF, as its system does.
std::string ConsoleText(const std::string& text);
// The same, each word quoted for a shell line.
std::string ShellWords(const std::vector<std::string>& words);

}  // namespace olbtest

// Skips a test whose behaviour belongs to the Linux build (signals, symbolic links, execute
// bits, the terminal console); the Windows form of it has its own test.
// Skips a test of the Windows build's own behaviour when the Linux build is under test.
#define OLB_WINDOWS_ONLY(why) \
  if (!::olbtest::UnderWine()) GTEST_SKIP() << "the Windows build's behaviour: " << why

#define OLB_LINUX_ONLY(why) \
  if (::olbtest::UnderWine()) GTEST_SKIP() << "the Linux build's behaviour: " << why
