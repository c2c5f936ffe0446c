// The system registry's records turned into the configuration's tree, and back.
#include "config/native_store.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"

namespace olb {
namespace {

constexpr int kRegBinaryType = 3;  // written "hex:" in a file; other types "hex(N):"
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

RegValue ValueOf(const plat::NativeRegistryRecord& record) {
  RegValue value;
  value.name = record.valueName;
  switch (record.kind) {
    case plat::NativeRecordKind::kNumber:
      value.data = std::to_string(record.number);
      value.raw = DwordText(record.number);
      break;
    case plat::NativeRecordKind::kOther:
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
  plat::NativeRegistryRecord self;
  self.keyPath = keyPath;
  out->push_back(std::move(self));
  for (const RegValue& value : key.values) out->push_back(RecordOf(keyPath, value));
  for (const auto& child : key.children)
    AddRecords(*child, keyPath.empty() ? child->name : keyPath + "\\" + child->name, out);
}

}  // namespace

std::vector<plat::NativeRegistryRecord> RecordsFromRegTree(const RegNode& key) {
  std::vector<plat::NativeRegistryRecord> out;
  AddRecords(key, std::string(), &out);
  return out;
}

int RegTreeFromRecords(const std::vector<plat::NativeRegistryRecord>& records,
                       const std::string& keyPath, RegTree* out, std::string* error) {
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
    if (record.kind == plat::NativeRecordKind::kKey) continue;
    RegValue value = ValueOf(record);
    // One value per name, as in the registry itself: a repeated name keeps the last.
    (void)RegTreeDeleteValue(*key, value.name);
    key->values.push_back(std::move(value));
  }
  return 0;
}

}  // namespace olb
