// The configuration as olbcfg edits it: a registry file, loaded and atomically saved whole,
// or the system's own registry where it has one. Where each table lives and the room of each
// value are the configuration's own (config_defaults.h).
#pragma once

#include <cstddef>
#include <string>

#include "config/config_defaults.h"
#include "config/regfile.h"

namespace olb {

// Reads and parses the file. 0, or -1 with `error` naming the file.
[[nodiscard]] int LoadConfigFile(const std::string& path, RegTree* tree, std::string* error);
// Writes the tree to a new file beside `path` and renames it over (over the file a symbolic
// link `path` leads to, so that the link stays); the file is made
// readable by its owner only, since it holds password hashes. 0, or -1 with `error`.
[[nodiscard]] int SaveConfigFile(const std::string& path, const RegTree& tree,
                                 std::string* error);

// True when the file, or the system registry's key of the configuration, exists.
bool ConfigStoreExists(const std::string& path);
// How messages name the store: the file name, or the registry key.
std::string ConfigStoreShown(const std::string& path);
// The configuration as REGEDIT4 text: the file's own bytes, or the registry key written as
// a file. 0, or -1 with `error`.
[[nodiscard]] int ReadConfigText(const std::string& path, std::string* text, std::string* error);
// Empty when `text` can be written to the store as it stands, otherwise why not: the system
// registry takes only its key of the configuration, with text and dword values.
std::string ConfigTextProblem(const std::string& path, const std::string& text);
// Writes REGEDIT4 text to the store: over the file atomically (the target of a link, as
// SaveConfigFile), or into the registry key.
// 0, or -1 with `error`.
[[nodiscard]] int WriteConfigText(const std::string& path, const std::string& text,
                                  std::string* error);

}  // namespace olb
