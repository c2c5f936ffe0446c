// The configuration store: a registry kept as a REGEDIT4 text file, read with the
// semantics of the Windows registry calls (case-insensitive names, sorted subkeys,
// reads that fail when the value does not fit the caller's buffer).
#pragma once

#include <cstddef>
#include <string>

namespace olb {

// Results of the registry reads.
enum RegResult : int {
  kRegOk = 0,
  kRegNotFound = -1,  // no such key or value, or the store is not loaded
  kRegMoreData = -2,  // the text does not fit the buffer with its terminating zero
  kRegNotText = -3,   // the value exists but has a type that cannot be read as text
};

struct RegNode;  // one key of the loaded store (config/regfile.h)
struct RegTree;

// An open key. Move-only; closing releases nothing of the store itself. It remembers its
// path, so that a refused read can be explained.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& other) noexcept : node_(other.node_), path_(std::move(other.path_)) {
    other.node_ = nullptr;
  }
  RegKey& operator=(RegKey&& other) noexcept {
    node_ = other.node_;
    path_ = std::move(other.path_);
    other.node_ = nullptr;
    return *this;
  }
  [[nodiscard]] bool valid() const { return node_ != nullptr; }
  const RegNode* node() const { return node_; }
  const std::string& path() const { return path_; }
  RegKey(const RegNode* node, std::string path) : node_(node), path_(std::move(path)) {}

 private:
  const RegNode* node_ = nullptr;
  std::string path_;
};

// The name that stands for the system's own registry, key SOFTWARE\DODEZAR\Olbrek of
// HKEY_LOCAL_MACHINE, where the loads below take a file name: on a system that has one, the
// default store. Elsewhere it is an ordinary file name.
constexpr const char* kNativeStoreName = "(registry)";
// True when `path` names the system's own registry on this system.
bool IsNativeStore(const char* path);

// Reads the store from a REGEDIT4 file (or the system's registry for kNativeStoreName),
// replacing what was loaded before. On failure the store is empty (every open fails), -1 is
// returned and `error` names the file and line.
[[nodiscard]] int RegistryLoad(const char* path, std::string* error);
// The same from a file's text already in memory (a configuration built by the program
// itself); `name` stands for the file in the reasons of a refusal.
[[nodiscard]] int RegistryLoadText(const char* name, const std::string& text, std::string* error);
void RegistryUnload();
// Reads the file (or the system's registry) named by `path` into `out`, without loading it.
// 0, or -1 with `error` saying why.
[[nodiscard]] int RegistryReadTree(const char* path, RegTree* out, std::string* error);

// Why the loaded configuration was refused, for the reader of standard error: the file that
// could not be read or parsed, else the first open, read or enumeration that failed since
// the load, else the last value read (which its reader then refused). Names the file, the
// line, the key, the value and the limit it broke; password values are never shown. Empty
// when there is nothing to explain.
std::string RegistryFailureReason();
// For a reader that read a value and refuses its text: the reason then names that value
// and `why` (unless an earlier failure explains the store already).
void RegistryRefuseLastRead(const std::string& why);

// Opens `path` (backslash-separated) below `parent`, or below HKEY_LOCAL_MACHINE when
// `parent` is null. Returns kRegOk or kRegNotFound.
[[nodiscard]] int OpenRegKey(const RegKey* parent, const char* path, RegKey* out);
// Copies the text of value `name` ("" or "@" for the default value) into `buffer` of
// `size` bytes including the terminating zero. kRegMoreData when it does not fit.
[[nodiscard]] int RegQueryText(const RegKey& key, const char* name, char* buffer, size_t size);
// True when the key holds a value `name`; a value that is absent is no failure to explain
// (for optional values).
[[nodiscard]] bool RegHasValue(const RegKey& key, const char* name);
// Copies the name of the subkey at `index`, in case-insensitive alphabetical order.
// kRegNotFound past the last one; kRegMoreData when the name does not fit.
[[nodiscard]] int EnumRegKey(const RegKey& key, int index, char* buffer, size_t size);
// Closes the key: 0, or -1 when it was not open.
[[nodiscard]] int CloseRegKey(RegKey* key);

}  // namespace olb
