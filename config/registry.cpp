// The configuration store: one REGEDIT4 file (or the system's own registry) loaded into
// memory, read through calls with the registry's semantics. Portable code: the file is read
// with the standard library, the system's registry through the platform's walk of it.
#include "config/registry.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/text.h"
#include "config/native_store.h"
#include "config/regfile.h"
#include "platform/files.h"
#include "platform/native_registry.h"
#include "platform/syserror.h"

namespace olb {
namespace {

constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";
// The configuration's key in the system's registry, below kLocalMachine.
constexpr const char* kNativeKeyPath = "SOFTWARE\\DODEZAR\\Olbrek";

// Written only by RegistryLoad and RegistryUnload on the main thread while nothing reads it.
std::unique_ptr<RegTree> gStore;

// The values whose text a reason never shows.
constexpr const char* kSecretValueName = "Password";

// What explains a refused store (main thread only, like every read of the store).
struct FailureRecord {
  std::string file;      // the name the store was loaded from
  std::string first;     // the first failed open, read or enumeration since the load
  std::string lastRead;  // the last value read, as it would be named when its reader refuses it
};
constexpr const char* kNotAccepted = " is not accepted";
FailureRecord gRecord;

std::string AtLine(int line) {
  return line > 0 ? "line " + std::to_string(line) + ": " : std::string();
}

// Built by appending: the same text written as `"[" + ... + "]"` draws a false overlap
// warning from GCC 12 at -O3.
std::string Enclosed(char open, const std::string& text, char close) {
  std::string out(1, open);
  out.append(text);
  out.push_back(close);
  return out;
}

std::string KeyText(const std::string& path) { return Enclosed('[', olb::Printable(path), ']'); }

std::string ValueText(const std::string& name, const RegValue& value) {
  std::string out = Enclosed('"', olb::Printable(name), '"');
  if (EqualsNoCase(name, kSecretValueName)) return out + " (value not shown)";
  if (!value.isText) return out + "=" + olb::Printable(value.raw);
  return out + "=" + Enclosed('"', olb::Printable(value.data), '"');
}

void NoteFailure(int line, const std::string& why) {
  if (gRecord.first.empty()) gRecord.first = gRecord.file + ": " + AtLine(line) + why;
}

std::string ChildPath(const std::string& parent, const char* path) {
  std::string child = path == nullptr ? std::string() : std::string(path);
  if (child.empty()) return parent;
  return parent.empty() ? child : parent + "\\" + child;
}

// The file's bytes; false with the system's reason in `why` (empty when it gives none).
bool ReadFileBytes(const char* path, std::string* out, std::string* why) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {  // opens, but reads nothing
    *why = std::make_error_code(std::errc::is_a_directory).message();
    return false;
  }
  plat::SetLastSystemError(0);
  if (plat::ReadWholeFile(path, out) == 0) return true;
  int cause = plat::LastSystemError();
  if (cause != 0) *why = plat::ErrorText(cause);
  return false;
}

// Copies `text` and its terminating zero, or fails as the registry does when it does not fit.
int CopyOut(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || text.size() + 1 > size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return kRegMoreData;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return kRegOk;
}

// The system registry's configuration key as a tree; a missing key fails like a missing file.
int ReadNativeTree(RegTree* out, std::string* error) {
  std::vector<plat::NativeRegistryRecord> records;
  std::string why;
  if (plat::ReadNativeRegistry(kNativeKeyPath, &records, &why) != plat::kNativeRegistryOk) {
    *error = std::string(kNativeStoreName) + ": cannot be read: " + why;
    return -1;
  }
  std::string keyPath = std::string(kLocalMachine) + "\\" + kNativeKeyPath;
  if (RegTreeFromRecords(records, keyPath, out, &why) != 0) {
    *error = std::string(kNativeStoreName) + ": " + why;
    return -1;
  }
  return 0;
}

}  // namespace

bool IsNativeStore(const char* path) {
  return path != nullptr && std::strcmp(path, kNativeStoreName) == 0 && plat::HasNativeRegistry();
}

int RegistryReadTree(const char* path, RegTree* out, std::string* error) {
  if (IsNativeStore(path)) return ReadNativeTree(out, error);
  std::string bytes;
  std::string cause;
  std::string name = path == nullptr ? std::string() : std::string(path);
  if (path == nullptr || !ReadFileBytes(path, &bytes, &cause)) {
    *error = name + ": cannot be read";
    if (!cause.empty()) *error += ": " + cause;
    return -1;
  }
  std::string why;
  if (ParseRegFile(bytes.data(), bytes.size(), out, &why) != 0) {
    *error = name + ": " + why;
    return -1;
  }
  return 0;
}

int RegistryLoad(const char* path, std::string* error) {
  gStore.reset();
  std::string name = path == nullptr ? std::string() : std::string(path);
  gRecord = FailureRecord{name, {}, {}};
  if (IsNativeStore(path)) {
    auto tree = std::make_unique<RegTree>();
    if (ReadNativeTree(tree.get(), error) != 0) {
      gRecord.first = *error;
      return -1;
    }
    error->clear();
    gStore = std::move(tree);
    return 0;
  }
  std::string bytes;
  std::string cause;
  if (path == nullptr || !ReadFileBytes(path, &bytes, &cause)) {
    *error = name + ": cannot be read";
    if (!cause.empty()) *error += ": " + cause;
    gRecord.first = *error;
    return -1;
  }
  return RegistryLoadText(name.c_str(), bytes, error);
}

int RegistryLoadText(const char* name, const std::string& text, std::string* error) {
  gStore.reset();
  gRecord = FailureRecord{name, {}, {}};
  auto tree = std::make_unique<RegTree>();
  std::string why;
  if (ParseRegFile(text.data(), text.size(), tree.get(), &why) != 0) {
    *error = std::string(name) + ": " + why;
    gRecord.first = *error;
    return -1;
  }
  error->clear();
  gStore = std::move(tree);
  return 0;
}

void RegistryUnload() {
  gStore.reset();
}

std::string RegistryFailureReason() {
  if (!gRecord.first.empty()) return gRecord.first;
  return gRecord.lastRead;
}

void RegistryRefuseLastRead(const std::string& why) {
  if (gRecord.first.empty() && !gRecord.lastRead.empty())
    gRecord.first = gRecord.lastRead + ": " + why;
}

int OpenRegKey(const RegKey* parent, const char* path, RegKey* out) {
  *out = RegKey();
  const RegNode* base = nullptr;
  std::string basePath;
  if (parent != nullptr) {
    base = parent->node();
    basePath = parent->path();
  } else if (gStore) {
    base = RegTreeFind(gStore->root, kLocalMachine);
    basePath = kLocalMachine;
  }
  std::string fullPath = ChildPath(basePath.empty() ? kLocalMachine : basePath, path);
  const RegNode* node = nullptr;
  if (base != nullptr)
    node = RegTreeFind(*base, path == nullptr ? std::string() : std::string(path));
  if (node == nullptr) {
    NoteFailure(0, "key " + KeyText(fullPath) + " is missing");
    return kRegNotFound;
  }
  *out = RegKey(node, std::move(fullPath));
  return kRegOk;
}

int RegQueryText(const RegKey& key, const char* name, char* buffer, size_t size) {
  if (!key.valid()) return kRegNotFound;
  std::string valueName = name == nullptr ? std::string() : std::string(name);
  if (valueName == "@") valueName.clear();
  const RegValue* value = RegTreeValue(*key.node(), valueName);
  if (value == nullptr) {
    NoteFailure(key.node()->line,
                KeyText(key.path()) + " has no value \"" + olb::Printable(valueName) + "\"");
    return kRegNotFound;
  }
  std::string named = KeyText(key.path()) + " " + ValueText(valueName, *value);
  if (!value->isText) {
    NoteFailure(value->line, named + " is not a text value");
    return kRegNotText;
  }
  int result = CopyOut(value->data, buffer, size);
  if (result == kRegMoreData) {
    NoteFailure(value->line, named + " is longer than " + std::to_string(size == 0 ? 0 : size - 1) +
                                 " characters");
    return result;
  }
  gRecord.lastRead = gRecord.file + ": " + AtLine(value->line) + named + kNotAccepted;
  return result;
}

bool RegHasValue(const RegKey& key, const char* name) {
  if (!key.valid()) return false;
  std::string valueName = name == nullptr ? std::string() : std::string(name);
  if (valueName == "@") valueName.clear();
  return RegTreeValue(*key.node(), valueName) != nullptr;
}

int EnumRegKey(const RegKey& key, int index, char* buffer, size_t size) {
  if (!key.valid()) return kRegNotFound;
  const auto& children = key.node()->children;
  if (index < 0 || static_cast<size_t>(index) >= children.size()) {
    NoteFailure(key.node()->line, KeyText(key.path()) + " has " + std::to_string(children.size()) +
                                      " subkeys, fewer than its count says");
    return kRegNotFound;
  }
  const RegNode& child = *children[static_cast<size_t>(index)];
  int result = CopyOut(child.name, buffer, size);
  if (result == kRegMoreData)
    NoteFailure(child.line, "key name " + KeyText(ChildPath(key.path(), child.name.c_str())) +
                                " is longer than " + std::to_string(size == 0 ? 0 : size - 1) +
                                " characters");
  return result;
}

int CloseRegKey(RegKey* key) {
  if (key == nullptr || !key->valid()) return -1;
  *key = RegKey();
  return 0;
}

}  // namespace olb
