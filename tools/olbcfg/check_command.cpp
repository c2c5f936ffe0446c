// olbcfg check: the server's own check of the configuration file, for a user who changes it
// by hand before a reload.
#include "tools/olbcfg/command_context.h"

#include <filesystem>

#include "config/config_check.h"

namespace olb::olbcfg {

std::string RunDirectoryOf(const std::string& registry) {
  return std::filesystem::path(registry).parent_path().string();
}

void ReportCheck(Context& c, const ConfigCheckResult& result, const std::string& checked,
                 const std::string& shownAs) {
  // The messages name the file the user knows, not a working copy.
  auto named = [&](const std::string& text) {
    if (checked != shownAs && text.compare(0, checked.size(), checked) == 0)
      return shownAs + text.substr(checked.size());
    return text;
  };
  for (const std::string& refusal : result.refusals) Fail(c, named(refusal));
  for (const std::string& note : result.notes) Note(c, named(note));
}

int CommandCheck(Context& c) {
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (c.args[i] == "--registry" && i + 1 < c.args.size() && !c.args[i + 1].empty()) {
      c.registry = c.args[++i];
    } else {
      return Fail(c, "usage: check [--registry FILE]");
    }
  }
  ConfigCheckResult result = ValidateConfiguration(c.registry.c_str(), RunDirectoryOf(c.registry));
  ReportCheck(c, result, c.registry, c.registry);
  if (!result.passed()) return 1;
  c.out->append(ConfigStoreShown(c.registry) + ": OK\n");
  return 0;
}

}  // namespace olb::olbcfg
