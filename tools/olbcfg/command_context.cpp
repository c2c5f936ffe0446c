// The helpers olbcfg's commands share: messages, key look-ups and the checks of values.
#include "tools/olbcfg/command_context.h"

#include <filesystem>

#include "base/text.h"
#include "config/config_numbers.h"
#include "platform/files.h"

namespace olb::olbcfg {
namespace {

std::string Join(const char* relative) {
  std::string path = kOlbrekKey;
  if (relative[0] != '\0') {
    path += "\\";
    path += relative;
  }
  return path;
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

int Fail(Context& c, const std::string& message) {
  c.err->append("olbcfg: " + message + "\n");
  return 1;
}
void Note(Context& c, const std::string& message) {
  c.err->append("olbcfg: note: " + message + "\n");
}

RegNode* Key(RegTree& tree, const char* relative) {
  return RegTreeCreate(tree.root, Join(relative));
}
const RegNode* FindKey(const RegTree& tree, const std::string& relative) {
  return RegTreeFind(tree.root, Join(relative.c_str()));
}
RegNode* FindChild(RegNode& node, const std::string& name) {
  return name.find('\\') == std::string::npos ? RegTreeFind(node, name) : nullptr;
}

// Checks that `text` can be stored and read back by the server. Empty when it can,
// otherwise the reason.
std::string TextProblem(const std::string& what, const std::string& text, size_t room) {
  if (HasControlCharacter(text)) return what + " contains a control character";
  if (text.size() > room)
    return what + " \"" + text + "\" is " + std::to_string(text.size()) +
           " characters long; the server has room for " + std::to_string(room);
  return std::string();
}
// A subkey name in addition: not empty, no backslash (it separates keys).
std::string NameProblem(const std::string& what, const std::string& name, size_t room) {
  if (name.empty()) return what + " is empty";
  if (name.find('\\') != std::string::npos) return what + " \"" + name + "\" contains a backslash";
  return TextProblem(what, name, room);
}
// A folder value: not empty. The system's own paths are taken where a backslash separates
// their names (drive letters, backslashes and blanks); elsewhere a backslash is refused, since
// the server would read it as a separator in URLs but not in this system's folders.
std::string FolderProblem(const std::string& what, const std::string& folder, size_t room) {
  if (folder.empty()) return what + " is empty";
  if (!plat::IsSystemSeparator('\\') && folder.find('\\') != std::string::npos)
    return what + " \"" + folder + "\" contains a backslash";
  return TextProblem(what, folder, room);
}
// A user name in addition has no colon: Basic credentials end the name at the first one.
std::string UserNameProblem(const std::string& what, const std::string& name) {
  std::string problem = NameProblem(what, name, kAccountNameMax);
  if (problem.empty() && name.find(':') != std::string::npos)
    problem = what + " \"" + name + "\" contains a colon";
  return problem;
}

// Sets a table's count to its number of subkeys. False when the count would not fit.
bool UpdateCount(Context& c, RegNode& table, const char* countName) {
  if (table.children.size() > static_cast<size_t>(kLargestCount)) {
    Fail(c, std::string("more than ") + std::to_string(kLargestCount) + " entries do not fit \"" +
                countName + "\"");
    return false;
  }
  RegTreeSetText(table, countName, std::to_string(table.children.size()));
  return true;
}

// True when `a` and `b` name the same prefix: equal once a trailing "/" is removed from
// both (the server reads "/docs" and "/docs/" as the same prefix), in any letter case.
bool SamePrefix(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    if (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  return EqualsNoCase(strip(a), strip(b));
}

bool HasEquivalentPrefix(const RegNode& mappings, const std::string& prefix) {
  for (const auto& child : mappings.children)
    if (SamePrefix(child->name, prefix)) return true;
  return false;
}

// Deletes the children that name the same prefix as `prefix`. Returns how many went.
int DeleteEquivalentPrefixes(RegNode& mappings, const std::string& prefix) {
  std::vector<std::string> doomed;
  for (const auto& child : mappings.children)
    if (SamePrefix(child->name, prefix)) doomed.push_back(child->name);
  for (const std::string& name : doomed) (void)RegTreeDelete(mappings, name);
  return static_cast<int>(doomed.size());
}

// Empty when the server takes `value` for the number setting `name`, otherwise the reason
// with the values it takes.
std::string NumberProblem(const std::string& name, const std::string& value) {
  NumberRange range = SettingNumberRange(name);
  long number = 0;
  if (ParseConfigNumber(value, range, &number)) return std::string();
  return name + " \"" + Printable(value) + "\" is refused: the server takes " +
         ConfigNumberRule(range) + " (at most " + std::to_string(kConfigNumberDigits) + ")";
}

// True when `directory` exists. The server resolves a relative one from its run directory,
// where the registry file usually lies.
bool DirectoryBesideRegistry(const Context& c, const std::string& directory) {
  std::filesystem::path where(directory);
  if (where.is_relative()) where = std::filesystem::path(c.registry).parent_path() / where;
  return plat::GetPathKind(where.string().c_str()) == plat::PathKind::kDirectory;
}


}  // namespace olb::olbcfg
