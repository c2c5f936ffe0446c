// The system registry's records turned into the configuration's tree, and back.
#include "config/native_store.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace olb {
namespace {

constexpr int kRegBinaryType = 3;  // written "hex:" in a file; other types "hex(N):"
// The longest text built here, "hex(ffffffff):" or "dword:" with eight digits, is 14 characters,
// so 16 bytes hold it with its zero.
constexpr size_t kTypeTextSize = 16;

// How the value would stand after "=" in a file, without its bytes: what a refusal shows.
std::string OtherTypeText(uint32_t typeCode) {
  if (typeCode == kRegBinaryType) return "hex:";
  char text[kTypeTextSize];
  std::snprintf(text, sizeof text, "hex(%x):", static_cast<unsigned>(typeCode));
  return text;
}

std::string DwordText(uint32_t number) {
  char text[kTypeTextSize];
  std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(number));
  return text;
}

// Fills both faces of a value: `data` is the text the loaders read and `raw` the spelling a file
// would have. The number 8080 gets data "8080" and raw "dword:00001f90"; RecordOf later tells a
// number from plain text by that raw prefix alone, so the two must stay in step.
RegValue ValueOf(const plat::NativeRegistryRecord& record) {
  RegValue value;
  value.name = record.valueName;
  switch (record.kind) {
    case plat::NativeRecordKind::kNumber:
      value.data = std::to_string(record.number);
      value.raw = DwordText(record.number);
      break;
    case plat::NativeRecordKind::kOther:
      // `data` stays unset, and `raw` names the type without bytes, so HasBytes is false for a
      // value that came from the registry and it can pass through NativeRecordsFromTree again.
      value.isText = false;
      value.raw = OtherTypeText(record.typeCode);
      break;
    default:
      value.data = record.text;
      break;
  }
  return value;
}

constexpr const char* kDwordPrefix = "dword:";
constexpr int kHexBase = 16;

// The inverse of ValueOf. `isText` is tested first, so a value of another type gives a record with
// just its kind, without type code or bytes.
plat::NativeRegistryRecord RecordOf(const std::string& keyPath, const RegValue& value) {
  plat::NativeRegistryRecord record;
  record.keyPath = keyPath;
  record.valueName = value.name;
  std::string_view raw(value.raw);
  std::string_view dword(kDwordPrefix);
  if (!value.isText) {
    record.kind = plat::NativeRecordKind::kOther;
  } else if (raw.size() > dword.size() && EqualsNoCase(raw.substr(0, dword.size()), dword)) {
    record.kind = plat::NativeRecordKind::kNumber;
    // The number is taken from the hexadecimal digits in `raw`, not from the decimal `data`:
    // "dword:00001f90" gives 8080.
    record.number = static_cast<uint32_t>(
        std::strtoul(value.raw.c_str() + dword.size(), nullptr, kHexBase));
  } else {
    record.kind = plat::NativeRecordKind::kText;
    record.text = value.data;
  }
  return record;
}

void AddRecords(const RegNode& key, const std::string& keyPath,
                std::vector<plat::NativeRegistryRecord>* out) {
  // Each key gets a record of its own ahead of its values and subkeys, so a key without values is
  // not lost.
  plat::NativeRegistryRecord self;
  self.keyPath = keyPath;
  out->push_back(std::move(self));
  for (const RegValue& value : key.values) out->push_back(RecordOf(keyPath, value));
  // The top key has the empty path, so its children start with their bare name instead of a
  // leading backslash.
  for (const auto& child : key.children)
    AddRecords(*child, keyPath.empty() ? child->name : keyPath + "\\" + child->name, out);
}

// True when a value of another type carries bytes after its "hex...:" (any hex digit).
bool HasBytes(const RegValue& value) {
  // The search starts after the colon because the type itself contains hex digits: "hex(7):" has
  // no bytes, "hex(7):61,00" has.
  size_t colon = value.raw.find(':');
  if (colon == std::string::npos) return false;
  for (size_t i = colon + 1; i < value.raw.size(); ++i)
    if (std::isxdigit(static_cast<unsigned char>(value.raw[i])) != 0) return true;
  return false;
}

// The first value of another type with bytes at or below `key`, or null.
const RegValue* FindValueWithBytes(const RegNode& key, const std::string& path,
                                   std::string* where) {
  // A key's own values are looked at before its subkeys, depth first; `where` is set only when a
  // value is found.
  for (const RegValue& value : key.values) {
    if (!value.isText && HasBytes(value)) {
      *where = path;
      return &value;
    }
  }
  for (const auto& child : key.children)
    if (const RegValue* found = FindValueWithBytes(*child, path + "\\" + child->name, where))
      return found;
  return nullptr;
}

std::string ValueShown(const RegValue& value) {
  return value.name.empty() ? std::string("@") : "\"" + value.name + "\"";
}

}  // namespace

std::vector<plat::NativeRegistryRecord> RecordsFromRegTree(const RegNode& key) {
  std::vector<plat::NativeRegistryRecord> out;
  AddRecords(key, std::string(), &out);
  return out;
}

int NativeRecordsFromTree(const RegTree& tree, const std::string& keyPath,
                          std::vector<plat::NativeRegistryRecord>* out, std::string* error) {
  out->clear();
  error->clear();
  const std::string outside = " lies outside [" + keyPath +
                              "], the only key written into the system's registry";
  // Each key on the way down holds nothing but the next one.
  const RegNode* node = &tree.root;
  std::string path;
  size_t start = 0;
  // With `<=` the last part is handled too: for "A\B" the passes start at 0 and 2, and the next
  // start, 4, ends the loop.
  while (start <= keyPath.size()) {
    size_t end = keyPath.find('\\', start);
    if (end == std::string::npos) end = keyPath.size();
    std::string part = keyPath.substr(start, end - start);
    // This tests the keys above the target only; the target's own values are what gets written.
    if (!node->values.empty()) {
      *error = "[" + path + "] " + ValueShown(node->values.front()) + outside;
      return -1;
    }
    const RegNode* next = nullptr;
    // The loop goes on after a match, so that a sibling on either side of the wanted key is
    // refused.
    for (const auto& child : node->children) {
      if (EqualsNoCase(child->name, part)) {
        next = child.get();
      } else {
        *error = "[" + (path.empty() ? child->name : path + "\\" + child->name) + "]" + outside;
        return -1;
      }
    }
    path = path.empty() ? part : path + "\\" + part;
    if (next == nullptr) {
      *error = "the configuration has no [" + keyPath + "]";
      return -1;
    }
    node = next;
    start = end + 1;
  }
  // The whole subtree is checked before any record is made, so a refusal leaves `out` empty.
  std::string where;
  if (const RegValue* value = FindValueWithBytes(*node, keyPath, &where)) {
    *error = "[" + where + "] " + ValueShown(*value) +
             ": only text and dword values are written into the system's registry (a value "
             "of another type is kept as it stands there, written without its bytes as "
             "hex: or hex(N):)";
    return -1;
  }
  *out = RecordsFromRegTree(*node);
  return 0;
}

int RegTreeFromRecords(const std::vector<plat::NativeRegistryRecord>& records,
                       const std::string& keyPath, RegTree* out, std::string* error) {
  // Whatever the tree held is dropped first. A refusal further down leaves the tree partly filled,
  // so the result is usable only after 0.
  out->root = RegNode();
  error->clear();
  RegNode* base = RegTreeCreate(out->root, keyPath);
  if (base == nullptr) {
    *error = "empty key name in [" + keyPath + "]";
    return -1;
  }
  for (const plat::NativeRegistryRecord& record : records) {
    RegNode* key = RegTreeCreate(*base, record.keyPath);
    if (key == nullptr) {
      *error = "empty key name in [" + keyPath + "\\" + record.keyPath + "]";
      return -1;
    }
    // RegTreeCreate has already made the key, which is all that such a record asks for.
    if (record.kind == plat::NativeRecordKind::kKey) continue;
    RegValue value = ValueOf(record);
    // One value per name, as in the registry itself: a repeated name keeps the last.
    (void)RegTreeDeleteValue(*key, value.name);
    // The new value goes to the end, so a repeated name also takes the later position.
    key->values.push_back(std::move(value));
  }
  return 0;
}

}  // namespace olb
