/*
 * Chooses between this build's own binaries and the Windows programs run through Wine, and adapts
 * expected text to that choice. The Wine folder is read from the environment on each call, with
 * nothing cached, and an unset variable and an empty one both select the native build. The text
 * helpers return their input unchanged for the native build, so a test can state one expectation
 * for both.
 */
#include "tests/support/server_program.h"

#include <cstdlib>

#include "platform/process.h"

namespace olbtest {
namespace {

constexpr const char* kWineDirVariable = "OLBREK_TEST_WINE_DIR";
constexpr const char* kWine = "/usr/bin/wine";

std::string WineDir() {
  const char* dir = std::getenv(kWineDirVariable);
  return dir != nullptr ? dir : "";
}

}  // namespace

bool UnderWine() { return !WineDir().empty(); }

std::vector<std::string> ServerCommand() {
  if (UnderWine()) return {kWine, WineDir() + "/olbrek.exe"};
  return {OLBREK_BINARY};
}

std::vector<std::string> ConfigProgramCommand() {
  if (UnderWine()) return {kWine, WineDir() + "/olbcfg.exe"};
  return {OLBCFG_BINARY};
}

std::string WindowsBuildFile(const std::string& name) { return WineDir() + "/" + name; }

int RunUnderWine(const std::vector<std::string>& words) {
  // The array borrows the characters of `words`, which the caller keeps alive until the program
  // has ended; the closing null marks the end of the arguments.
  std::vector<const char*> argv = {kWine};
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  int code = -1;
  if (plat::RunProgramAndWait(kWine, argv.data(), &code) != 0) return -1;
  return code;
}

std::string SystemPath(const std::string& path) {
  if (!UnderWine()) return path;
  std::string out = path;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string SystemPathPattern(const std::string& pattern) {
  if (!UnderWine()) return pattern;
  std::string out;
  // A regular expression needs two backslashes to match one, so logs/a becomes logs\\a here, where
  // SystemPath gives logs\a.
  for (char c : pattern) out += c == '/' ? std::string("\\\\") : std::string(1, c);
  return out;
}

std::string MissingFileText() {
  return UnderWine() ? "File not found" : "No such file or directory";
}

std::string ConsoleText(const std::string& text) {
  if (!UnderWine()) return text;
  std::string out;
  out.reserve(text.size());
  // Drops a CR just when an LF follows it: "a\r\r\n" becomes "a\r\n", and a CR at the end of the
  // text stays.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

std::string ShellWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += '\'';
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word reopened: it's becomes 'it'\''s'.
    for (char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

}  // namespace olbtest
