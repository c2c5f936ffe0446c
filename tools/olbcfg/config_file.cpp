// Loading and saving olbcfg's registry file.
#include "tools/olbcfg/config_file.h"

#include <system_error>

#include "platform/files.h"

namespace olb {

int LoadConfigFile(const std::string& path, RegTree* tree, std::string* error) {
  std::string bytes;
  if (plat::GetPathKind(path.c_str()) != plat::PathKind::kFile ||
      plat::ReadWholeFile(path.c_str(), &bytes) != 0) {
    *error = path + ": cannot be read";
    return -1;
  }
  std::string why;
  if (ParseRegFile(bytes.data(), bytes.size(), tree, &why) != 0) {
    *error = path + ": " + why;
    return -1;
  }
  return 0;
}

int SaveConfigFile(const std::string& path, const RegTree& tree, std::string* error) {
  std::string text = FormatRegFile(tree);
  if (plat::WriteFileAtomic(path.c_str(), text.data(), text.size()) != 0) {
    *error = path + ": cannot be written";
    return -1;
  }
  // The new file is owner-only from the start: the hashes are not for other accounts to
  // try passwords against.
  return 0;
}

}  // namespace olb
