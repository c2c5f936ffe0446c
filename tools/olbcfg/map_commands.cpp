// olbcfg map and mime: directory mappings with their rules, and the MIME types.
#include "tools/olbcfg/command_context.h"

#include "base/text.h"

namespace olb::olbcfg {

// Edits the mapping and MIME tables of the configuration. Both commands check their arguments
// first and then hand EditFile a lambda that changes the tree and returns a status. An add deletes
// the old entry before it creates the new one, so no value of the old entry carries over. Each
// successful change ends with UpdateCount, which ties the table's count to the edit. The status
// EditFile returns decides whether the success line is appended.
int CommandMap(Context& c, const std::string& action) {
  if (action == "del") {
    if (c.args.size() != 1) return Fail(c, "usage: map del PREFIX");
    const std::string& prefix = c.args[0];
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* mappings = Key(tree, kMappingsKey);
      // Deletion goes by equivalence, not by exact spelling, so one call may remove several keys.
      // When none matched, the edit fails before the count is touched.
      if (DeleteEquivalentPrefixes(*mappings, prefix) == 0) return Fail(c, "no mapping " + prefix);
      return UpdateCount(c, *mappings, kMappingCountName) ? 0 : 1;
    });
    if (status == 0) c.out->append("deleted mapping " + prefix + "\n");
    return status;
  }
  if (action != "add") return Fail(c, "unknown map command \"" + action + "\" (add or del)");

  std::vector<std::string> positional;
  bool listings = false;
  bool cgi = false;
  bool replace = false;
  std::string user = "Anyone";
  std::string location = "Anywhere";
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string& arg = c.args[i];
    if (arg == "--listings") {
      listings = true;
    } else if (arg == "--cgi") {
      cgi = true;
    } else if (arg == "--replace") {
      replace = true;
    } else if (arg == "--user" && i + 1 < c.args.size()) {
      // A --user or --location without a value fails the bound in its condition, falls through to
      // the "--" branch and is reported as an unknown option.
      user = c.args[++i];
    } else if (arg == "--location" && i + 1 < c.args.size()) {
      const std::string& given = c.args[++i];
      const LocationName* found = nullptr;
      // Case is ignored, and three spellings match: for a shorthand of "B", both "b" and "class b"
      // do, as does the stored form.
      for (const LocationName& l : kLocations)
        if (EqualsNoCase(given, l.shorthand) || EqualsNoCase(given, l.stored) ||
            EqualsNoCase(given, std::string("Class ") + l.shorthand))
          found = &l;
      if (found == nullptr)
        return Fail(c, "unknown location \"" + given +
                           "\" (Anywhere, A, B, C, D or \"Class A Subnet\" .. \"Class D Subnet\")");
      // Stores the table's own spelling, so the configuration holds one form whatever the user
      // typed.
      location = found->stored;
    } else if (arg.rfind("--", 0) == 0) {
      return Fail(c, "map add: unknown option \"" + arg + "\"");
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2)
    return Fail(c,
                "usage: map add PREFIX DIR [--listings] [--cgi] [--user NAME] "
                "[--location CLASS] [--replace]");
  const std::string& prefix = positional[0];
  const std::string& directory = positional[1];
  // The first problem found is the one reported, as each later check runs only while `problem` is
  // empty.
  std::string problem = NameProblem("prefix", prefix, kPathMax);
  if (problem.empty() && prefix[0] != '/') problem = "prefix \"" + prefix + "\" must begin with /";
  if (problem.empty()) problem = MappingPrefixProblem(prefix);
  if (problem.empty()) problem = FolderProblem("directory", directory, kPathMax);
  if (problem.empty()) problem = NameProblem("--user", user, kMappingTextMax);
  if (!problem.empty()) return Fail(c, problem);

  int status = EditFile(c, [&](RegTree& tree) {
    RegNode* mappings = Key(tree, kMappingsKey);
    // Adding over a mapping would drop its rules without a word.
    if (!replace && HasEquivalentPrefix(*mappings, prefix))
      return Fail(c, "a mapping of " + prefix +
                         " exists already; to replace it and its rules: map add " + prefix +
                         " DIR ... --replace");
    // Takes out every equivalent spelling, not just the same one. The new key then starts without
    // the old rules, and two spellings of one prefix cannot remain side by side.
    DeleteEquivalentPrefixes(*mappings, prefix);
    RegNode* m = RegTreeCreate(*mappings, prefix);
    RegTreeSetText(*m, kLocalDirectory, directory);
    RegTreeSetText(*m, kAllowListings, listings ? "1" : "0");
    RegTreeSetText(*m, kScripting, cgi ? "CGI" : "None");
    RegTreeSetText(*m, kAuthorizedUser, user);
    RegTreeSetText(*m, kAuthorizedLocation, location);
    // An unknown name is noted but not refused, so a mapping may be added before its user or
    // group. A table that FindKey does not find counts as not holding the name.
    if (!EqualsNoCase(user, "Anyone")) {
      const RegNode* users = FindKey(tree, kUsersKey);
      const RegNode* groups = FindKey(tree, kGroupsKey);
      bool known = (users != nullptr && RegTreeFind(*users, user) != nullptr) ||
                   (groups != nullptr && RegTreeFind(*groups, user) != nullptr);
      if (!known) Note(c, user + " is neither a user nor a group (yet)");
    }
    // Runs last because the number of keys can change even on a replace: two equivalent spellings
    // among five mappings become one, which leaves four.
    return UpdateCount(c, *mappings, kMappingCountName) ? 0 : 1;
  });
  if (status == 0) {
    c.out->append("mapped " + prefix + " to " + directory + "\n");
    if (!DirectoryBesideRegistry(c, directory))
      Note(c, "the directory " + directory + " does not exist (yet)");
  }
  return status;
}

// Adds or deletes the type of one extension; unlike `map add`, an add replaces an existing entry
// without asking for --replace.
int CommandMime(Context& c, const std::string& action) {
  // An unknown action also gets 1 here, but the test of the action below refuses it.
  size_t wanted = action == "add" ? 2 : 1;
  if ((action != "add" && action != "del") || c.args.size() != wanted)
    return Fail(c, "usage: mime add EXT TYPE | mime del EXT");
  std::string extension = c.args[0];
  // Drops one leading dot only: ".html" becomes "html", while "..gz" becomes ".gz" and is refused
  // for the dot that is left.
  if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
  std::string problem = NameProblem("extension", extension, kExtensionMax);
  if (problem.empty() && extension.find_first_of("./") != std::string::npos)
    problem = "extension \"" + extension + "\" may not contain a dot or a slash";
  // args[1] exists only for add, so the action must be tested before it is read.
  if (problem.empty() && action == "add") {
    problem = TextProblem("content type", c.args[1], kContentTypeMax);
    if (problem.empty() && c.args[1].empty()) problem = "the content type is empty";
  }
  if (!problem.empty()) return Fail(c, problem);
  int status = EditFile(c, [&](RegTree& tree) {
    RegNode* mime = Key(tree, kMimeKey);
    // Runs for both actions. For del a missing entry is an error; for add the result is ignored,
    // and the delete clears the way for a fresh key.
    bool existed = RegTreeDelete(*mime, extension);
    if (action == "del" && !existed) return Fail(c, "no MIME type for " + extension);
    if (action == "add")
      RegTreeSetText(*RegTreeCreate(*mime, extension), kMimeDescription, c.args[1]);
    return UpdateCount(c, *mime, kMimeCountName) ? 0 : 1;
  });
  if (status == 0)
    c.out->append(action == "add" ? extension + " is " + c.args[1] + "\n"
                                  : "deleted the MIME type of " + extension + "\n");
  return status;
}

}  // namespace olb::olbcfg
