// Which program runs a script, and with which arguments: an argument vector, never a
// command line for a shell, so a query reaches the script as data only.
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "config/mime.h"
#include "content/cgi.h"
#include "platform/files.h"
#include "platform/process.h"

namespace olb {
namespace {

constexpr size_t kNameSize = 260;  // a file name: 259 characters and the NUL

bool RunsDirectly(const char* scriptPath) {
  std::string_view directory;
  std::string_view fileName;
  SplitPath(scriptPath, &directory, &fileName);
  FixedText<kNameSize> name;
  if (name.assign(fileName)) {
    char extension[kNameSize];
    GetFileExtension(extension, name.c_str());
    if (EqualsNoCase(extension, "EXE") || EqualsNoCase(extension, "BAT")) return true;
  }
  return plat::IsExecutableFile(scriptPath);
}

}  // namespace

void SplitPath(std::string_view path, std::string_view* directory, std::string_view* fileName) {
  size_t cut = path.size();
  while (cut > 1 && !plat::IsPathSeparator(path[cut - 1])) --cut;
  // Searched down to the second character; the first counts only as a separator itself.
  if (cut > 1 || (!path.empty() && plat::IsPathSeparator(path[0]))) {
    *directory = path.substr(0, cut);
    *fileName = path.substr(cut);
  } else {
    *directory = std::string_view();
    *fileName = path;
  }
}

int BuildCgiCommand(const char* scriptPath, const char* query, std::vector<std::string>* argv) {
  argv->clear();
  if (!RunsDirectly(scriptPath)) {
    std::string program;
    std::string argument;
    if (plat::FindScriptInterpreter(scriptPath, &program, &argument) != 0) return -1;
    argv->push_back(program);
    if (!argument.empty()) argv->push_back(argument);
  }
  argv->push_back(scriptPath);
  if (query[0] != '\0' && std::strchr(query, '=') == nullptr) argv->push_back(query);
  return 0;
}

}  // namespace olb
