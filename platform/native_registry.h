// The operating system's own registry, where it has one: a key and all below it read into
// plain records, for the configuration floor to build its tree from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

enum class NativeRecordKind {
  kKey,     // a key (also one without values): only keyPath is set
  kText,    // a text value (REG_SZ, REG_EXPAND_SZ unexpanded): `text`
  kNumber,  // a 32-bit number (REG_DWORD): `number`
  kOther,   // any other type, which cannot be read as text: `typeCode`
};

struct NativeRegistryRecord {
  std::string keyPath;    // below the key that was read, backslash-separated; "" for that key
  NativeRecordKind kind = NativeRecordKind::kKey;
  std::string valueName;  // "" for the key's default value
  std::string text;
  uint32_t number = 0;
  uint32_t typeCode = 0;  // the system's value type, for kOther
};

// Results of ReadNativeRegistry.
enum NativeRegistryResult : int {
  kNativeRegistryOk = 0,
  kNativeRegistryMissing = -1,  // the key cannot be opened (the reason is in `error`)
  kNativeRegistryNone = -2,     // this system has no registry of its own
};

// True when this system has a registry of its own (the configuration then lives there unless
// a file is named).
bool HasNativeRegistry();

// True when key `path` (below HKEY_LOCAL_MACHINE) exists, also when it cannot be opened
// for reading. False where the system has no registry of its own.
bool NativeRegistryHasKey(const char* path);

// Reads key `path` (backslash-separated, below HKEY_LOCAL_MACHINE) and everything below it:
// each key is a kKey record followed by its values, then its subkeys, depth first.
[[nodiscard]] int ReadNativeRegistry(const char* path, std::vector<NativeRegistryRecord>* out,
                                     std::string* error);

// Makes key `path` (below HKEY_LOCAL_MACHINE) hold exactly what `records` describe, in the
// form ReadNativeRegistry gives: keys and values that are missing are created, text and
// number values are set, and keys and values that no record names are deleted. A kOther
// record keeps the value of that name as it stands. 0, or one of the results above.
[[nodiscard]] int WriteNativeRegistry(const char* path,
                                      const std::vector<NativeRegistryRecord>& records,
                                      std::string* error);

}  // namespace plat
