// The REGEDIT4 file format: a parser over bytes into a tree of keys, and the writer that
// turns the tree back into a file. Used by the registry store and by olbcfg.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace olb {

struct RegValue {
  std::string name;   // "" for the default value (@)
  std::string data;   // the text, or the decimal text of a dword
  bool isText = true; // false for value types that cannot be read as text (hex:...)
  std::string raw;    // the value as it stood after "=", for types kept verbatim
  int line = 0;       // the file line it was read from; 0 when made in memory
};

struct RegNode {
  std::string name;                              // this key's own name
  std::vector<RegValue> values;                  // in file order
  std::vector<std::unique_ptr<RegNode>> children;  // in case-insensitive name order
  int line = 0;  // the file line of its first [key] line; 0 when only implied or made in memory
};

// The whole file: `root` is the unnamed parent of the hives (HKEY_LOCAL_MACHINE, ...).
struct RegTree {
  RegNode root;
};

// Parses a REGEDIT4 (or version 5.00) file. Returns 0, or -1 with `error` holding
// "line N: why". Never crashes on any input.
[[nodiscard]] int ParseRegFile(const char* data, size_t length, RegTree* out, std::string* error);

// Writes the tree as a REGEDIT4 file (CR LF line ends, keys in tree order).
std::string FormatRegFile(const RegTree& tree);

// Tree editing, names compared without regard to case. `path` is backslash-separated
// from the root, for example "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek".
const RegNode* RegTreeFind(const RegNode& from, const std::string& path);
RegNode* RegTreeFind(RegNode& from, const std::string& path);
RegNode* RegTreeCreate(RegNode& from, const std::string& path);  // with its parents
bool RegTreeDelete(RegNode& from, const std::string& path);      // with its subkeys
void RegTreeSetText(RegNode& key, const std::string& name, const std::string& text);
const RegValue* RegTreeValue(const RegNode& key, const std::string& name);
bool RegTreeDeleteValue(RegNode& key, const std::string& name);

}  // namespace olb
