// Other programs: the configuration program started and waited for.
#pragma once

namespace plat {

// Starts `program` with the argument vector `argv` (null-terminated, argv[0] first), no
// shell, in the current directory with the server's environment, and waits for it to end.
// 0 with its exit code, or -1 when it could not be started.
[[nodiscard]] int RunProgramAndWait(const char* program, const char* const* argv, int* exitCode);

}  // namespace plat
