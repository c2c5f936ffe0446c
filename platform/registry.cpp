// The configuration store: one REGEDIT4 file loaded into memory, read through calls with
// the registry's semantics. Portable code: the file is read with the standard library.
#include "platform/registry.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/regfile.h"

namespace plat {
namespace {

constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

// Written only by RegistryLoad and RegistryUnload on the main thread while nothing reads it.
std::unique_ptr<RegTree> gStore;

bool ReadFileBytes(const char* path, std::string* out) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;  // opens, but reads nothing
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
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

}  // namespace

int RegistryLoad(const char* path, std::string* error) {
  gStore.reset();
  std::string name = path == nullptr ? std::string() : std::string(path);
  std::string bytes;
  if (path == nullptr || !ReadFileBytes(path, &bytes)) {
    *error = name + ": cannot be read";
    return -1;
  }
  auto tree = std::make_unique<RegTree>();
  std::string why;
  if (ParseRegFile(bytes.data(), bytes.size(), tree.get(), &why) != 0) {
    *error = name + ": " + why;
    return -1;
  }
  error->clear();
  gStore = std::move(tree);
  return 0;
}

void RegistryUnload() {
  gStore.reset();
}

int RegOpenKey(const RegKey* parent, const char* path, RegKey* out) {
  *out = RegKey();
  const RegNode* base = nullptr;
  if (parent != nullptr) {
    base = parent->node();
  } else if (gStore) {
    base = RegTreeFind(gStore->root, kLocalMachine);
  }
  if (base == nullptr) return kRegNotFound;
  const RegNode* node = RegTreeFind(*base, path == nullptr ? std::string() : std::string(path));
  if (node == nullptr) return kRegNotFound;
  *out = RegKey(node);
  return kRegOk;
}

int RegQueryText(const RegKey& key, const char* name, char* buffer, size_t size) {
  if (!key.valid()) return kRegNotFound;
  std::string valueName = name == nullptr ? std::string() : std::string(name);
  if (valueName == "@") valueName.clear();
  const RegValue* value = RegTreeValue(*key.node(), valueName);
  if (value == nullptr) return kRegNotFound;
  if (!value->isText) return kRegNotText;
  return CopyOut(value->data, buffer, size);
}

int RegEnumKey(const RegKey& key, int index, char* buffer, size_t size) {
  if (!key.valid()) return kRegNotFound;
  const auto& children = key.node()->children;
  if (index < 0 || static_cast<size_t>(index) >= children.size()) return kRegNotFound;
  return CopyOut(children[static_cast<size_t>(index)]->name, buffer, size);
}

int RegCloseKey(RegKey* key) {
  if (key == nullptr || !key->valid()) return -1;
  *key = RegKey();
  return 0;
}

}  // namespace plat
