// olbcfg's commands: writing a default configuration, showing it, and editing the
// settings, users, groups, directory mappings and MIME types in the registry file.
#include "tools/olbcfg/commands.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "config/config_numbers.h"
#include "config/regfile.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/password.h"
#include "platform/sockets.h"
#include "tools/olbcfg/config_file.h"

namespace olb {
namespace {


constexpr const char* kDefaultRegistry = "olbrek.reg";
constexpr const char* kDefaultRoot = "www";
constexpr const char* kErrorsFolder = "errors";
constexpr const char* kLogsFolder = "logs";        // the default "Log Path"
constexpr const char* kPipesFolder = "cgi-pipes";  // the default "CGI Pipes"
constexpr const char* kScriptsFolder = "cgi-bin";  // in the site, run as CGI
constexpr const char* kScriptsPrefix = "/cgi-bin";
constexpr long kDefaultPort = 8080;
constexpr long kHttpPort = 80;
constexpr size_t kShowColumn = 40;
constexpr const char* kInitHint = " (run 'olbcfg init' to create it)";

constexpr const char* kListenAddressName = "Listen Address";

constexpr const char* kUsage =
    "usage: olbcfg [--registry FILE] COMMAND ...\n"
    "The registry file defaults to olbrek.reg in the current directory.\n"
    "Commands:\n"
    "  init [--port N] [--root DIR] [--listen ADDR] [--force]\n"
    "                                           write a complete default configuration;\n"
    "                                           --listen 127.0.0.1: only this machine\n"
    "  show                                     print the configuration\n"
    "  set KEY VALUE                            set one server setting, for example\n"
    "                                           HTTPD/Port, Logs/HTTPD Common/Enabled, DNS Entry\n"
    "  user add NAME | user passwd NAME         the password is read from the terminal\n"
    "  user del NAME                            or from standard input\n"
    "  group add NAME [MEMBER...] | group del NAME\n"
    "  group members NAME add|del MEMBER...\n"
    "  map add PREFIX DIR [--listings] [--cgi] [--user NAME] [--location CLASS] [--replace]\n"
    "  map del PREFIX                           CLASS: Anywhere, A, B, C or D;\n"
    "                                           --replace replaces an existing mapping\n"
    "  mime add EXT TYPE | mime del EXT\n"
    "  --help | --version\n";
constexpr const char* kVersion = "olbcfg (Olbrek 2.0)\n";

struct MimeDefault {
  const char* extension;
  const char* contentType;
};
// "map" is left out on purpose: files with that extension are image maps.
constexpr MimeDefault kDefaultMimeTypes[] = {
    {"css", "text/css"},          {"gif", "image/gif"},       {"gz", "application/gzip"},
    {"htm", "text/html"},         {"html", "text/html"},      {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},      {"js", "text/javascript"},
    {"json", "application/json"}, {"mp3", "audio/mpeg"},      {"mp4", "video/mp4"},
    {"pdf", "application/pdf"},   {"png", "image/png"},       {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"}, {"txt", "text/plain"},      {"wav", "audio/wav"},
    {"webp", "image/webp"},       {"woff", "font/woff"},      {"woff2", "font/woff2"},
    {"xml", "application/xml"},   {"zip", "application/zip"}, {"mjs", "text/javascript"},
    {"wasm", "application/wasm"}, {"md", "text/markdown"},    {"avif", "image/avif"},
    {"csv", "text/csv"},
};

// The location classes as the server reads them, with the shorthand olbcfg accepts.
struct LocationName {
  const char* shorthand;
  const char* stored;
};
constexpr LocationName kLocations[] = {
    {"Anywhere", "Anywhere"}, {"A", "Class A Subnet"}, {"B", "Class B Subnet"},
    {"C", "Class C Subnet"},  {"D", "Class D Subnet"},
};

// Mapping values, in the order the server reads them.
constexpr const char* kLocalDirectory = "Local Directory";
constexpr const char* kAllowListings = "Allow Directory Listings";
constexpr const char* kScripting = "Scripting";
constexpr const char* kAuthorizedUser = "Authorized User";
constexpr const char* kAuthorizedLocation = "Authorized Location";
constexpr const char* kPasswordName = "Password";
constexpr const char* kMimeDescription = "MIME Description";

struct Context {
  std::string registry = kDefaultRegistry;
  std::vector<std::string> args;  // what follows the command word(s)
  std::string* out = nullptr;
  std::string* err = nullptr;
  SecretReader readSecret;
  bool confirmSecret = false;  // asks for the password twice (typed on a terminal)
};

int Fail(Context& c, const std::string& message) {
  c.err->append("olbcfg: " + message + "\n");
  return 1;
}
void Note(Context& c, const std::string& message) {
  c.err->append("olbcfg: note: " + message + "\n");
}

std::string Join(const char* relative) {
  std::string path = kOlbrekKey;
  if (relative[0] != '\0') {
    path += "\\";
    path += relative;
  }
  return path;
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

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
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

// The "DNS Entry" that init writes for `port`: redirects carry no port of their own.
std::string DefaultDnsEntry(long port) {
  return port == kHttpPort ? "localhost" : "localhost:" + std::to_string(port);
}

// True when `directory` exists. The server resolves a relative one from its run directory,
// where the registry file usually lies.
bool DirectoryBesideRegistry(const Context& c, const std::string& directory) {
  std::filesystem::path where(directory);
  if (where.is_relative()) where = std::filesystem::path(c.registry).parent_path() / where;
  return plat::GetPathKind(where.string().c_str()) == plat::PathKind::kDirectory;
}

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

// ---- init ----

int CommandInit(Context& c) {
  long port = kDefaultPort;
  std::string root = kDefaultRoot;
  std::string listen;  // empty: every address
  bool force = false;
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string& arg = c.args[i];
    if (arg == "--force") {
      force = true;
    } else if (arg == "--port" || arg == "--root" || arg == "--listen") {
      if (i + 1 >= c.args.size()) return Fail(c, "init: " + arg + " needs a value");
      const std::string& value = c.args[++i];
      uint32_t address = 0;
      if (arg == "--listen") {
        if (!value.empty() && !plat::ParseIPv4(value.c_str(), &address))
          return Fail(c, "init: --listen \"" + Printable(value) +
                             "\" is not an IPv4 address such as 127.0.0.1 (four numbers from 0 "
                             "to 255 joined by dots)");
        listen = value;
      } else if (arg == "--root") {
        root = value;
      } else {
        std::string problem = NumberProblem("Port", value);
        if (!problem.empty()) return Fail(c, problem);
        port = AtoL(value.c_str());
      }
    } else {
      return Fail(c, "init: unexpected argument \"" + arg + "\"");
    }
  }
  while (root.size() > 1 && plat::IsPathSeparator(root.back())) root.pop_back();
  std::string errorPath = root + plat::kPathSeparator + kErrorsFolder;
  for (const std::string& problem :
       {NameProblem("--root", root, kPathMax), TextProblem("the error path", errorPath, kPathMax)})
    if (!problem.empty()) return Fail(c, problem);
  if (plat::GetPathKind(c.registry.c_str()) != plat::PathKind::kMissing && !force)
    return Fail(c, c.registry + " already exists; use --force to replace it");

  std::string port_text = std::to_string(port);
  // Redirects carry the host from "DNS Entry" and never a port of their own.
  std::string dnsEntry = DefaultDnsEntry(port);

  RegTree tree;
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingInfo& s = kSettings[i];
    std::string value = s.defaultValue;
    if (EqualsNoCase(s.name, "DNS Entry")) value = dnsEntry;
    if (EqualsNoCase(s.name, "Port")) value = port_text;
    if (EqualsNoCase(s.name, "Error Path")) value = errorPath;
    RegTreeSetText(*Key(tree, s.key), s.name, value);
  }
  if (!listen.empty()) RegTreeSetText(*Key(tree, "HTTPD"), kListenAddressName, listen);

  RegNode* mappings = Key(tree, kMappingsKey);
  RegTreeSetText(*mappings, kMappingCountName, "2");
  RegNode* top = RegTreeCreate(*mappings, "/");
  RegTreeSetText(*top, kLocalDirectory, root);
  RegTreeSetText(*top, kAllowListings, "1");
  RegTreeSetText(*top, kScripting, "None");
  RegTreeSetText(*top, kAuthorizedUser, "Anyone");
  RegTreeSetText(*top, kAuthorizedLocation, "Anywhere");
  // The sample scripts of the site run as CGI.
  RegNode* scripts = RegTreeCreate(*mappings, kScriptsPrefix);
  RegTreeSetText(*scripts, kLocalDirectory, root + plat::kPathSeparator + kScriptsFolder);
  RegTreeSetText(*scripts, kAllowListings, "0");
  RegTreeSetText(*scripts, kScripting, "CGI");
  RegTreeSetText(*scripts, kAuthorizedUser, "Anyone");
  RegTreeSetText(*scripts, kAuthorizedLocation, "Anywhere");

  RegNode* mime = Key(tree, kMimeKey);
  RegTreeSetText(*mime, kMimeCountName, "0");
  for (const MimeDefault& m : kDefaultMimeTypes)
    RegTreeSetText(*RegTreeCreate(*mime, m.extension), kMimeDescription, m.contentType);
  if (!UpdateCount(c, *mime, kMimeCountName)) return 1;
  RegTreeSetText(*Key(tree, kUsersKey), kUserCountName, "0");
  RegTreeSetText(*Key(tree, kGroupsKey), kGroupCountName, "0");

  std::string error;
  if (SaveConfigFile(c.registry, tree, &error) != 0) return Fail(c, error);

  // The default log and pipe folders, beside the registry file.
  std::filesystem::path base = std::filesystem::path(c.registry).parent_path();
  for (const char* folder : {kLogsFolder, kPipesFolder}) {
    std::error_code ec;
    std::filesystem::create_directories(base / folder, ec);
    if (ec) Note(c, "cannot create the folder " + (base / folder).string());
  }
  c.out->append("wrote " + c.registry + ": port " + port_text + ", site " + root + ", DNS Entry " +
                dnsEntry + "\n");
  if (!DirectoryBesideRegistry(c, root)) Note(c, "the site folder " + root + " does not exist yet");
  return 0;
}

// ---- show ----

void ShowLine(Context& c, const std::string& label, const std::string& value) {
  std::string line = "  " + label;
  if (line.size() < kShowColumn)
    line.append(kShowColumn - line.size(), ' ');
  else
    line.push_back(' ');
  c.out->append(line + value + "\n");
}

// A value as the server would see it, or why it would fail to read it.
std::string Describe(const RegNode* key, const char* name, size_t room) {
  if (key == nullptr) return "(key missing)";
  const RegValue* value = RegTreeValue(*key, name);
  if (value == nullptr) return "(missing)";
  if (!value->isText) return "(not text)";
  if (value->data.size() > room)
    return value->data + "  (too long: the server has room for " + std::to_string(room) + ")";
  return value->data;
}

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
  heading += " (" + Describe(table, countName, kCountMax);
  long count = AtoL(Text(table, countName).c_str());
  if (count != static_cast<long>(table->children.size()))
    heading += "; " + std::to_string(table->children.size()) + " subkeys";
  c.out->append(heading + ")\n");
}

int CommandShow(Context& c) {
  if (!c.args.empty()) return Fail(c, "show takes no arguments");
  RegTree tree;
  std::string error;
  if (LoadConfigFile(c.registry, &tree, &error) != 0) return Fail(c, error + kInitHint);

  c.out->append("Registry file " + c.registry + "\n\nSettings\n");
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingInfo& s = kSettings[i];
    std::string label = s.key;
    for (char& ch : label)
      if (ch == '\\') ch = '/';
    label += label.empty() ? s.name : std::string("/") + s.name;
    ShowLine(c, label, Describe(FindKey(tree, s.key), s.name, s.maxLength));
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

// ---- set ----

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
  // A number is checked by the server's own rule first, so its message gives the range.
  std::string problem = setting->kind == SettingKind::kNumber
                            ? NumberProblem(setting->name, value)
                            : TextProblem(setting->name, value, setting->maxLength);
  if (problem.empty() && setting->kind == SettingKind::kFlag && value != "0" && value != "1")
    problem = std::string(setting->name) + " is a flag: 1 for on, 0 for off";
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
    return 0;
  });
  if (status == 0) {
    c.out->append(c.args[0] + " = " + value + "\n");
    if (!followed.empty()) c.out->append("DNS Entry = " + followed + "\n");
  }
  return status;
}

// ---- users ----

// Reads the password and gives its hash. The server compares passwords without regard to
// letter case, so the upper-cased password is what is hashed.
int ReadPasswordHash(Context& c, const std::string& user, std::string* hash) {
  std::string password;
  std::string prompt = "Password for " + user + ": ";
  if (c.readSecret(prompt.c_str(), &password) != 0) return Fail(c, "no password given");
  if (password.empty()) return Fail(c, "an empty password is refused");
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
  if (password.size() > kPasswordMax)
    return Fail(c, "the password is " + std::to_string(password.size()) +
                       " characters long; the server has room for " + std::to_string(kPasswordMax));
  for (char& ch : password) ch = AsciiUpper(ch);
  *hash = plat::HashPassword(password.c_str());
  std::fill(password.begin(), password.end(), '\0');
  if (hash->empty()) return Fail(c, "the password could not be hashed");
  if (hash->size() > kPasswordHashMax) return Fail(c, "the password hash is too long");
  return 0;
}

int CommandUser(Context& c, const std::string& action) {
  if (c.args.size() != 1) return Fail(c, "usage: user add|passwd|del NAME");
  const std::string& name = c.args[0];
  std::string problem = UserNameProblem("user name", name);
  if (!problem.empty()) return Fail(c, problem);

  if (action == "add" || action == "passwd") {
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* users = Key(tree, kUsersKey);
      bool exists = FindChild(*users, name) != nullptr;
      if (action == "add" && exists)
        return Fail(c, "user " + name + " already exists (use: user passwd " + name + ")");
      if (action == "passwd" && !exists) return Fail(c, "no user " + name);
      std::string hash;
      if (ReadPasswordHash(c, name, &hash) != 0) return 1;
      RegTreeSetText(*RegTreeCreate(*users, name), kPasswordName, hash);
      return UpdateCount(c, *users, kUserCountName) ? 0 : 1;
    });
    if (status == 0)
      c.out->append((action == "add" ? "added user " : "changed the password of ") + name + "\n");
    return status;
  }
  if (action == "del") {
    std::vector<std::string> leftGroups;
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* users = Key(tree, kUsersKey);
      if (!RegTreeDelete(*users, name)) return Fail(c, "no user " + name);
      if (!UpdateCount(c, *users, kUserCountName)) return 1;
      // A user added again later under this name must not inherit old memberships.
      RegNode* groups = Key(tree, kGroupsKey);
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

// ---- groups ----

// Checks member names; empty when all can be stored.
std::string MembersProblem(const std::vector<std::string>& members) {
  for (const std::string& m : members) {
    std::string problem = UserNameProblem("member name", m);
    if (!problem.empty()) return problem;
  }
  return std::string();
}

// Sets a group's member count to its number of members. 0, or 1 after a failure.
int UpdateMemberCount(Context& c, RegNode& group, const RegNode& list) {
  if (list.children.size() > static_cast<size_t>(kLargestCount)) return Fail(c, "too many members");
  RegTreeSetText(group, kMemberCountName, std::to_string(list.children.size()));
  return 0;
}

void NoteUnknownMembers(Context& c, RegTree& tree, const std::vector<std::string>& members) {
  RegNode* users = Key(tree, kUsersKey);
  for (const std::string& m : members)
    if (FindChild(*users, m) == nullptr) Note(c, m + " is not a user (yet)");
}

// group members NAME add|del MEMBER...
int CommandGroupMembers(Context& c) {
  constexpr const char* kMembersUsage = "usage: group members NAME add|del MEMBER...";
  if (c.args.size() < 3 || (c.args[1] != "add" && c.args[1] != "del"))
    return Fail(c, kMembersUsage);
  const std::string& name = c.args[0];
  bool adding = c.args[1] == "add";
  std::vector<std::string> members(c.args.begin() + 2, c.args.end());
  std::string problem = MembersProblem(members);
  if (!problem.empty()) return Fail(c, problem);
  size_t memberCount = 0;
  int status = EditFile(c, [&](RegTree& tree) {
    RegNode* group = FindChild(*Key(tree, kGroupsKey), name);
    if (group == nullptr) return Fail(c, "no group " + name + " (use: group add " + name + ")");
    RegNode* list = RegTreeCreate(*group, kMembersKey);
    for (const std::string& m : members) {
      if (adding) {
        (void)RegTreeCreate(*list, m);
      } else if (!RegTreeDelete(*list, m)) {
        return Fail(c, m + " is not a member of " + name);
      }
    }
    if (adding) NoteUnknownMembers(c, tree, members);
    memberCount = list->children.size();
    return UpdateMemberCount(c, *group, *list);
  });
  if (status == 0)
    c.out->append("group " + name + " has " + std::to_string(memberCount) + " member(s)\n");
  return status;
}

int CommandGroup(Context& c, const std::string& action) {
  if (action == "members") return CommandGroupMembers(c);
  if (c.args.empty())
    return Fail(c,
                "usage: group add NAME [MEMBER...] | group del NAME | "
                "group members NAME add|del MEMBER...");
  const std::string& name = c.args[0];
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
      memberCount = list->children.size();
      if (UpdateMemberCount(c, *group, *list) != 0) return 1;
      return UpdateCount(c, *groups, kGroupCountName) ? 0 : 1;
    });
    if (status == 0)
      c.out->append("group " + name + " has " + std::to_string(memberCount) + " member(s)\n");
    return status;
  }
  if (action == "del") {
    if (c.args.size() != 1) return Fail(c, "usage: group del NAME");
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* groups = Key(tree, kGroupsKey);
      if (!RegTreeDelete(*groups, name)) return Fail(c, "no group " + name);
      return UpdateCount(c, *groups, kGroupCountName) ? 0 : 1;
    });
    if (status == 0) c.out->append("deleted group " + name + "\n");
    return status;
  }
  return Fail(c, "unknown group command \"" + action + "\" (add, del or members)");
}

// ---- directory mappings ----

int CommandMap(Context& c, const std::string& action) {
  if (action == "del") {
    if (c.args.size() != 1) return Fail(c, "usage: map del PREFIX");
    const std::string& prefix = c.args[0];
    int status = EditFile(c, [&](RegTree& tree) {
      RegNode* mappings = Key(tree, kMappingsKey);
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
      user = c.args[++i];
    } else if (arg == "--location" && i + 1 < c.args.size()) {
      const std::string& given = c.args[++i];
      const LocationName* found = nullptr;
      for (const LocationName& l : kLocations)
        if (EqualsNoCase(given, l.shorthand) || EqualsNoCase(given, l.stored) ||
            EqualsNoCase(given, std::string("Class ") + l.shorthand))
          found = &l;
      if (found == nullptr)
        return Fail(c, "unknown location \"" + given +
                           "\" (Anywhere, A, B, C, D or \"Class A Subnet\" .. \"Class D Subnet\")");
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
  std::string problem = NameProblem("prefix", prefix, kPathMax);
  if (problem.empty() && prefix[0] != '/') problem = "prefix \"" + prefix + "\" must begin with /";
  if (problem.empty()) problem = NameProblem("directory", directory, kPathMax);
  if (problem.empty()) problem = NameProblem("--user", user, kMappingTextMax);
  if (!problem.empty()) return Fail(c, problem);

  int status = EditFile(c, [&](RegTree& tree) {
    RegNode* mappings = Key(tree, kMappingsKey);
    // Adding over a mapping would drop its rules without a word.
    if (!replace && HasEquivalentPrefix(*mappings, prefix))
      return Fail(c, "a mapping of " + prefix +
                         " exists already; to replace it and its rules: map add " + prefix +
                         " DIR ... --replace");
    DeleteEquivalentPrefixes(*mappings, prefix);
    RegNode* m = RegTreeCreate(*mappings, prefix);
    RegTreeSetText(*m, kLocalDirectory, directory);
    RegTreeSetText(*m, kAllowListings, listings ? "1" : "0");
    RegTreeSetText(*m, kScripting, cgi ? "CGI" : "None");
    RegTreeSetText(*m, kAuthorizedUser, user);
    RegTreeSetText(*m, kAuthorizedLocation, location);
    if (!EqualsNoCase(user, "Anyone")) {
      const RegNode* users = FindKey(tree, kUsersKey);
      const RegNode* groups = FindKey(tree, kGroupsKey);
      bool known = (users != nullptr && RegTreeFind(*users, user) != nullptr) ||
                   (groups != nullptr && RegTreeFind(*groups, user) != nullptr);
      if (!known) Note(c, user + " is neither a user nor a group (yet)");
    }
    return UpdateCount(c, *mappings, kMappingCountName) ? 0 : 1;
  });
  if (status == 0) {
    c.out->append("mapped " + prefix + " to " + directory + "\n");
    if (!DirectoryBesideRegistry(c, directory))
      Note(c, "the directory " + directory + " does not exist (yet)");
  }
  return status;
}

// ---- MIME types ----

int CommandMime(Context& c, const std::string& action) {
  size_t wanted = action == "add" ? 2 : 1;
  if ((action != "add" && action != "del") || c.args.size() != wanted)
    return Fail(c, "usage: mime add EXT TYPE | mime del EXT");
  std::string extension = c.args[0];
  if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
  std::string problem = NameProblem("extension", extension, kExtensionMax);
  if (problem.empty() && extension.find_first_of("./") != std::string::npos)
    problem = "extension \"" + extension + "\" may not contain a dot or a slash";
  if (problem.empty() && action == "add") {
    problem = TextProblem("content type", c.args[1], kContentTypeMax);
    if (problem.empty() && c.args[1].empty()) problem = "the content type is empty";
  }
  if (!problem.empty()) return Fail(c, problem);
  int status = EditFile(c, [&](RegTree& tree) {
    RegNode* mime = Key(tree, kMimeKey);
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

}  // namespace

int RunOlbcfg(int argc, const char* const* argv, std::string* out, std::string* err,
              const SecretReader& readSecret) {
  Context c;
  c.out = out;
  c.err = err;
  c.readSecret = readSecret ? readSecret : SecretReader(plat::ReadSecretLine);
  c.confirmSecret = !readSecret && plat::ConsoleIsTerminal();
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).rfind("--", 0) == 0; ++i) {
    std::string_view option = argv[i];
    if (option == "--help") {
      out->append(kUsage);
      return 0;
    }
    if (option == "--version") {
      out->append(kVersion);
      return 0;
    }
    if (option == "--registry" && i + 1 >= argc) return Fail(c, "--registry needs a file name");
    if (option != "--registry")
      return Fail(c, "unknown option \"" + std::string(option) + "\"\n" + kUsage);
    c.registry = argv[++i];
    if (c.registry.empty()) return Fail(c, "--registry needs a file name");
  }
  if (i >= argc) {
    // Started without a command (as the server does for its Configuration item): show the
    // configuration and how to change it.
    int status = CommandShow(c);
    (status == 0 ? out : err)->append(std::string("\n") + kUsage);
    return status;
  }
  std::string command = argv[i++];
  std::string action;
  bool hasAction = command == "user" || command == "group" || command == "map" || command == "mime";
  if (hasAction) {
    if (i >= argc) return Fail(c, command + " needs a subcommand\n" + kUsage);
    action = argv[i++];
  }
  for (; i < argc; ++i) c.args.emplace_back(argv[i]);

  if (command == "help") {
    out->append(kUsage);
    return 0;
  }
  if (command == "init") return CommandInit(c);
  if (command == "show") return CommandShow(c);
  if (command == "set") return CommandSet(c);
  if (command == "user") return CommandUser(c, action);
  if (command == "group") return CommandGroup(c, action);
  if (command == "map") return CommandMap(c, action);
  if (command == "mime") return CommandMime(c, action);
  return Fail(c, "unknown command \"" + command + "\"\n" + kUsage);
}

}  // namespace olb
