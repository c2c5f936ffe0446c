// The Windows registry read into plain records (a key below HKEY_LOCAL_MACHINE and everything
// below it, depth first), and a key made to hold what such records describe.
#include "platform/native_registry.h"

#include "platform/win32/windows_api.h"

#include <set>
#include <string_view>

#include "platform/syserror.h"

namespace plat {
namespace {

// Key names have at most 255 characters; deeper or larger stores than these are not a
// configuration.
constexpr DWORD kKeyNameBuffer = 256;
// The key being read has depth 0, so a key 32 levels below it is still read and one at level 33
// fails the whole read.
constexpr int kMaxDepth = 32;
// Counts key records and value records together. Reaching it is an error, never a silently
// shortened result.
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
  // For the registry calls that return a handle through a pointer. Use it once per object: a
  // second open would overwrite a handle that is still held, and the first would never be closed.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// An empty parent adds no separator, so a child of the key being read is "Net" and its own child
// "Net\Ports".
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
  // With no zero in the data, find gives npos and substr keeps all `size` bytes, so text stored
  // without a terminator survives whole. The bytes "ab\0c" give "ab".
  size_t end = view.find('\0');
  return std::string(view.substr(0, end));
}

// What every level of the recursion shares. Both pointers belong to the caller; records are
// appended in visiting order, and the level that fails writes the error before everything unwinds.
struct Walk {
  std::vector<NativeRegistryRecord>* out;
  std::string* error;
};

// Appends one record per value of an open key. The two buffers are sized once from the key's own
// maxima, so a value that outgrows them during the read ends in the error return.
bool ReadValues(HKEY key, const std::string& keyPath, DWORD valueCount, DWORD maxNameLength,
                DWORD maxDataLength, Walk& walk) {
  // The reported maximum leaves out the terminating zero, which the call also writes.
  std::string name(static_cast<size_t>(maxNameLength) + 1, '\0');
  std::vector<BYTE> data(static_cast<size_t>(maxDataLength) + 1);
  for (DWORD index = 0; index < valueCount; ++index) {
    // Both lengths go in as capacity and come back as actual size, so they must be reset for each
    // value or the next one would be offered too little room.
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
    // Expandable text is taken as stored, with its variable references left unexpanded.
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      record.kind = NativeRecordKind::kText;
      record.text = TextOf(data.data(), dataLength);
    } else if (type == REG_DWORD && dataLength == sizeof(DWORD)) {
      record.kind = NativeRecordKind::kNumber;
      // The least significant byte comes first: 78 56 34 12 becomes 0x12345678. A REG_DWORD of any
      // other size falls through to kOther.
      record.number = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                      static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    } else {
      // Only the type code is kept, not the data, so Apply has nothing to write for such a record.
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
  // The key's record goes in before those of its values and subkeys. WriteNativeRegistry walks the
  // list backwards and relies on this order to meet children before parents.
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
    // Scoped to one pass of the loop: the handle stays open while its subtree is read, so at most
    // one child per level is open at a time.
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

// Key and value names compare without regard to letter case, as the registry compares them.
std::string Folded(std::string_view text) {
  // Folds only A to Z; other bytes pass unchanged.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ValueId(const NativeRegistryRecord& record) {
  // The separator keeps path and name apart: without it, path "ab" with value "c" would equal path
  // "a" with value "bc".
  return Folded(record.keyPath) + '\n' + Folded(record.valueName);
}

// Creates (or opens) the key of `record` and sets its value, when it has one to set.
bool Apply(const std::string& root, const NativeRegistryRecord& record, std::string* error) {
  std::string full = Joined(root, record.keyPath);
  KeyHandle key;
  // Missing parent keys are created by the same call, so records need not list parents first.
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_READ | KEY_WRITE, nullptr, key.out(), nullptr);
  if (rc != ERROR_SUCCESS) {
    *error = "[HKEY_LOCAL_MACHINE\\" + full + "] cannot be created: " + ErrorText(int(rc));
    SetLastSystemError(int(rc));
    return false;
  }
  // Key and kOther records match neither branch; rc then still holds the success of the create
  // call.
  if (record.kind == NativeRecordKind::kText) {
    rc = RegSetValueExA(key.get(), record.valueName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(record.text.c_str()),
                        static_cast<DWORD>(record.text.size() + 1));
  } else if (record.kind == NativeRecordKind::kNumber) {
    DWORD number = record.number;
    rc = RegSetValueExA(key.get(), record.valueName.c_str(), 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&number), sizeof number);
  }
  if (rc != ERROR_SUCCESS) {
    *error = "[HKEY_LOCAL_MACHINE\\" + full + "] \"" + record.valueName +
             "\" cannot be written: " + ErrorText(int(rc));
    SetLastSystemError(int(rc));
    return false;
  }
  return true;
}

}  // namespace

bool HasNativeRegistry() { return true; }

bool NativeRegistryHasKey(const char* path) {
  KeyHandle key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path == nullptr ? "" : path, 0, KEY_QUERY_VALUE,
                          key.out());
  // Only the two not-found codes mean absent. A key that exists but refuses access counts as
  // present.
  return rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND;
}

// Every failure returns kNativeRegistryMissing with `error` filled and `out` empty, so a caller
// never sees a partial tree.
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

// Writes all records first, then deletes the rest, stopping at the first failure with earlier
// changes left in place. An empty `records` empties an existing key.
int WriteNativeRegistry(const char* path, const std::vector<NativeRegistryRecord>& records,
                        std::string* error) {
  error->clear();
  std::string root = path == nullptr ? std::string() : std::string(path);
  // The empty path stands for the root itself, which is therefore never deleted.
  std::set<std::string> keys = {std::string()};
  std::set<std::string> values;
  for (const NativeRegistryRecord& record : records) {
    // A key keeps its parents.
    std::string folded = Folded(record.keyPath);
    // For "net\ports\tcp" this adds "net" and "net\ports"; the full path follows below.
    for (size_t at = folded.find('\\'); at != std::string::npos; at = folded.find('\\', at + 1))
      keys.insert(folded.substr(0, at));
    keys.insert(folded);
    // kOther values count as named too, so they are left as they are.
    if (record.kind != NativeRecordKind::kKey) values.insert(ValueId(record));
  }
  for (const NativeRegistryRecord& record : records)
    if (!Apply(root, record, error)) return kNativeRegistryMissing;

  // What no record names goes: values first, then keys, the deepest first.
  std::vector<NativeRegistryRecord> existing;
  if (ReadNativeRegistry(path, &existing, error) != kNativeRegistryOk) return kNativeRegistryMissing;
  for (const NativeRegistryRecord& record : existing) {
    if (record.kind == NativeRecordKind::kKey || values.count(ValueId(record)) != 0) continue;
    KeyHandle key;
    std::string full = Joined(root, record.keyPath);
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_SET_VALUE, key.out());
    if (rc == ERROR_SUCCESS) rc = RegDeleteValueA(key.get(), record.valueName.c_str());
    // A value or key that has already gone is the wanted result, not an error.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      *error = "[HKEY_LOCAL_MACHINE\\" + full + "] \"" + record.valueName +
               "\" cannot be deleted: " + ErrorText(int(rc));
      SetLastSystemError(int(rc));
      return kNativeRegistryMissing;
    }
  }
  // RegDeleteKeyA refuses a key that still has subkeys. Records "", "a", "a\b" are visited as
  // "a\b", "a", "", so each child goes before its parent.
  for (auto it = existing.rbegin(); it != existing.rend(); ++it) {
    if (it->kind != NativeRecordKind::kKey || keys.count(Folded(it->keyPath)) != 0) continue;
    std::string full = Joined(root, it->keyPath);
    LONG rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, full.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      *error = "[HKEY_LOCAL_MACHINE\\" + full + "] cannot be deleted: " + ErrorText(int(rc));
      SetLastSystemError(int(rc));
      return kNativeRegistryMissing;
    }
  }
  return kNativeRegistryOk;
}

}  // namespace plat
