// olbcfg repair: mends a configuration in place. Every server setting the server's own check
// accepts is kept; a setting that is missing or refused gets its default, a table without
// its key gets the default table, and a table count gets the number of its subkeys. Each
// setting is tried alone in the default configuration, so that what is kept is exactly what
// the server would take. The result is checked whole before it is written; what repair
// cannot mend (a refused mapping, user or MIME type) is named and nothing is written.
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "config/config_check.h"
#include "config/config_numbers.h"
#include "config/registry.h"
#include "platform/files.h"
#include "tools/olbcfg/command_context.h"

namespace olb::olbcfg {
namespace {

// The file each trial is written to: beside the configuration file (its relative folders
// then read the same), or in the temporary folder for the system registry.
constexpr const char* kTrialSuffix = ".repairing";
constexpr const char* kRegistryTrial = "olbrek-registry-repair.reg";
// A file that is no registry file at all is kept under this name before defaults replace it.
constexpr const char* kUnreadableSuffix = ".unreadable";
// The default mapping whose folder is the site.
constexpr const char* kSitePrefix = "/";

struct Table {
  const char* key;
  const char* countName;
};
constexpr Table kTables[] = {
    {kMappingsKey, kMappingCountName},
    {kUsersKey, kUserCountName},
    {kGroupsKey, kGroupCountName},
    {kMimeKey, kMimeCountName},
};

// Removes the trial file when the repair ends.
class TrialFile {
 public:
  explicit TrialFile(std::string path) : path_(std::move(path)) {}
  ~TrialFile() { (void)plat::RemoveFile(path_.c_str()); }
  TrialFile(const TrialFile&) = delete;
  TrialFile& operator=(const TrialFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string TrialPath(const std::string& store) {
  if (!IsNativeStore(store.c_str())) return store + kTrialSuffix;
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder.clear();
  return (folder / kRegistryTrial).string();
}

// The server's check of `tree`, written to the trial file.
ConfigCheckResult CheckTree(const TrialFile& trial, const std::string& runDirectory,
                            const RegTree& tree) {
  std::string text = FormatRegFile(tree);
  if (plat::WriteFileAtomic(trial.path().c_str(), text.data(), text.size()) != 0) {
    ConfigCheckResult result;
    result.refusals.push_back(trial.path() + ": cannot be written");
    return result;
  }
  return ValidateConfiguration(trial.path().c_str(), runDirectory);
}

void CopyNode(const RegNode& from, RegNode* to) {
  to->values = from.values;
  to->children.clear();
  for (const auto& child : from.children) {
    auto copy = std::make_unique<RegNode>();
    copy->name = child->name;
    CopyNode(*child, copy.get());
    to->children.push_back(std::move(copy));
  }
}

RegTree CopyTree(const RegTree& tree) {
  RegTree copy;
  CopyNode(tree.root, &copy.root);
  return copy;
}

// Puts `value` (with its type) in the place of the value of the same name.
void PutValue(RegNode& key, const RegValue& value) {
  for (RegValue& v : key.values)
    if (EqualsNoCase(v.name, value.name)) {
      v = value;
      return;
    }
  key.values.push_back(value);
}

// `"TEXT" refused`, built by appending (a chain of + on a literal here trips GCC 12's
// overlap warning at -O2, a false report of that release).
std::string Refused(const std::string& text) {
  std::string said = "\"";
  said += Printable(text);
  said += "\" refused";
  return said;
}

std::string Shown(const char* relative, const char* name) {
  std::string key = kOlbrekKey;
  if (relative[0] != '\0') key += std::string("\\") + relative;
  return "[" + key + "] \"" + name + "\"";
}

// The repair of one configuration: its tree, the defaults, the trial, what was changed.
struct Repair {
  RegTree& tree;
  RegTree defaults;
  const TrialFile& trial;
  std::string runDirectory;
  std::vector<std::string> changes;

  // True when the server takes `value` for the setting in the default configuration.
  bool Accepted(const char* relative, const RegValue& value) {
    RegTree probe = CopyTree(defaults);
    PutValue(*Key(probe, relative), value);
    return CheckTree(trial, runDirectory, probe).passed();
  }

  // `now` null: the value is left out.
  void Changed(const char* relative, const char* name, const std::string& was,
               const std::string* now) {
    std::string change = Shown(relative, name);
    change += ": ";
    change += was;
    change += ", now ";
    if (now == nullptr) {
      change += "left out";
    } else {
      change += '"';
      change += Printable(*now);
      change += '"';
    }
    changes.push_back(change);
  }

  // A value the server may find absent (see whenAbsent) is kept out when it is missing,
  // and one that is refused and has no default is left out ("Listen Address": every
  // address).
  void RepairSetting(const SettingInfo& s) {
    const RegValue* fallback = RegTreeValue(*Key(defaults, s.key), s.name);
    RegNode& key = *Key(tree, s.key);
    const RegValue* value = RegTreeValue(key, s.name);
    if (value == nullptr) {
      if (s.whenAbsent != nullptr || fallback == nullptr) return;
      Changed(s.key, s.name, "missing", &fallback->data);
      PutValue(key, *fallback);
    } else if (!Accepted(s.key, *value)) {
      if (fallback == nullptr) {
        Changed(s.key, s.name, Refused(value->data), nullptr);
        (void)RegTreeDeleteValue(key, s.name);
        return;
      }
      Changed(s.key, s.name, Refused(value->data), &fallback->data);
      PutValue(key, *fallback);
    }
  }

  // A count is kept when it is the number of subkeys in the form the server reads.
  void RepairCount(RegNode& key, const char* relative, const char* countName, size_t subkeys) {
    std::string wanted = std::to_string(subkeys);
    const RegValue* value = RegTreeValue(key, countName);
    if (value != nullptr && value->isText && NumberProblem(countName, value->data).empty() &&
        AtoL(value->data.c_str()) == long(subkeys))
      return;
    Changed(relative, countName, value == nullptr ? std::string("missing") : Refused(value->data),
            &wanted);
    RegTreeSetText(key, countName, wanted);
  }

  void RepairTable(const Table& t) {
    const RegNode* existing = FindKey(tree, t.key);
    RegNode& key = *Key(tree, t.key);
    if (existing == nullptr ||
        (key.children.empty() && RegTreeValue(key, t.countName) == nullptr)) {
      // No table at all: the default one.
      CopyNode(*Key(defaults, t.key), &key);
      changes.push_back("[" + std::string(kOlbrekKey) + "\\" + t.key +
                        "]: missing, now the default table");
      return;
    }
    RepairCount(key, t.key, t.countName, key.children.size());
  }

  void RepairGroups() {
    RegNode& groups = *Key(tree, kGroupsKey);
    for (const auto& group : groups.children) {
      std::string relative = std::string(kGroupsKey) + "\\" + group->name;
      RegNode& members = *RegTreeCreate(*group, kMembersKey);
      RepairCount(*group, relative.c_str(), kMemberCountName, members.children.size());
    }
  }
};

// The defaults that follow the site: the port of a "Port" the server takes, the folder of
// the "/" mapping.
DefaultSite SiteOf(const RegTree& tree, Repair& repair) {
  DefaultSite site;
  if (const RegNode* httpd = FindKey(tree, kHttpdKey)) {
    const RegValue* port = RegTreeValue(*httpd, "Port");
    if (port != nullptr && repair.Accepted(kHttpdKey, *port)) site.port = AtoL(port->data.c_str());
  }
  if (const RegNode* mappings = FindKey(tree, kMappingsKey)) {
    const RegNode* top = RegTreeFind(*mappings, kSitePrefix);
    const RegValue* folder = top == nullptr ? nullptr : RegTreeValue(*top, kLocalDirectory);
    if (folder != nullptr && folder->isText && !folder->data.empty() &&
        TextProblem("", folder->data, kPathMax).empty())
      site.root = folder->data;
  }
  while (site.root.size() > 1 && plat::IsPathSeparator(site.root.back())) site.root.pop_back();
  return site;
}

}  // namespace

int CommandRepair(Context& c) {
  if (!c.args.empty()) return Fail(c, "usage: repair");
  const std::string shown = ConfigStoreShown(c.registry);
  if (!ConfigStoreExists(c.registry)) return Fail(c, shown + " does not exist" + kInitHint);

  RegTree tree;
  std::string error;
  std::string unreadable;
  if (LoadConfigFile(c.registry, &tree, &error) != 0) {
    // Nothing in it can be kept: the file stays beside under another name.
    if (IsNativeStore(c.registry.c_str())) return Fail(c, error);
    unreadable = c.registry + kUnreadableSuffix;
    std::string bytes;
    if (plat::ReadWholeFile(c.registry.c_str(), &bytes) != 0 ||
        plat::WriteFileAtomic(unreadable.c_str(), bytes.data(), bytes.size()) != 0)
      return Fail(c, error + "; it cannot be kept as " + unreadable);
    tree = RegTree();
  }

  TrialFile trial(TrialPath(c.registry));
  Repair repair{tree, RegTree(), trial, RunDirectoryOf(c.registry), {}};
  BuildDefaultConfiguration(DefaultSite(), &repair.defaults);
  DefaultSite site = SiteOf(tree, repair);
  repair.defaults = RegTree();
  BuildDefaultConfiguration(site, &repair.defaults);

  (void)Key(tree, "");
  for (size_t i = 0; i < kSettingCount; ++i) repair.RepairSetting(kSettings[i]);
  for (const Table& t : kTables) repair.RepairTable(t);
  repair.RepairGroups();

  ConfigCheckResult result = CheckTree(trial, repair.runDirectory, tree);
  if (!result.passed()) {
    ReportCheck(c, result, trial.path(), shown);
    return Fail(c, shown +
                       " was not changed: repair mends the server settings and the table "
                       "counts; change the values above with 'olbcfg edit'");
  }
  if (!unreadable.empty())
    c.out->append(shown + ": " + error + "; kept as " + unreadable + ", defaults written\n");
  for (const std::string& change : repair.changes) c.out->append("repaired " + change + "\n");
  if (repair.changes.empty() && unreadable.empty()) {
    c.out->append(shown + ": nothing to repair\n");
    return 0;
  }
  if (SaveConfigFile(c.registry, tree, &error) != 0) return Fail(c, error);
  c.out->append("wrote " + shown + ": " + std::to_string(repair.changes.size()) +
                " values repaired, every other value kept\n");
  return 0;
}

}  // namespace olb::olbcfg
