// The "#!" line at the head of a script: the program it names and its one argument.
#include "platform/interpreter_line.h"

#include <string_view>

namespace plat {
namespace {

// The kernel reads this much of a script for its "#!" line; a longer line names nothing.
constexpr size_t kInterpreterLineMax = 256;

bool IsLineBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

int ReadInterpreterLine(const FileHandle& script, std::string* program, std::string* argument) {
  char head[kInterpreterLineMax];
  long got = ReadFileAt(script, 0, head, sizeof head);
  if (got < 2 || head[0] != '#' || head[1] != '!') return -1;
  std::string_view text(head, size_t(got));
  size_t end = text.find('\n');
  // A line that does not end within what the kernel reads would name a cut program.
  if (end == std::string_view::npos && size_t(got) == sizeof head) return -1;
  std::string_view line = text.substr(2, end == std::string_view::npos ? end : end - 2);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a script saved with CR LF
  size_t start = 0;
  while (start < line.size() && IsLineBlank(line[start])) ++start;
  size_t stop = start;
  while (stop < line.size() && !IsLineBlank(line[stop])) ++stop;
  if (stop == start) return -1;
  program->assign(line.substr(start, stop - start));
  // Like the kernel: the rest of the line, without its outer blanks, is one argument.
  std::string_view rest = line.substr(stop);
  while (!rest.empty() && IsLineBlank(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsLineBlank(rest.back())) rest.remove_suffix(1);
  argument->assign(rest);
  return 0;
}

}  // namespace plat
