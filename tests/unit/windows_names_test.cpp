// Names of ours must survive <windows.h>: the Windows backend includes it before the shared
// platform headers, where a macro of the same name would rewrite our declaration and a
// function or type of the same name would hide or clash with the real one. The check runs
// MinGW's headers through the preprocessor; it is skipped where they are not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_dir.h"

namespace {

namespace fs = std::filesystem;

// The headers a Windows backend includes, in the order it must include them.
constexpr const char* kWindowsHeaders[] = {"winsock2.h", "ws2tcpip.h", "windows.h", "mswsock.h",
                                           "shellapi.h"};
// The C library's own headers: what they define is the language's, not Windows'.
constexpr const char* kStandardHeaders[] = {"stddef.h", "stdint.h", "stdlib.h", "string.h",
                                            "stdio.h",  "time.h",   "wchar.h",  "limits.h",
                                            "errno.h",  "stdarg.h", "ctype.h",  "math.h"};

// Preprocessor flags that make the host compiler read MinGW's headers as a 64-bit Windows
// compiler would.
std::string WindowsFlags() {
  std::string flags = "-E -x c -nostdinc -isystem \"" OLBREK_MINGW_INCLUDE "\"";
  flags += " -idirafter \"$(\"" OLBREK_CXX_COMPILER "\" -print-file-name=include)\"";
  for (const char* name : {"__linux__", "__linux", "linux", "__gnu_linux__", "__unix__", "__unix",
                           "unix", "__ELF__"}) {
    flags += std::string(" -U") + name;
  }
  // The backend asks for no min and max macros, which would break std::min and std::max.
  flags += " -D_WIN32 -D_WIN64 -DWIN32 -D__MINGW32__ -D__MINGW64__ -DNOMINMAX";
  flags += " \"-D__declspec(x)=__attribute__((x))\"";
  return flags;
}

struct Names {
  std::set<std::string> macros;
  std::set<std::string> declared;  // functions, types, tags, enumerators, variables
};

bool IsIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentifierChar(char c) {
  return IsIdentifierStart(c) || (c >= '0' && c <= '9');
}

// The tokens of C or C++ text without comments, string and character literals and
// preprocessor lines: identifiers, numbers and single punctuation characters.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  bool lineStart = true;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      lineStart = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (lineStart && c == '#') {
      // A preprocessor line, with its continuations.
      while (i < text.size() && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
    } else if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      ++i;
      while (i < text.size() && text[i] != c && text[i] != '\n') {
        if (text[i] == '\\') ++i;
        ++i;
      }
      ++i;
      lineStart = false;
    } else if (IsIdentifierChar(c)) {
      size_t start = i;
      while (i < text.size() && IsIdentifierChar(text[i])) ++i;
      tokens.push_back(text.substr(start, i - start));
      lineStart = false;
    } else {
      tokens.emplace_back(1, c);
      ++i;
      lineStart = false;
    }
  }
  return tokens;
}

bool IsIdentifier(const std::string& token) {
  return IsIdentifierStart(token[0]);
}

// The names that preprocessed C declarations bring into the global scope: a name followed
// by "(", ",", ";", "=" or "[" outside braces and parentheses (functions, variables, type
// names of a typedef), a function pointer type's name, struct, union and enum tags, and
// enumerators.
std::set<std::string> DeclaredNames(const std::string& text) {
  std::vector<std::string> t = Tokens(text);
  std::set<std::string> names;
  int braces = 0;
  int parens = 0;
  std::vector<bool> enumBody;  // per open brace: whether it opened an enum's list
  bool enumPending = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const std::string& token = t[i];
    const std::string next = i + 1 < t.size() ? t[i + 1] : "";
    const std::string prev = i > 0 ? t[i - 1] : "";
    if (token == "{") {
      ++braces;
      enumBody.push_back(enumPending);
      enumPending = false;
    } else if (token == "}") {
      if (braces > 0) --braces;
      if (!enumBody.empty()) enumBody.pop_back();
    } else if (token == "(") {
      ++parens;
    } else if (token == ")") {
      if (parens > 0) --parens;
    } else if (token == ";") {
      enumPending = false;
    } else if (IsIdentifier(token)) {
      if (token == "enum") enumPending = true;
      if (prev == "struct" || prev == "union" || prev == "enum") {
        names.insert(token);
      } else if (!enumBody.empty() && enumBody.back()) {
        if (prev == "{" || prev == ",") names.insert(token);
      } else if (braces == 0 && parens == 0 &&
                 (next == "(" || next == "," || next == ";" || next == "=" || next == "[")) {
        names.insert(token);
      } else if (braces == 0 && parens == 1 && prev == "*" && next == ")" && i >= 2 &&
                 (t[i - 2] == "(" || t[i - 2] == ")" || t[i - 2].rfind("__", 0) == 0)) {
        // The name of a function pointer type: "(*NAME)", "(__stdcall *NAME)".
        names.insert(token);
      }
    }
  }
  return names;
}

std::string RunToText(const std::string& command, const fs::path& output) {
  int rc = std::system((command + " > \"" + output.string() + "\" 2>&1").c_str());
  std::string text = olbtest::ReadFileText(output);
  if (rc != 0) {
    ADD_FAILURE() << "failed (" << rc << "): " << command << "\n" << text.substr(0, 4000);
    return "";
  }
  return text;
}

// What the headers define as macros and declare, read in one run of the preprocessor that
// keeps the macro definitions among the declarations.
Names NamesOf(const olbtest::TestDir& dir, const std::string& stem, const char* const* headers,
              size_t count) {
  std::string probe;
  for (size_t i = 0; i < count; ++i) probe += std::string("#include <") + headers[i] + ">\n";
  dir.Write(stem + ".c", probe);
  std::string command =
      "\"" OLBREK_CXX_COMPILER "\" " + WindowsFlags() + " -P -dD \"" + dir.Path(stem + ".c") + "\"";
  std::string text = RunToText(command, dir.path() / (stem + ".i"));
  Names names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    bool define = line.rfind("#define ", 0) == 0;
    if (!define && line.rfind("#undef ", 0) != 0) continue;
    size_t start = define ? 8 : 7;
    size_t end = start;
    while (end < line.size() && IsIdentifierChar(line[end])) ++end;
    std::string name = line.substr(start, end - start);
    if (define) {
      names.macros.insert(name);
    } else {
      names.macros.erase(name);
    }
  }
  names.declared = DeclaredNames(text);
  return names;
}

// What <windows.h> and its companions add to the C library's names.
const Names& WindowsOnlyNames() {
  static const Names names = [] {
    olbtest::TestDir dir;
    Names windows = NamesOf(dir, "windows", kWindowsHeaders, std::size(kWindowsHeaders));
    Names standard = NamesOf(dir, "standard", kStandardHeaders, std::size(kStandardHeaders));
    for (const auto& name : standard.macros) windows.macros.erase(name);
    for (const auto& name : standard.declared) windows.declared.erase(name);
    return windows;
  }();
  return names;
}

// Windows' functions and types are spelled with capitals; its lower-case ones are the
// sockets' and the C library's, which our code never declares, while its parameters and
// fields (read as declarations where a macro hides their context) share our locals' names.
bool HasCapital(const std::string& name) {
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// Every name of ours in `file` that <windows.h> also defines or declares, with which.
std::vector<std::string> CollisionsIn(const fs::path& file) {
  const Names& windows = WindowsOnlyNames();
  std::set<std::string> seen;
  std::vector<std::string> found;
  for (const std::string& token : Tokens(olbtest::ReadFileText(file))) {
    if (!IsIdentifier(token) || !seen.insert(token).second) continue;
    if (windows.macros.count(token)) {
      found.push_back(token + " (a macro of <windows.h>)");
    } else if (windows.declared.count(token) && HasCapital(token)) {
      found.push_back(token + " (declared by <windows.h>)");
    }
  }
  return found;
}

bool WindowsHeadersInstalled() {
  return fs::exists(fs::path(OLBREK_MINGW_INCLUDE) / "windows.h");
}

TEST(WindowsNames, TheCheckFindsTheNamesItMustRefuse) {
  if (!WindowsHeadersInstalled()) GTEST_SKIP() << "no MinGW headers in " OLBREK_MINGW_INCLUDE;
  const Names& windows = WindowsOnlyNames();
  struct Case {
    const char* name;
    bool macro;
  } cases[] = {
      {"WM_CLOSE", true},      {"FD_ACCEPT", true},
      {"PostMessage", true},   {"RegOpenKey", true},
      {"ReplaceFile", true},   {"SetTimer", false},
      {"GetLastError", false}, {"SYSTEMTIME", false},
      {"GetLocalTime", false}, {"WinMain", false},
      {"_SYSTEMTIME", false},  {"FILE_TYPE_DISK", true},
      {"WNDPROC", false},      {"COINIT_MULTITHREADED", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows.macros.count(c.name) + windows.declared.count(c.name) > 0, true) << c.name;
    if (c.macro) {
      EXPECT_EQ(windows.macros.count(c.name), 1u) << c.name;
    }
  }
  // The C library's names are not Windows' and must not be reported.
  for (const char* name : {"size_t", "uint32_t", "NULL", "memcpy", "errno", "intptr_t"}) {
    EXPECT_EQ(windows.macros.count(name) + windows.declared.count(name), 0u) << name;
  }
}

// The shared platform headers are what the Windows backend compiles after <windows.h>; no
// name of ours anywhere may take a Windows name either, so the backend can call the real
// one. The backends' own folders are left out: they spell the system's names; so does the
// Windows program that drives the window in tests (tests/wintools).
TEST(WindowsNames, NoNameOfOursIsAWindowsName) {
  if (!WindowsHeadersInstalled()) GTEST_SKIP() << "no MinGW headers in " OLBREK_MINGW_INCLUDE;
  const fs::path source(OLBREK_SOURCE_DIR);
  const char* folders[] = {"base", "platform", "log",     "console", "config", "net",
                           "http", "content",  "server", "tools",   "tests"};
  int files = 0;
  for (const char* folder : folders) {
    fs::path root = source / folder;
    if (!fs::exists(root)) continue;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory() &&
          (root == source / "platform" || it->path() == source / "tests" / "wintools")) {
        it.disable_recursion_pending();
        continue;
      }
      auto ext = it->path().extension();
      if (ext != ".cpp" && ext != ".h") continue;
      ++files;
      for (const std::string& collision : CollisionsIn(it->path())) {
        ADD_FAILURE() << fs::relative(it->path(), source).string() << ": " << collision;
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
