// The Windows backend's record of its child processes: a ChildProcess holds the process
// handle as its id; a script's job object (which ends it with its children) is kept here.
#pragma once

#include <cstdint>

namespace plat {

// Remembers the job object of the process whose handle is `process` (both as integers).
void RememberChildJob(intptr_t process, intptr_t job);
// The job of `process`, or 0 when it has none.
intptr_t ChildJob(intptr_t process);
// Closes the process handle and its job handle, and forgets them.
void ReleaseChild(intptr_t process);

}  // namespace plat
