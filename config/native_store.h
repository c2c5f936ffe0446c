// The configuration read from the system's own registry: the records of the platform's walk
// turned into the same tree a REGEDIT4 file gives, so the loaders read either the same way.
#pragma once

#include <string>
#include <vector>

#include "config/regfile.h"
#include "platform/native_registry.h"

namespace olb {

// Builds `out` from the records of the key at `keyPath` (from the tree's root, for example
// "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek"). A number reads as its decimal text, as a
// dword of a file does; a value of another type cannot be read as text. 0, or -1 with `error`
// saying which record was refused (an empty part in its key path).
[[nodiscard]] int RegTreeFromRecords(const std::vector<plat::NativeRegistryRecord>& records,
                                     const std::string& keyPath, RegTree* out, std::string* error);

// The records that make the system's registry hold `key` and all below it (the inverse of
// RegTreeFromRecords): a value that came from a dword is a number again, and a value that
// cannot be read as text is kept as the registry holds it.
std::vector<plat::NativeRegistryRecord> RecordsFromRegTree(const RegNode& key);

// The records of the key at `keyPath` of a whole tree, such as a REGEDIT4 text gives, for
// writing into the system's registry, which holds that key only. 0, or -1 with `error` when
// the tree lacks the key, or holds a key or value outside it (writing would lose it), or a
// value of another type with bytes of its own: only text and dword values are written, and
// a value of another type is kept as the registry holds it, which the bytes-free form that
// reading the registry gives ("hex:", "hex(7):") stands for.
[[nodiscard]] int NativeRecordsFromTree(const RegTree& tree, const std::string& keyPath,
                                        std::vector<plat::NativeRegistryRecord>* out,
                                        std::string* error);

}  // namespace olb
