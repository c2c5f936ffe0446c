// Loading and saving olbcfg's registry file, or the system's own registry.
#include "tools/olbcfg/config_file.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "config/native_store.h"
#include "config/registry.h"
#include "platform/files.h"
#include "platform/native_registry.h"

namespace olb {

namespace {

// Lets the commands load, save, look for and name a configuration without caring whether it is a
// file or a key of the system registry. The public functions choose the branch by asking
// IsNativeStore about the path. Loading and saving work on a parsed tree, for commands that change
// single values. The text functions serve the editor: a file's bytes pass through unchanged, while
// registry content is formatted from a tree and parsed back into one before it is written.
constexpr const char* kNativeKeyPath = "SOFTWARE\\DODEZAR\\Olbrek";
// The same key with its root in front, the form used for trees and messages; the platform calls
// take the path without the root.
constexpr const char* kNativeTreePath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";

// The configuration's key of the tree written into the system's registry; nothing is
// written when the tree holds more than that key.
int SaveNative(const RegTree& tree, std::string* error) {
  std::vector<plat::NativeRegistryRecord> records;
  std::string why;
  // The conversion comes before the write, so a tree it refuses leaves the system registry
  // untouched.
  if (NativeRecordsFromTree(tree, kNativeTreePath, &records, &why) != 0) {
    *error = std::string(kNativeTreePath) + ": " + why;
    return -1;
  }
  if (plat::WriteNativeRegistry(kNativeKeyPath, records, &why) != plat::kNativeRegistryOk) {
    *error = std::string(kNativeTreePath) + ": cannot be written: " + why;
    return -1;
  }
  return 0;
}

// Symbolic links followed before a write gives up: the systems' own limit.
constexpr int kMaxLinksFollowed = 40;

// The file a write of `path` replaces: where a symbolic link leads (link after link, also
// to a file that is not there yet), so that the new file takes the target's place and the
// link stays; `path` itself when it is no link.
std::string WrittenPath(const std::string& path) {
  std::filesystem::path written = path;
  std::error_code ec;
  for (int i = 0; i < kMaxLinksFollowed && std::filesystem::is_symlink(written, ec); ++i) {
    std::filesystem::path target = std::filesystem::read_symlink(written, ec);
    if (ec) break;
    written = target.is_absolute() ? target : written.parent_path() / target;
  }
  return written.string();
}

}  // namespace

int LoadConfigFile(const std::string& path, RegTree* tree, std::string* error) {
  if (IsNativeStore(path.c_str())) return RegistryReadTree(path.c_str(), tree, error);
  std::string bytes;
  // The kind is tested first, so a folder or a missing path gets the same plain message as a file
  // that fails to read.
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
  if (plat::WriteFileAtomic(WrittenPath(path).c_str(), text.data(), text.size()) != 0) {
    *error = path + ": cannot be written";
    return -1;
  }
  // The new file is owner-only from the start: the hashes are not for other accounts to
  // try passwords against.
  return 0;
}

bool ConfigStoreExists(const std::string& path) {
  if (IsNativeStore(path.c_str())) return plat::NativeRegistryHasKey(kNativeKeyPath);
  // Anything present at the path counts, even a folder, so init without --force refuses there too.
  return plat::GetPathKind(path.c_str()) != plat::PathKind::kMissing;
}

std::string ConfigStoreShown(const std::string& path) {
  return IsNativeStore(path.c_str()) ? std::string(kNativeTreePath) : path;
}

int ReadConfigText(const std::string& path, std::string* text, std::string* error) {
  if (IsNativeStore(path.c_str())) {
    RegTree tree;
    // The registry has no text of its own, so it is read as a tree and formatted. A file below is
    // not parsed, which lets the editor open one with syntax errors.
    if (LoadConfigFile(path, &tree, error) != 0) return -1;
    *text = FormatRegFile(tree);
    return 0;
  }
  if (plat::GetPathKind(path.c_str()) != plat::PathKind::kFile ||
      plat::ReadWholeFile(path.c_str(), text) != 0) {
    *error = path + ": cannot be read";
    return -1;
  }
  return 0;
}

std::string ConfigTextProblem(const std::string& path, const std::string& text) {
  // A file can hold any text, so there is nothing to refuse here; CommandEdit has already run the
  // configuration check on the working copy.
  if (!IsNativeStore(path.c_str())) return std::string();
  RegTree tree;
  std::string why;
  if (ParseRegFile(text.data(), text.size(), &tree, &why) != 0) return why;
  std::vector<plat::NativeRegistryRecord> records;
  // Goes through the same parse and conversion as a real write, but drops the records, so a
  // refusal is known before anything changes.
  if (NativeRecordsFromTree(tree, kNativeTreePath, &records, &why) != 0) return why;
  return std::string();
}

int WriteConfigText(const std::string& path, const std::string& text, std::string* error) {
  if (IsNativeStore(path.c_str())) {
    RegTree tree;
    std::string why;
    if (ParseRegFile(text.data(), text.size(), &tree, &why) != 0) {
      *error = std::string(kNativeTreePath) + ": " + why;
      return -1;
    }
    return SaveConfigFile(path, tree, error);
  }
  if (plat::WriteFileAtomic(WrittenPath(path).c_str(), text.data(), text.size()) != 0) {
    *error = path + ": cannot be written";
    return -1;
  }
  return 0;
}

}  // namespace olb
