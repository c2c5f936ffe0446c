// What olbcfg's commands share: the run's context, where the tables live in the file, the
// checks of values before they are stored, and loading, editing and saving the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_check.h"
#include "config/regfile.h"
#include "tools/olbcfg/commands.h"
#include "tools/olbcfg/config_file.h"

namespace olb::olbcfg {


constexpr const char* kDefaultRegistry = "olbrek.reg";
constexpr const char* kInitHint = " (run 'olbcfg init' to create it)";

// The location classes as the server reads them, with the shorthand olbcfg accepts.
struct LocationName {
  const char* shorthand;
  const char* stored;
};
constexpr LocationName kLocations[] = {
    {"Anywhere", "Anywhere"}, {"A", "Class A Subnet"}, {"B", "Class B Subnet"},
    {"C", "Class C Subnet"},  {"D", "Class D Subnet"},
};


struct Context {
  std::string registry = kDefaultRegistry;
  std::vector<std::string> args;  // what follows the command word(s)
  std::string* out = nullptr;
  std::string* err = nullptr;
  SecretReader readSecret;
  bool confirmSecret = false;  // asks for the password twice (typed on a terminal)
  // Shows what `out` and `err` hold so far, then asks a question (commands.h).
  AnswerReader ask;
};

// Adds "olbcfg: " and the message to the errors; returns 1, the failed command's status.
int Fail(Context& c, const std::string& message);
// Adds a note that does not stop the command.
void Note(Context& c, const std::string& message);

// The key `relative` to the program's root key, created with its parents when missing.
RegNode* Key(RegTree& tree, const char* relative);
const RegNode* FindKey(const RegTree& tree, const std::string& relative);
// The direct subkey `name`, or null (a name with a backslash is never one).
RegNode* FindChild(RegNode& node, const std::string& name);

// Checks that `text` can be stored and read back by the server. Empty when it can,
// otherwise the reason.
std::string TextProblem(const std::string& what, const std::string& text, size_t room);
// A subkey name in addition: not empty, no backslash (it separates keys).
std::string NameProblem(const std::string& what, const std::string& name, size_t room);
// A folder value (a mapping's directory, init's site folder): not empty, and in the system's
// own form, backslashes included where the system separates names with them.
std::string FolderProblem(const std::string& what, const std::string& folder, size_t room);
// A user name in addition has no colon: Basic credentials end the name at the first one.
std::string UserNameProblem(const std::string& what, const std::string& name);
// Empty when the server takes `value` for the number setting `name`, otherwise the reason
// with the values it takes.
std::string NumberProblem(const std::string& name, const std::string& value);

// Sets a table's count to its number of subkeys. False when the count would not fit.
bool UpdateCount(Context& c, RegNode& table, const char* countName);
// True when `a` and `b` name the same prefix: equal once a trailing "/" is removed from
// both (the server reads "/docs" and "/docs/" as the same prefix), in any letter case.
bool SamePrefix(std::string_view a, std::string_view b);
bool HasEquivalentPrefix(const RegNode& mappings, const std::string& prefix);
// Deletes the children that name the same prefix as `prefix`. Returns how many went.
int DeleteEquivalentPrefixes(RegNode& mappings, const std::string& prefix);
// True when `directory` exists. The server resolves a relative one from its run directory,
// where the registry file usually lies.
bool DirectoryBesideRegistry(const Context& c, const std::string& directory);

// Loads the file, runs `edit` on the tree, and saves when it succeeds.
template <typename Edit>
int EditFile(Context& c, Edit edit) {
  RegTree tree;
  std::string error;
  if (LoadConfigFile(c.registry, &tree, &error) != 0) return Fail(c, error + kInitHint);
  int status = edit(tree);
  if (status != 0) return status;
  if (SaveConfigFile(c.registry, tree, &error) != 0) return Fail(c, error);
  return 0;
}

// The commands; each returns the exit status.
int CommandInit(Context& c);
int CommandShow(Context& c);
int CommandSet(Context& c);
int CommandUser(Context& c, const std::string& action);
int CommandGroup(Context& c, const std::string& action);
int CommandMap(Context& c, const std::string& action);
int CommandMime(Context& c, const std::string& action);
int CommandCheck(Context& c);
int CommandEdit(Context& c);
int CommandRepair(Context& c);
int CommandCert(Context& c);

// The folder relative paths of the configuration in `registry` are read from: its own.
std::string RunDirectoryOf(const std::string& registry);
// Adds the refusals as errors and the notes as notes. Messages that begin with the file
// `checked` name `shownAs` instead.
void ReportCheck(Context& c, const ConfigCheckResult& result, const std::string& checked,
                 const std::string& shownAs);

}  // namespace olb::olbcfg
