// olbcfg show and set: the configuration as the server would read it, and one setting changed.
#include "tools/olbcfg/command_context.h"

#include "base/text.h"
#include "config/https_check.h"
#include "config/registry.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/password.h"
#include "platform/sockets.h"

namespace olb::olbcfg {
namespace {

// Column where values start, counting the two-space indent: the label "Port" takes 6 characters,
// so 34 spaces follow it.
constexpr size_t kShowColumn = 40;

void ShowLine(Context& c, const std::string& label, const std::string& value) {
  std::string line = "  " + label;
  // A label of 38 or more characters already fills the column, so it gets a single space to keep
  // it apart from its value.
  if (line.size() < kShowColumn)
    line.append(kShowColumn - line.size(), ' ');
  else
    line.push_back(' ');
  c.out->append(line + value + "\n");
}

// A value as the server would see it, or why it would fail to read it.
std::string Describe(const RegNode* key, const char* name, size_t room) {
  // The key is tested first because the lookup dereferences it. The parenthesised answers let a
  // listing go on past a damaged entry instead of stopping.
  if (key == nullptr) return "(key missing)";
  const RegValue* value = RegTreeValue(*key, name);
  if (value == nullptr) return "(missing)";
  if (!value->isText) return "(not text)";
  // A value of exactly room characters still fits. With room 5, "12345" is shown plain and
  // "123456" is shown with the note.
  if (value->data.size() > room)
    return value->data + "  (too long: the server has room for " + std::to_string(room) + ")";
  return value->data;
}

// A missing key, a missing value and an empty value all come back as an empty string. Use Describe
// where the difference matters.
std::string Text(const RegNode* key, const char* name) {
  const RegValue* value = key == nullptr ? nullptr : RegTreeValue(*key, name);
  return value == nullptr ? std::string() : value->data;
}

void ShowTableHeading(Context& c, const char* title, const RegNode* table, const char* countName) {
  std::string heading = title;
  if (table == nullptr) {
    c.out->append(heading + ": (key missing)\n");
    return;
  }
  // The parenthesis opened here is closed by the final append, so the subkey note lands inside it.
  // A stored count of 3 over 5 subkeys gives "Users (3; 5 subkeys)"; when the two agree, only the
  // count is shown.
  heading += " (" + Describe(table, countName, kCountMax);
  long count = AtoL(Text(table, countName).c_str());
  if (count != static_cast<long>(table->children.size()))
    heading += "; " + std::to_string(table->children.size()) + " subkeys";
  c.out->append(heading + ")\n");
}

// Empty when a start takes `value` for the setting, otherwise the reason, by the rule the
// server's check applies to its kind.
std::string SettingProblem(const SettingInfo& setting, const std::string& value) {
  const std::string name = setting.name;
  switch (setting.kind) {
    case SettingKind::kNumber:
      // The server's own rule, so that the message gives the range.
      return NumberProblem(name, value);
    case SettingKind::kFlag: {
      std::string problem = TextProblem(name, value, setting.maxLength);
      if (problem.empty() && value != "0" && value != "1")
        problem = name + " is a flag: 1 for on, 0 for off";
      return problem;
    }
    case SettingKind::kAddress: {
      if (plat::NetStartup() != 0) return "the network cannot be started to try " + name;
      std::string problem = ListenAddressProblem(value);
      return problem.empty() ? problem : name + " " + problem;
    }
    case SettingKind::kText:
      break;
  }
  return TextProblem(name, value, setting.maxLength);
}

// The settings whose change the HTTPS rules look at again.
bool TouchesHttps(const SettingInfo& setting) {
  if (!EqualsNoCase(setting.key, kHttpdKey)) return false;
  for (const char* name : {"Port", kHttpsPortName, kCertificateFileName, kKeyFileName})
    if (EqualsNoCase(setting.name, name)) return true;
  return false;
}

}  // namespace

int CommandShow(Context& c) {
  if (!c.args.empty()) return Fail(c, "show takes no arguments");
  RegTree tree;
  std::string error;
  if (LoadConfigFile(c.registry, &tree, &error) != 0) return Fail(c, error + kInitHint);

  c.out->append((IsNativeStore(c.registry.c_str()) ? "Registry key " : "Registry file ") +
                ConfigStoreShown(c.registry) + "\n\nSettings\n");
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingInfo& s = kSettings[i];
    std::string label = s.key;
    for (char& ch : label)
      if (ch == '\\') ch = '/';
    label += label.empty() ? s.name : std::string("/") + s.name;
    const RegNode* key = FindKey(tree, s.key);
    if (s.whenAbsent != nullptr && (key == nullptr || RegTreeValue(*key, s.name) == nullptr))
      ShowLine(c, label, std::string("(absent: ") + s.whenAbsent + ")");
    else
      ShowLine(c, label, Describe(key, s.name, s.maxLength));
  }

  const RegNode* mappings = FindKey(tree, kMappingsKey);
  c.out->append("\n");
  ShowTableHeading(c, "Directory Mappings", mappings, kMappingCountName);
  if (mappings != nullptr) {
    for (const auto& m : mappings->children) {
      std::string rules = Describe(m.get(), kLocalDirectory, kPathMax) + "  listings " +
                          Describe(m.get(), kAllowListings, kFlagMax) + ", scripting " +
                          Describe(m.get(), kScripting, kMappingTextMax) + ", user " +
                          Describe(m.get(), kAuthorizedUser, kMappingTextMax) + ", location " +
                          Describe(m.get(), kAuthorizedLocation, kMappingTextMax);
      ShowLine(c, m->name, rules);
    }
  }

  const RegNode* users = FindKey(tree, kUsersKey);
  c.out->append("\n");
  ShowTableHeading(c, "Users", users, kUserCountName);
  if (users != nullptr) {
    for (const auto& u : users->children) {
      const RegValue* password = RegTreeValue(*u, kPasswordName);
      std::string state = "password hash";
      if (password == nullptr)
        state = "(no password value)";
      else if (!plat::IsPasswordHash(password->data.c_str()))
        state = "(password not hashed)";
      else if (!plat::CanCheckPasswordHash(password->data.c_str()))
        state = "(password hash of an older scheme this build cannot check: set it again)";
      ShowLine(c, u->name, state);
    }
  }

  const RegNode* groups = FindKey(tree, kGroupsKey);
  c.out->append("\n");
  ShowTableHeading(c, "Groups", groups, kGroupCountName);
  if (groups != nullptr) {
    for (const auto& g : groups->children) {
      const RegNode* members = RegTreeFind(*g, kMembersKey);
      std::string list = "(" + Describe(g.get(), kMemberCountName, kCountMax) + ")";
      if (members == nullptr)
        list += " (no Members key)";
      else
        for (const auto& m : members->children) list += " " + m->name;
      ShowLine(c, g->name, list);
    }
  }

  const RegNode* mime = FindKey(tree, kMimeKey);
  c.out->append("\n");
  ShowTableHeading(c, "MIME Types", mime, kMimeCountName);
  if (mime != nullptr)
    for (const auto& m : mime->children)
      ShowLine(c, m->name, Describe(m.get(), kMimeDescription, kContentTypeMax));
  return 0;
}

int CommandSet(Context& c) {
  if (c.args.size() != 2) return Fail(c, "usage: set KEY VALUE (for example: set HTTPD/Port 8080)");
  std::string path = c.args[0];
  const std::string& value = c.args[1];
  for (char& ch : path)
    if (ch == '/') ch = '\\';
  size_t split = path.rfind('\\');
  std::string key = split == std::string::npos ? std::string() : path.substr(0, split);
  std::string name = split == std::string::npos ? path : path.substr(split + 1);
  const SettingInfo* setting = nullptr;
  for (size_t i = 0; i < kSettingCount; ++i)
    if (EqualsNoCase(kSettings[i].key, key) && EqualsNoCase(kSettings[i].name, name))
      setting = &kSettings[i];
  if (setting == nullptr) {
    std::string known;
    for (size_t i = 0; i < kSettingCount; ++i) {
      std::string label = kSettings[i].key;
      for (char& ch : label)
        if (ch == '\\') ch = '/';
      known += "\n  " + (label.empty() ? std::string() : label + "/") + kSettings[i].name;
    }
    return Fail(c, "unknown setting \"" + c.args[0] + "\"; the settings are:" + known);
  }
  std::string problem = SettingProblem(*setting, value);
  bool isPort = EqualsNoCase(setting->key, kHttpdKey) && EqualsNoCase(setting->name, "Port");
  if (!problem.empty()) return Fail(c, problem);
  std::string followed;  // the new "DNS Entry", when it followed the port
  int status = EditFile(c, [&](RegTree& tree) {
    RegNode* key = Key(tree, setting->key);
    if (isPort) {
      // A "DNS Entry" that init made for the old port names the new one; any other is the
      // user's own, and redirects keep naming what it says.
      const RegValue* oldPort = RegTreeValue(*key, setting->name);
      RegNode* root = Key(tree, "");
      const RegValue* dns = RegTreeValue(*root, "DNS Entry");
      if (oldPort != nullptr && dns != nullptr && oldPort->data != value) {
        if (EqualsNoCase(dns->data, DefaultDnsEntry(AtoL(oldPort->data.c_str())))) {
          followed = DefaultDnsEntry(AtoL(value.c_str()));
          RegTreeSetText(*root, "DNS Entry", followed);
        } else {
          Note(c, "DNS Entry is \"" + dns->data +
                      "\": redirects keep naming it (set DNS Entry to change it)");
        }
      }
    }
    RegTreeSetText(*key, setting->name, value);
    if (TouchesHttps(*setting)) {
      // The pair is loaded as the server would load it; a value that waits for the
      // others is a note.
      ConfigCheckResult https;
      CheckHttpsSettings(HttpsCheckInput{ConfigStoreShown(c.registry), *Key(tree, ""),
                                         RunDirectoryOf(c.registry), plat::UnixTimeMs() / 1000,
                                         false},
                         &https);
      ReportCheck(c, https, c.registry, c.registry);
      if (!https.passed()) return 1;
    }
    return 0;
  });
  if (status == 0) {
    c.out->append(c.args[0] + " = " + value + "\n");
    if (!followed.empty()) c.out->append("DNS Entry = " + followed + "\n");
  }
  return status;
}

}  // namespace olb::olbcfg
