// olbcfg user and group: accounts with hashed passwords, and the groups they belong to.
#include "tools/olbcfg/command_context.h"

#include <algorithm>

#include "base/text.h"
#include "platform/password.h"

namespace olb::olbcfg {
namespace {

// Reads the password and gives its hash. The server compares passwords without regard to
// letter case, so the upper-cased password is what is hashed.
int ReadPasswordHash(Context& c, const std::string& user, std::string* hash) {
  std::string password;
  std::string prompt = "Password for " + user + ": ";
  // A failed read ends the command here, and the empty check comes next, so nobody is asked to
  // repeat an empty password.
  if (c.readSecret(prompt.c_str(), &password) != 0) return Fail(c, "no password given");
  if (password.empty()) return Fail(c, "an empty password is refused");
  // Without confirmSecret the password is read once and taken as it is.
  if (c.confirmSecret) {
    // Typed without echo: a typing mistake would lock the user out.
    std::string again;
    if (c.readSecret("Again: ", &again) != 0 || again != password) {
      std::fill(again.begin(), again.end(), '\0');
      std::fill(password.begin(), password.end(), '\0');
      return Fail(c, "the two passwords differ; nothing was changed");
    }
    std::fill(again.begin(), again.end(), '\0');
  }
  // size() counts bytes, so a character that takes two bytes in UTF-8 uses two of the kPasswordMax
  // places. A password of exactly kPasswordMax bytes passes.
  if (password.size() > kPasswordMax)
    return Fail(c, "the password is " + std::to_string(password.size()) +
                       " characters long; the server has room for " + std::to_string(kPasswordMax));
  // Folding comes after the comparison above, so "Secret" and then "secret" count as different
  // entries, although both would be hashed as "SECRET".
  for (char& ch : password) ch = AsciiUpper(ch);
  *hash = plat::HashPassword(password.c_str());
  std::fill(password.begin(), password.end(), '\0');
  // An empty string is how a failed hash shows itself. Storing it would leave the account without
  // a usable hash, so it ends the command.
  if (hash->empty()) return Fail(c, "the password could not be hashed");
  if (hash->size() > kPasswordHashMax) return Fail(c, "the password hash is too long");
  return 0;
}

// Checks member names; empty when all can be stored.
std::string MembersProblem(const std::vector<std::string>& members) {
  // Stops at the first bad name, so the message names only that one. An empty list has no problem,
  // which lets a group start without members.
  for (const std::string& m : members) {
    std::string problem = UserNameProblem("member name", m);
    if (!problem.empty()) return problem;
  }
  return std::string();
}

// Sets a group's member count to its number of members. 0, or 1 after a failure.
int UpdateMemberCount(Context& c, RegNode& group, const RegNode& list) {
  // The count goes into the group while the entries counted sit one level lower, in its members
  // key. UpdateCount counts and writes in the same key, so it does not fit here.
  if (list.children.size() > static_cast<size_t>(kLargestCount)) return Fail(c, "too many members");
  RegTreeSetText(group, kMemberCountName, std::to_string(list.children.size()));
  return 0;
}

// Only notes on the error output: a member may be stored before the user exists, and the status
// stays as it was.
void NoteUnknownMembers(Context& c, RegTree& tree, const std::vector<std::string>& members) {
  RegNode* users = Key(tree, kUsersKey);
  for (const std::string& m : members)
    if (FindChild(*users, m) == nullptr) Note(c, m + " is not a user (yet)");
}

// group members NAME add|del MEMBER...
int CommandGroupMembers(Context& c) {
  constexpr const char* kMembersUsage = "usage: group members NAME add|del MEMBER...";
  // The size test comes first because args[1] is read after it. For "staff add ann bob", args[0]
  // is the group, args[1] the action, and the members start at index 2.
  if (c.args.size() < 3 || (c.args[1] != "add" && c.args[1] != "del"))
    return Fail(c, kMembersUsage);
  const std::string& name = c.args[0];
  bool adding = c.args[1] == "add";
  std::vector<std::string> members(c.args.begin() + 2, c.args.end());
  std::string problem = MembersProblem(members);
  if (!problem.empty()) return Fail(c, problem);
  size_t memberCount = 0;
  int status = EditFile(c, [&](RegTree& tree) {
    // The group name is only looked up here, so it needs no NameProblem: FindChild gives null for
    // a name with a backslash, and that reads as an unknown group.
    RegNode* group = FindChild(*Key(tree, kGroupsKey), name);
    if (group == nullptr) return Fail(c, "no group " + name + " (use: group add " + name + ")");
    RegNode* list = RegTreeCreate(*group, kMembersKey);
    for (const std::string& m : members) {
      if (adding) {
        (void)RegTreeCreate(*list, m);
      } else if (!RegTreeDelete(*list, m)) {
        // Names before this one are already removed from the tree, so the command relies on
        // EditFile not keeping a tree whose callback returned non-zero.
        return Fail(c, m + " is not a member of " + name);
      }
    }
    if (adding) NoteUnknownMembers(c, tree, members);
    // Counted from the list and not from the arguments, because members from before count too: a
    // group of 2 that gains 1 new name reports 3.
    memberCount = list->children.size();
    return UpdateMemberCount(c, *group, *list);
  });
  if (status == 0)
    c.out->append("group " + name + " has " + std::to_string(memberCount) + " member(s)\n");
  return status;
}

}  // namespace

int CommandUser(Context& c, const std::string& action) {
  if (c.args.size() != 1) return Fail(c, "usage: user add|passwd|del NAME");
  const std::string& name = c.args[0];
  std::string problem = UserNameProblem("user name", name);
  if (!problem.empty()) return Fail(c, problem);

  if (action == "add" || action == "passwd") {
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* users = Key(tree, kUsersKey);
      bool exists = FindChild(*users, name) != nullptr;
      // add and passwd differ only in whether the user must be absent or present. Both tests come
      // before the prompt, so no password is typed for a command that will be refused.
      if (action == "add" && exists)
        return Fail(c, "user " + name + " already exists (use: user passwd " + name + ")");
      if (action == "passwd" && !exists) return Fail(c, "no user " + name);
      std::string hash;
      // ReadPasswordHash has already reported the reason through Fail, so only the status is
      // passed on.
      if (ReadPasswordHash(c, name, &hash) != 0) return 1;
      RegTreeSetText(*RegTreeCreate(*users, name), kPasswordName, hash);
      // UpdateCount returns true on success while the callback returns 0 on success, hence the
      // inversion. After passwd the number of users is the same as before.
      return UpdateCount(c, *users, kUserCountName) ? 0 : 1;
    });
    if (status == 0)
      c.out->append((action == "add" ? "added user " : "changed the password of ") + name + "\n");
    return status;
  }
  if (action == "del") {
    // Filled inside the edit but printed only after it succeeds, so no removal is reported for an
    // edit that failed.
    std::vector<std::string> leftGroups;
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* users = Key(tree, kUsersKey);
      if (!RegTreeDelete(*users, name)) return Fail(c, "no user " + name);
      if (!UpdateCount(c, *users, kUserCountName)) return 1;
      // A user added again later under this name must not inherit old memberships.
      RegNode* groups = Key(tree, kGroupsKey);
      // Goes through every group, since a user can belong to several. Groups without a members
      // key, or without this user, keep their count and are not reported.
      for (const auto& group : groups->children) {
        RegNode* members = RegTreeFind(*group, kMembersKey);
        if (members != nullptr && RegTreeDelete(*members, name)) {
          leftGroups.push_back(group->name);
          RegTreeSetText(*group, kMemberCountName, std::to_string(members->children.size()));
        }
      }
      return 0;
    });
    if (status == 0) {
      c.out->append("deleted user " + name + "\n");
      for (const std::string& g : leftGroups)
        c.out->append("removed " + name + " from group " + g + "\n");
    }
    return status;
  }
  return Fail(c, "unknown user command \"" + action + "\" (add, passwd or del)");
}

int CommandGroup(Context& c, const std::string& action) {
  // Branches off before the checks below because this form has its own argument layout and usage
  // text.
  if (action == "members") return CommandGroupMembers(c);
  if (c.args.empty())
    return Fail(c,
                "usage: group add NAME [MEMBER...] | group del NAME | "
                "group members NAME add|del MEMBER...");
  const std::string& name = c.args[0];
  // Uses NameProblem and not UserNameProblem: the colon rule comes from Basic credentials, which
  // carry user names and not group names. The length limit is the same.
  std::string problem = NameProblem("group name", name, kAccountNameMax);
  if (!problem.empty()) return Fail(c, problem);
  if (action == "add") {
    std::vector<std::string> members(c.args.begin() + 1, c.args.end());
    problem = MembersProblem(members);
    if (!problem.empty()) return Fail(c, problem);
    size_t memberCount = 0;
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* groups = Key(tree, kGroupsKey);
      // Adding over an existing group would drop its members without a word.
      if (FindChild(*groups, name) != nullptr)
        return Fail(
            c, "group " + name + " already exists (use: group members " + name + " add MEMBER...)");
      RegNode* group = RegTreeCreate(*groups, name);
      RegNode* list = RegTreeCreate(*group, kMembersKey);
      for (const std::string& m : members) (void)RegTreeCreate(*list, m);
      NoteUnknownMembers(c, tree, members);
      // Two counts follow: the group's number of members, written into the group, and the number
      // of groups, written into the table above it.
      memberCount = list->children.size();
      if (UpdateMemberCount(c, *group, *list) != 0) return 1;
      return UpdateCount(c, *groups, kGroupCountName) ? 0 : 1;
    });
    if (status == 0)
      c.out->append("group " + name + " has " + std::to_string(memberCount) + " member(s)\n");
    return status;
  }
  if (action == "del") {
    // Checked only for del, because add takes members after the name.
    if (c.args.size() != 1) return Fail(c, "usage: group del NAME");
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* groups = Key(tree, kGroupsKey);
      // Membership is stored under the group and not under the user, so no user entry has to
      // change.
      if (!RegTreeDelete(*groups, name)) return Fail(c, "no group " + name);
      return UpdateCount(c, *groups, kGroupCountName) ? 0 : 1;
    });
    if (status == 0) c.out->append("deleted group " + name + "\n");
    return status;
  }
  return Fail(c, "unknown group command \"" + action + "\" (add, del or members)");
}

}  // namespace olb::olbcfg
