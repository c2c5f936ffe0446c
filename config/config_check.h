// The one check of a configuration file, shared by `olbrek --check` (and so every reload) and
// by olbcfg's check and editor: the server's own loaders, and the few rules of the tables
// whose breach the loaders would take without a word but the server would then misbehave.
#pragma once

#include <string>
#include <vector>

namespace olb {

struct ConfigCheckResult {
  // Each names the file, the line, the key and the value, and the rule it breaks. Any one
  // of them means the configuration is refused.
  std::vector<std::string> refusals;
  // What the server accepts but probably was not meant (a mapping's folder that does not
  // exist, a user nobody defined). They do not refuse the configuration.
  std::vector<std::string> notes;
  bool passed() const { return refusals.empty(); }
};

// Empty when a request path can begin with the mapping prefix `name` (a subkey name of the
// mappings, "/docs" or "/docs/"); otherwise why no request ever reaches it, ending with the
// spelling that one would ("use /docs"). A prefix of the root reads "/".
std::string MappingPrefixProblem(const std::string& name);

// Loads the configuration in `registryPath` the way a start does (settings, users and
// groups, MIME types, directory mappings) without serving, then checks the tables. Relative
// mapping folders are looked up from `runDirectory` ("" for the current directory).
// Critical errors are made quiet for good: never call this in a serving process. May be
// called more than once in one process.
ConfigCheckResult ValidateConfiguration(const char* registryPath, const std::string& runDirectory);

}  // namespace olb
