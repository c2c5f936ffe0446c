// The configuration check: the loaders of a start, the table rules the loaders leave out,
// and the reasons gathered for the caller instead of printed.
#include "config/config_check.h"

#include <filesystem>

#include "base/text.h"
#include "config/config_defaults.h"
#include "config/config_numbers.h"
#include "config/https_check.h"
#include "config/mappings.h"
#include "config/mime.h"
#include "config/regfile.h"
#include "config/registry.h"
#include "config/settings.h"
#include "config/url_path.h"
#include "config/users.h"
#include "log/error_log.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"

namespace olb {
namespace {


// Checks a configuration in two passes and gathers the outcome in one ConfigCheckResult.
// ValidateConfiguration first runs the loaders with the console's error sink turned to Gather, and
// starts no further loader once the critical error count has moved. When they all pass, it reads
// the file again into a RegTree and walks the tables for counts that are too small, words a
// mapping does not accept, prefixes that cannot match and names nobody defines. The table checks
// describe a spot in the file with a Place, which Where and WhereKey turn into the start of a
// message.
constexpr const char* kNotAccepted = " is not accepted: ";
// Both name lists serve twice: OneOf compares against them without regard to case, and NameList
// prints them in this order as the accepted choices.
constexpr const char* kLocationNames[] = {"Anywhere", "Class A Subnet", "Class B Subnet",
                                          "Class C Subnet", "Class D Subnet"};
constexpr const char* kScriptingNames[] = {"None", "CGI"};
constexpr const char* kEveryone = "Anyone";

// `context` must be the ConfigCheckResult handed over with the sink. The text is copied into a
// string, so the result does not depend on the caller's buffer.
void Gather(const char* text, void* context) {
  static_cast<ConfigCheckResult*>(context)->refusals.emplace_back(text);
}

// What a message says where a value stands: the file, its line, the key and the value.
struct Place {
  // A reference, so the file name must outlive the Place; the callers pass their own `file`
  // parameter.
  const std::string& file;
  std::string keyPath;  // below HKEY_LOCAL_MACHINE's parent: the whole path as in the file
  // Null when the file has no such key; Where and WhereKey then leave out the line number.
  const RegNode* key;
};

std::string Where(const Place& place, const char* valueName) {
  const RegValue* value = place.key == nullptr ? nullptr : RegTreeValue(*place.key, valueName);
  int line = value != nullptr ? value->line : (place.key != nullptr ? place.key->line : 0);
  std::string text = place.file + ": ";
  if (line > 0) text += "line " + std::to_string(line) + ": ";
  text += "[" + Printable(place.keyPath) + "] \"" + valueName + "\"";
  if (value != nullptr) text += "=\"" + Printable(value->data) + "\"";
  return text;
}

// A missing value and an empty one both give "", so the checks below treat them alike.
std::string Text(const RegNode& key, const char* name) {
  const RegValue* value = RegTreeValue(key, name);
  return value == nullptr ? std::string() : value->data;
}

bool OneOf(const std::string& text, const char* const* names, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (EqualsNoCase(text, names[i])) return true;
  return false;
}

// Puts " or " before the last name and commas between the others: two names give "None" or "CGI",
// while five give four names parted by commas, then " or " and the fifth.
std::string NameList(const char* const* names, size_t count) {
  std::string list;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) list += i + 1 == count ? " or " : ", ";
    list += std::string("\"") + names[i] + "\"";
  }
  return list;
}

// A count below the number of subkeys: the loaders read that many subkeys in alphabetical
// order and drop the rest without a word (a dropped mapping may be what protected a path).
void CheckCount(const Place& place, const char* countName, ConfigCheckResult* result) {
  if (place.key == nullptr) return;
  // A missing or non-numeric count reads as 0, so it is refused as soon as the key has one subkey.
  long count = AtoL(Text(*place.key, countName).c_str());
  size_t subkeys = place.key->children.size();
  // The negative test must come first, because size_t would turn -1 into a huge number. A count
  // equal to or above the number of subkeys passes: with subkeys a, b and c, a count of 3 or 5
  // returns here, while 2 goes on and names c as dropped.
  if (count < 0 || size_t(count) >= subkeys) return;
  std::string dropped;
  for (size_t i = size_t(count); i < subkeys; ++i)
    dropped += (dropped.empty() ? "" : ", ") + Printable(place.key->children[i]->name);
  result->refusals.push_back(Where(place, countName) + kNotAccepted + "the key has " +
                             std::to_string(subkeys) + " subkeys; the server would read the first " +
                             std::to_string(count) + " in alphabetical order and ignore " +
                             dropped + "; the count must be " + std::to_string(subkeys));
}

// A table that is absent defines nothing. A name with a backslash counts as undefined, since the
// backslash separates keys in a path and the name is meant as one direct subkey.
bool Defines(const RegNode* table, const std::string& name) {
  return table != nullptr && name.find('\\') == std::string::npos &&
         RegTreeFind(*table, name) != nullptr;
}

// The place of a key itself: the file, its line and its path.
std::string WhereKey(const Place& place) {
  std::string text = place.file + ": ";
  if (place.key != nullptr && place.key->line > 0)
    text += "line " + std::to_string(place.key->line) + ": ";
  return text + "[" + Printable(place.keyPath) + "]";
}

// Looks at each mapping by itself and goes on after a problem, so one run tells all the findings.
// What would make the server read a mapping differently from what is written is a refusal; an
// unknown user or a folder that does not exist is only a note.
void CheckMappings(const std::string& file, const RegNode& root, const std::string& runDirectory,
                   ConfigCheckResult* result) {
  const RegNode* users = RegTreeFind(root, kUsersKey);
  const RegNode* groups = RegTreeFind(root, kGroupsKey);
  const RegNode* mappings = RegTreeFind(root, kMappingsKey);
  std::string tablePath = std::string(kOlbrekKey) + "\\" + kMappingsKey;
  CheckCount(Place{file, tablePath, mappings}, kMappingCountName, result);
  if (mappings == nullptr) return;
  for (const auto& child : mappings->children) {
    Place place{file, tablePath + "\\" + child->name, child.get()};
    const RegNode& m = *child;
    std::string prefixProblem = MappingPrefixProblem(child->name);
    if (!prefixProblem.empty())
      result->refusals.push_back(WhereKey(place) + kNotAccepted + prefixProblem);
    // A mapping without this value gives "", which is not in the list, so leaving it out is
    // refused just like a misspelling. "cgi" passes, as case does not count.
    std::string scripting = Text(m, kScripting);
    if (!OneOf(scripting, kScriptingNames, std::size(kScriptingNames)))
      result->refusals.push_back(
          Where(place, kScripting) + kNotAccepted + "the server would read it as \"None\" and send "
          "the folder's scripts as files; " + NameList(kScriptingNames, std::size(kScriptingNames)) +
          " is needed");
    std::string location = Text(m, kAuthorizedLocation);
    if (!OneOf(location, kLocationNames, std::size(kLocationNames)))
      result->refusals.push_back(
          Where(place, kAuthorizedLocation) + kNotAccepted +
          "the server would read it as \"Anywhere\" and serve every address; " +
          NameList(kLocationNames, std::size(kLocationNames)) + " is needed");
    std::string user = Text(m, kAuthorizedUser);
    // The name may be that of a user or of a group, so both tables are asked before the note is
    // written.
    if (!EqualsNoCase(user, kEveryone) && !Defines(users, user) && !Defines(groups, user))
      result->notes.push_back(Where(place, kAuthorizedUser) +
                              ": neither a user nor a group, so nobody can sign in here");
    std::filesystem::path folder(Text(m, kLocalDirectory));
    // With an empty run directory the relative path stays as it is and is looked up from the
    // current directory of the process.
    if (folder.is_relative() && !runDirectory.empty()) folder = runDirectory / folder;
    if (plat::GetPathKind(folder.string().c_str()) != plat::PathKind::kDirectory)
      result->notes.push_back(Where(place, kLocalDirectory) +
                              ": no such folder, so every path below it is not found");
  }
}

void CheckAccounts(const std::string& file, const RegNode& root, ConfigCheckResult* result) {
  const RegNode* users = RegTreeFind(root, kUsersKey);
  const RegNode* groups = RegTreeFind(root, kGroupsKey);
  std::string usersPath = std::string(kOlbrekKey) + "\\" + kUsersKey;
  std::string groupsPath = std::string(kOlbrekKey) + "\\" + kGroupsKey;
  CheckCount(Place{file, usersPath, users}, kUserCountName, result);
  CheckCount(Place{file, groupsPath, groups}, kGroupCountName, result);
  if (groups == nullptr) return;
  for (const auto& group : groups->children) {
    std::string groupPath = groupsPath + "\\" + group->name;
    const RegNode* members = RegTreeFind(*group, kMembersKey);
    // The member count is the group's own value; its subkeys are those of "Members".
    if (members != nullptr) {
      // CheckCount cannot do this, as it takes the count and the subkeys from the same key. The
      // rule is the same: a member count of 1 with three subkeys under "Members" is refused, a
      // count of 3 or more passes.
      long count = AtoL(Text(*group, kMemberCountName).c_str());
      if (count >= 0 && size_t(count) < members->children.size()) {
        Place place{file, groupPath, group.get()};
        result->refusals.push_back(
            Where(place, kMemberCountName) + kNotAccepted + "\"Members\" has " +
            std::to_string(members->children.size()) + " subkeys; the server would ignore all "
            "but the first " + std::to_string(count) + "; the count must be " +
            std::to_string(members->children.size()));
      }
      // Members are looked up among the users only, so a group named as a member of another group
      // gets the note too.
      for (const auto& member : members->children)
        if (!Defines(users, member->name))
          result->notes.push_back(file + ": [" + Printable(groupPath) + "\\" + kMembersKey + "\\" +
                                  Printable(member->name) + "]: member of group " +
                                  Printable(group->name) + " but not a user");
    }
  }
}

}  // namespace

std::string MappingPrefixProblem(const std::string& name) {
  std::string matchable;
  PrefixSpelling spelling = MatchablePrefix(name, &matchable);
  const std::string shown = Printable(name);
  // An empty `matchable` stands for the root, which is written "/" in the advice.
  const std::string use = "; use " + Printable(matchable.empty() ? std::string("/") : matchable);
  constexpr const char* kDecoded =
      "the server decodes the request path before it compares it, and never the prefix";
  // There is no default case: a PrefixSpelling without a case of its own would reach the empty
  // string at the end and so count as matchable. kControl is the one problem that offers no
  // spelling to use instead.
  switch (spelling) {
    case PrefixSpelling::kMatchable:
      break;
    case PrefixSpelling::kControl:
      return "the prefix " + shown + " can never match: " + kDecoded +
             ", and an escape in this one stands for a control character";
    case PrefixSpelling::kEscape:
      return "the prefix " + shown + " can never match a request for " + shown + ": " + kDecoded +
             use;
    case PrefixSpelling::kSlashes:
      return "the prefix " + shown + " can never match: a request path never holds two slashes "
             "in a row (the server reads them as one)" + use;
    case PrefixSpelling::kDotNames:
      return "the prefix " + shown + " can never match: clients resolve the names \".\" and "
             "\"..\" before they send a path" + use;
  }
  return std::string();
}

ConfigCheckResult ValidateConfiguration(const char* registryPath, const std::string& runDirectory) {
  ConfigCheckResult result;
  std::string file = registryPath;
  SetCriticalErrorsQuiet(true);
  unsigned long before = CriticalErrorCount();
  // Compares with the count taken at the start, not with zero, so that errors counted before this
  // call are not blamed on this file.
  auto refused = [before] { return CriticalErrorCount() != before; };
  // The sink holds a pointer to the local `result`, so it has to be taken off again before the
  // function returns. That happens right after the last loader, ahead of every return.
  plat::ConsoleSetErrorReportSink(Gather, &result);
  std::string error;
  (void)RegistryLoad(registryPath, &error);  // a failure is explained by the loaders
  // Each loader runs only if nothing was refused before it, so the reasons told are those of the
  // first stage that failed.
  if (!refused()) LoadServerSettings();
  if (!refused()) LoadUsersAndGroups();
  if (!refused()) LoadMimeTypes();
  if (!refused()) LoadDirectoryMappings();
  plat::ConsoleSetErrorReportSink(nullptr, nullptr);
  if (refused()) {
    // The loaders tell a cause once per process: a second check of the same file is told here.
    if (result.refusals.empty()) {
      std::string reason = RegistryFailureReason();
      result.refusals.push_back(reason.empty() ? file + ": " + kRegistryCorrupted : reason);
    }
    // The tables are not checked after a loader's refusal, so mending that one may bring up
    // further findings in the next check.
    return result;
  }
  // This refusal does not end the check; the findings of the tables are added after it.
  if (Settings().maxProcesses < kMaxProcessesRange.lowest) {
    // A start with it starts, and its first connection finds no process to serve it.
    result.refusals.push_back(file + ": [HKEY_LOCAL_MACHINE\\" + kRootKeyPath +
                              "\\HTTPD] \"Max Processes\"=\"" +
                              std::to_string(Settings().maxProcesses) +
                              "\"" + kNotAccepted + "a server without processes serves nothing; " +
                              ConfigNumberRule(kMaxProcessesRange) + " is needed");
  }
  // The table checks need the keys as written, with their line numbers, so the file is read a
  // second time. It could be read a moment ago, hence the reason given when this fails.
  RegTree tree;
  if (RegistryReadTree(registryPath, &tree, &error) != 0) {
    result.refusals.push_back(file + ": changed while it was checked");
    return result;
  }
  const RegNode* root = RegTreeFind(tree.root, kOlbrekKey);
  if (root == nullptr) return result;  // the loaders have refused it already
  // The clock gives milliseconds; the division hands over whole seconds.
  CheckHttpsSettings(HttpsCheckInput{file, *root, runDirectory, plat::UnixTimeMs() / 1000},
                     &result);
  CheckMappings(file, *root, runDirectory, &result);
  CheckAccounts(file, *root, &result);
  // A file without the MIME key passes a null key, for which CheckCount does nothing.
  CheckCount(Place{file, std::string(kOlbrekKey) + "\\" + kMimeKey,
                   RegTreeFind(*root, kMimeKey)},
             kMimeCountName, &result);
  return result;
}

}  // namespace olb
