// The Windows registry read into plain records: a key below HKEY_LOCAL_MACHINE and everything
// below it, depth first.
#include "platform/native_registry.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string_view>

#include "platform/syserror.h"

namespace plat {
namespace {

// Key names have at most 255 characters; deeper or larger stores than these are not a
// configuration.
constexpr DWORD kKeyNameBuffer = 256;
constexpr int kMaxDepth = 32;
constexpr size_t kMaxRecords = 100000;

// An open key, closed when it goes out of scope.
class KeyHandle {
 public:
  KeyHandle() = default;
  ~KeyHandle() {
    if (key_ != nullptr) (void)RegCloseKey(key_);
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::string Joined(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out = parent;
  out.push_back('\\');
  out.append(name);
  return out;
}

// Text as the registry stores it: up to the first zero, which a well-formed value ends with.
std::string TextOf(const BYTE* data, DWORD size) {
  std::string_view view(reinterpret_cast<const char*>(data), size);
  size_t end = view.find('\0');
  return std::string(view.substr(0, end));
}

struct Walk {
  std::vector<NativeRegistryRecord>* out;
  std::string* error;
};

bool ReadValues(HKEY key, const std::string& keyPath, DWORD valueCount, DWORD maxNameLength,
                DWORD maxDataLength, Walk& walk) {
  std::string name(static_cast<size_t>(maxNameLength) + 1, '\0');
  std::vector<BYTE> data(static_cast<size_t>(maxDataLength) + 1);
  for (DWORD index = 0; index < valueCount; ++index) {
    DWORD nameLength = static_cast<DWORD>(name.size());
    DWORD dataLength = static_cast<DWORD>(data.size());
    DWORD type = 0;
    LONG rc = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, data.data(),
                            &dataLength);
    if (rc == ERROR_NO_MORE_ITEMS) break;  // a value removed while it was read
    if (rc != ERROR_SUCCESS) {
      *walk.error = "[" + keyPath + "]: the values cannot be read: " + ErrorText(int(rc));
      return false;
    }
    if (walk.out->size() >= kMaxRecords) {
      *walk.error = "the registry key holds too many values";
      return false;
    }
    NativeRegistryRecord record;
    record.keyPath = keyPath;
    record.valueName.assign(name.data(), nameLength);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      record.kind = NativeRecordKind::kText;
      record.text = TextOf(data.data(), dataLength);
    } else if (type == REG_DWORD && dataLength == sizeof(DWORD)) {
      record.kind = NativeRecordKind::kNumber;
      record.number = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                      static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    } else {
      record.kind = NativeRecordKind::kOther;
      record.typeCode = type;
    }
    walk.out->push_back(std::move(record));
  }
  return true;
}

// The key's own record, its values, then each subkey in turn.
bool ReadKey(HKEY key, const std::string& keyPath, int depth, Walk& walk) {
  if (depth > kMaxDepth || walk.out->size() >= kMaxRecords) {
    *walk.error = "[" + keyPath + "]: the registry key is nested too deep or holds too much";
    return false;
  }
  NativeRegistryRecord self;
  self.keyPath = keyPath;
  walk.out->push_back(std::move(self));

  DWORD subkeyCount = 0;
  DWORD valueCount = 0;
  DWORD maxNameLength = 0;
  DWORD maxDataLength = 0;
  LONG rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeyCount, nullptr, nullptr,
                             &valueCount, &maxNameLength, &maxDataLength, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) {
    *walk.error = "[" + keyPath + "]: cannot be read: " + ErrorText(int(rc));
    return false;
  }
  if (!ReadValues(key, keyPath, valueCount, maxNameLength, maxDataLength, walk)) return false;

  for (DWORD index = 0; index < subkeyCount; ++index) {
    char name[kKeyNameBuffer];
    DWORD nameLength = kKeyNameBuffer;
    rc = RegEnumKeyExA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;  // a key removed while it was read
    if (rc != ERROR_SUCCESS) {
      *walk.error = "[" + keyPath + "]: the subkeys cannot be read: " + ErrorText(int(rc));
      return false;
    }
    std::string childPath = Joined(keyPath, std::string_view(name, nameLength));
    KeyHandle child;
    rc = RegOpenKeyExA(key, name, 0, KEY_READ, child.out());
    if (rc != ERROR_SUCCESS) {
      *walk.error = "[" + childPath + "]: cannot be opened: " + ErrorText(int(rc));
      return false;
    }
    if (!ReadKey(child.get(), childPath, depth + 1, walk)) return false;
  }
  return true;
}

}  // namespace

bool HasNativeRegistry() { return true; }

int ReadNativeRegistry(const char* path, std::vector<NativeRegistryRecord>* out,
                       std::string* error) {
  out->clear();
  error->clear();
  std::string keyPath = path == nullptr ? std::string() : std::string(path);
  KeyHandle key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, key.out());
  if (rc != ERROR_SUCCESS) {
    *error = "[HKEY_LOCAL_MACHINE\\" + keyPath + "] cannot be opened: " + ErrorText(int(rc));
    SetLastSystemError(int(rc));
    return kNativeRegistryMissing;
  }
  Walk walk{out, error};
  // Records below are relative to the key read: its own record has the empty path.
  if (!ReadKey(key.get(), std::string(), 0, walk)) {
    error->insert(0, "HKEY_LOCAL_MACHINE\\" + keyPath + " ");
    out->clear();
    return kNativeRegistryMissing;
  }
  return kNativeRegistryOk;
}

}  // namespace plat
