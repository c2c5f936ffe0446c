// What the process's descriptor limit holds.
#include "server/descriptor_budget.h"

#include "platform/descriptors.h"

namespace olb {

// Turns a descriptor limit into a process count, and that count into a note when it falls short:
// 1024 less the server's 64 leaves 960, which at 6 each holds 160 processes.
int64_t ProcessesThatFit(int64_t limit) {
  if (limit == plat::kNoDescriptorLimit) return -1;
  if (limit <= kServerOwnDescriptors) return 0;
  return (limit - kServerOwnDescriptors) / kDescriptorsPerProcess;
}

std::string DescriptorLimitNote(int64_t limit, int32_t maxProcesses) {
  int64_t fit = ProcessesThatFit(limit);
  // No limit comes back as -1, which without its own test would count as too few.
  if (fit < 0 || fit >= int64_t(maxProcesses)) return "";
  return "the limit of " + std::to_string(limit) + " open files holds " + std::to_string(fit) +
         " processes and their files, not the " + std::to_string(maxProcesses) +
         " of \"Max Processes\": connections beyond them wait to be accepted (raise the "
         "limit with ulimit -n or LimitNOFILE, or lower \"Max Processes\")";
}

}  // namespace olb
