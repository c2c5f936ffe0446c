// olbcfg commands (being written).
#include "tools/olbcfg/commands.h"

namespace olb {
int RunOlbcfg(int, const char* const*, std::string*, std::string* err) {
  *err = "olbcfg: not ready\n";
  return 1;
}
}  // namespace olb
