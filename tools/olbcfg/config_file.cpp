// Loading and saving olbcfg's registry file, or the system's own registry.
#include "tools/olbcfg/config_file.h"

#include <system_error>

#include "config/native_store.h"
#include "config/registry.h"
#include "platform/files.h"
#include "platform/native_registry.h"

namespace olb {

namespace {

constexpr const char* kNativeKeyPath = "SOFTWARE\\DODEZAR\\Olbrek";
constexpr const char* kNativeTreePath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";

// The configuration's key of the tree written into the system's registry.
int SaveNative(const RegTree& tree, std::string* error) {
  const RegNode* key = RegTreeFind(tree.root, kNativeTreePath);
  if (key == nullptr) {
    *error = std::string(kNativeStoreName) + ": the configuration has no [" + kNativeTreePath + "]";
    return -1;
  }
  std::string why;
  if (plat::WriteNativeRegistry(kNativeKeyPath, RecordsFromRegTree(*key), &why) !=
      plat::kNativeRegistryOk) {
    *error = std::string(kNativeStoreName) + ": cannot be written: " + why;
    return -1;
  }
  return 0;
}

}  // namespace

int LoadConfigFile(const std::string& path, RegTree* tree, std::string* error) {
  if (IsNativeStore(path.c_str())) return RegistryReadTree(path.c_str(), tree, error);
  std::string bytes;
  if (plat::GetPathKind(path.c_str()) != plat::PathKind::kFile ||
      plat::ReadWholeFile(path.c_str(), &bytes) != 0) {
    *error = path + ": cannot be read";
    return -1;
  }
  std::string why;
  if (ParseRegFile(bytes.data(), bytes.size(), tree, &why) != 0) {
    *error = path + ": " + why;
    return -1;
  }
  return 0;
}

int SaveConfigFile(const std::string& path, const RegTree& tree, std::string* error) {
  if (IsNativeStore(path.c_str())) return SaveNative(tree, error);
  std::string text = FormatRegFile(tree);
  if (plat::WriteFileAtomic(path.c_str(), text.data(), text.size()) != 0) {
    *error = path + ": cannot be written";
    return -1;
  }
  // The new file is owner-only from the start: the hashes are not for other accounts to
  // try passwords against.
  return 0;
}

}  // namespace olb
