// The registry file as olbcfg edits it: loading and atomically saving the whole file. Where
// each table lives and the room of each value are the configuration's own (config_defaults.h).
#pragma once

#include <cstddef>
#include <string>

#include "config/config_defaults.h"
#include "config/regfile.h"

namespace olb {

// Reads and parses the file. 0, or -1 with `error` naming the file.
[[nodiscard]] int LoadConfigFile(const std::string& path, RegTree* tree, std::string* error);
// Writes the tree to a new file beside `path` and renames it over; the file is made
// readable by its owner only, since it holds password hashes. 0, or -1 with `error`.
[[nodiscard]] int SaveConfigFile(const std::string& path, const RegTree& tree,
                                 std::string* error);

}  // namespace olb
