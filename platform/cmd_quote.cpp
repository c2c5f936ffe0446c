// Quoting of command-line arguments for the C runtime's parser and for the command
// processor in front of a batch script.
#include "platform/cmd_quote.h"

#include <cstring>

namespace plat {
namespace {

constexpr std::string_view kBatchPrefix = "cmd.exe /e:ON /v:OFF /d /c \"";
// Written before a "%": "%" followed by an empty substring of the variable "cd".
constexpr std::string_view kPercentGuard = "%%cd:~,";

bool NeedsProgramQuotes(std::string_view argument) {
  if (argument.empty()) return true;
  for (char c : argument) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '"') return true;
  }
  return false;
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (Upper(tail[i]) != Upper(suffix[i])) return false;
  }
  return true;
}

// How a quote inside a quoted argument is written.
enum class QuoteInside {
  kBackslash,  // for a program: n backslashes before it become 2n, and it gets one of its own
  kDoubled,    // for the command processor: doubled, with a guard before each "%"
};

// Appends `argument` between quotes. The backslashes that end it are doubled, so that the
// closing quote is not escaped by them.
void AppendQuoted(std::string* line, std::string_view argument, QuoteInside inside) {
  line->push_back('"');
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      line->push_back(c);
      continue;
    }
    if (c == '"') {
      // Doubled for the command processor: the C runtime reads one quote, and the command
      // processor's quoting is switched off and on again at once, so nothing between is
      // ever unquoted.
      line->append(inside == QuoteInside::kBackslash ? backslashes + 1 : backslashes, '\\');
      if (inside == QuoteInside::kDoubled) line->push_back('"');
    } else if (c == '%' && inside == QuoteInside::kDoubled) {
      line->append(kPercentGuard);
    }
    backslashes = 0;
    line->push_back(c);
  }
  line->append(backslashes, '\\');
  line->push_back('"');
}

}  // namespace

void AppendProgramArgument(std::string* line, std::string_view argument) {
  if (!NeedsProgramQuotes(argument)) {
    line->append(argument);
    return;
  }
  AppendQuoted(line, argument, QuoteInside::kBackslash);
}

bool AppendBatchArgument(std::string* line, std::string_view argument) {
  for (char c : argument) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  AppendQuoted(line, argument, QuoteInside::kDoubled);
  return true;
}

bool IsBatchScriptName(std::string_view path) {
  return EndsWithNoCase(path, ".BAT") || EndsWithNoCase(path, ".CMD");
}

bool BuildProgramCommandLine(const char* const* argv, std::string* line) {
  line->clear();
  if (argv == nullptr || argv[0] == nullptr) return false;
  for (const char* const* arg = argv; *arg != nullptr; ++arg) {
    if (arg != argv) line->push_back(' ');
    AppendProgramArgument(line, *arg);
  }
  return line->size() <= kProgramCommandLineMax;
}

bool BuildBatchCommandLine(const char* const* argv, std::string* line) {
  line->clear();
  if (argv == nullptr || argv[0] == nullptr) return false;
  // A file name holds no quote; one that does cannot be quoted for the command processor.
  if (std::strchr(argv[0], '"') != nullptr) return false;
  line->append(kBatchPrefix);
  for (const char* const* arg = argv; *arg != nullptr; ++arg) {
    if (arg != argv) line->push_back(' ');
    if (!AppendBatchArgument(line, *arg)) {
      line->clear();
      return false;
    }
  }
  line->push_back('"');
  return line->size() <= kBatchCommandLineMax;
}

}  // namespace plat
