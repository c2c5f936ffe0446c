// Command lines for Windows programs and batch scripts: each argument comes back whole from
// the C runtime's parser, and the command processor in front of a batch script sees no
// character of it outside quotes and expands no variable in it. The two readers are
// modelled here after the rules they document, so the check runs on every system.
#include "platform/cmd_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The C runtime's split of a command line into arguments (the rules of 2008 and later:
// 2n backslashes and a quote give n backslashes and switch quoting, 2n+1 give n and a
// literal quote, and "" inside quotes is one literal quote).
std::vector<std::string> SplitLikeTheRuntime(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(arg);
  }
  return args;
}

constexpr const char* kExpanded = "<VARIABLE>";

// The command processor's reading of the line after "/c": percent expansion as at the
// prompt (every variable counts as defined, the worst case; the guard's empty substring
// expands to nothing; a "%" that starts no variable stays), then the outer quotes of "/c"
// come off. `unquoted` gets every character that stood outside quotes afterwards, where
// the processor would act on & | < > ^ ( ).
std::string ReadLikeTheCommandProcessor(const std::string& afterSwitch, std::string* unquoted) {
  std::string expanded;
  for (size_t i = 0; i < afterSwitch.size();) {
    if (afterSwitch[i] != '%') {
      expanded.push_back(afterSwitch[i++]);
      continue;
    }
    size_t close = afterSwitch.find('%', i + 1);
    if (close == std::string::npos || close == i + 1) {
      expanded.push_back('%');
      ++i;
      continue;
    }
    std::string name = afterSwitch.substr(i + 1, close - i - 1);
    if (name != "cd:~,") expanded += kExpanded;
    i = close + 1;
  }
  // "/c" with a line that starts with a quote drops that quote and the last one.
  EXPECT_GE(expanded.size(), 2u);
  EXPECT_EQ(expanded.front(), '"');
  EXPECT_EQ(expanded.back(), '"');
  std::string inner = expanded.substr(1, expanded.size() - 2);
  bool quoted = false;
  unquoted->clear();
  for (char c : inner) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted) unquoted->push_back(c);
  }
  return inner;
}

// Texts that a query may carry: every metacharacter of the command processor and of the
// runtime's parser, alone and in the forms an attack takes.
const std::vector<std::string>& HostileArguments() {
  static const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "\ttab",
      "a&calc",
      "a|more",
      "a<in",
      "a>out",
      "a^b",
      "^",
      "a%PATH%b",
      "%PATH%",
      "%",
      "%%",
      "100%",
      "%cd:~,%",
      "!PATH!",
      "(a)",
      "\"",
      "\"\"",
      "\"&calc&\"",
      "a\"b",
      "\\",
      "a\\",
      "a\\\\",
      "a\\\"b",
      "a\\\\\"b",
      "\"a b\\\"",
      "x\" & del * & \"",
      "x^\"&calc",
      "a,b;c=d",
      "%0A%0D",
      std::string(3000, '&'),
      std::string(1000, '"'),
  };
  return args;
}

TEST(CmdQuote, ProgramArgumentsComeBackWholeFromTheRuntimeParser) {
  for (const std::string& arg : HostileArguments()) {
    const char* argv[] = {"C:\\Program Files\\perl\\perl.exe", "C:\\www\\cgi bin\\x.pl",
                          arg.c_str(), nullptr};
    std::string line;
    ASSERT_TRUE(plat::BuildProgramCommandLine(argv, &line)) << arg;
    std::vector<std::string> split = SplitLikeTheRuntime(line);
    ASSERT_EQ(split.size(), 3u) << line;
    EXPECT_EQ(split[0], argv[0]);
    EXPECT_EQ(split[1], argv[1]);
    EXPECT_EQ(split[2], arg) << line;
  }
}

TEST(CmdQuote, ProgramArgumentsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    const char* arg;
    const char* line;
  } cases[] = {
      {"abc", "abc"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "a\\b"},
      {"a b\\", "\"a b\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a&b", "a&b"},
  };
  for (const Case& c : cases) {
    std::string line;
    plat::AppendProgramArgument(&line, c.arg);
    EXPECT_EQ(line, c.line) << c.arg;
  }
}

TEST(CmdQuote, BatchArgumentsAreDataForTheCommandProcessor) {
  for (const std::string& arg : HostileArguments()) {
    const char* argv[] = {"C:\\www\\cgi bin\\100% x&y.bat", arg.c_str(), nullptr};
    std::string line;
    ASSERT_TRUE(plat::BuildBatchCommandLine(argv, &line)) << arg;
    const std::string prefix = "cmd.exe /e:ON /v:OFF /d /c ";
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    std::string unquoted;
    std::string read = ReadLikeTheCommandProcessor(line.substr(prefix.size()), &unquoted);
    // Only the blank between the two arguments stood outside quotes.
    EXPECT_EQ(unquoted, " ") << line;
    EXPECT_EQ(read.find(kExpanded), std::string::npos) << line;
    std::vector<std::string> split = SplitLikeTheRuntime(read);
    ASSERT_EQ(split.size(), 2u) << read;
    EXPECT_EQ(split[0], argv[0]);
    EXPECT_EQ(split[1], arg) << read;
  }
}

TEST(CmdQuote, BatchLinesRefuseWhatNoQuotingKeepsInOneCommand) {
  struct Case {
    std::string arg;
    bool accepted;
  } cases[] = {
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {std::string(8000, 'x'), true},
      {std::string(8200, 'x'), false},
      {std::string(3000, '%'), false},  // the guards make it longer than the processor takes
  };
  for (const Case& c : cases) {
    std::string line = "kept";
    bool appended = plat::AppendBatchArgument(&line, c.arg);
    if (c.arg.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      EXPECT_FALSE(appended);
      EXPECT_EQ(line, "kept");
    }
    const char* argv[] = {"x.bat", nullptr, nullptr};
    std::string text(c.arg);
    // A NUL cuts a C string: that case is the one above.
    if (text.find('\0') != std::string::npos) continue;
    argv[1] = text.c_str();
    std::string built;
    EXPECT_EQ(plat::BuildBatchCommandLine(argv, &built), c.accepted) << c.arg.substr(0, 20);
  }
  const char* quoted[] = {"a\"b.bat", nullptr};
  std::string built;
  EXPECT_FALSE(plat::BuildBatchCommandLine(quoted, &built));
}

TEST(CmdQuote, ProgramLinesHaveTheSystemsLimit) {
  std::string fits(32000, 'x');
  std::string over(33000, 'x');
  const char* argvFits[] = {"p.exe", fits.c_str(), nullptr};
  const char* argvOver[] = {"p.exe", over.c_str(), nullptr};
  std::string line;
  EXPECT_TRUE(plat::BuildProgramCommandLine(argvFits, &line));
  EXPECT_FALSE(plat::BuildProgramCommandLine(argvOver, &line));
  const char* none[] = {nullptr};
  EXPECT_FALSE(plat::BuildProgramCommandLine(none, &line));
}

TEST(CmdQuote, BatchScriptsAreKnownByTheirExtension) {
  struct Case {
    const char* path;
    bool batch;
  } cases[] = {
      {"x.bat", true},  {"X.BAT", true}, {"C:\\a b\\x.Cmd", true},
      {"x.exe", false}, {"bat", false},  {"x.bat.txt", false},
      {"", false},      {"x.ba", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::IsBatchScriptName(c.path), c.batch) << c.path;
}

}  // namespace
