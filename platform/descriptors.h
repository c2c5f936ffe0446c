// The process's descriptor limit (the open files and sockets it may hold at once), and one
// descriptor kept in reserve for the record that says the others ran out.
#pragma once

#include <cstdint>

namespace plat {

// A system that sets no such limit, or a limit of "unlimited".
constexpr int64_t kNoDescriptorLimit = -1;

// Raises the soft limit to the hard one. The soft limit now in force, or kNoDescriptorLimit.
int64_t RaiseDescriptorLimit();

// True when a call failed for lack of descriptors or socket buffers (`code` as
// LastSystemError gives it): waiting a little, not retrying at once, is the cure.
[[nodiscard]] bool IsDescriptorShortage(int code);

// Keeps one descriptor open in reserve (does nothing when one is kept already, or where
// descriptors do not run out); ReleaseSpareDescriptor closes it, so that the next file
// opened may use it.
void KeepSpareDescriptor();
void ReleaseSpareDescriptor();

}  // namespace plat
