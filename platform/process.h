// Other programs: the configuration program started and waited for, and child processes
// started with their standard output and error in files.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Starts `program` with the argument vector `argv` (null-terminated, argv[0] first), no
// shell, in the current directory with the server's environment, and waits for it to end.
// 0 with its exit code, or -1 when it could not be started.
[[nodiscard]] int RunProgramAndWait(const char* program, const char* const* argv, int* exitCode);

// Runs this program itself again with `argv` (argv[0] first, null-terminated), standard
// input empty, and collects what it writes to standard output and error (at most
// `outputLimit` bytes are kept). Waits at most `timeoutMs`; a run that takes longer is
// ended. 0 with its exit code, or -1 when it could not be started or did not finish.
[[nodiscard]] int RunSelfAndCollect(const char* const* argv, int timeoutMs, size_t outputLimit,
                                    std::string* output, int* exitCode);

// A started child process. Move-only; the destructor kills a child still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept : id_(other.id_) { other.id_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();
  [[nodiscard]] bool running() const { return id_ != -1; }
  int64_t id() const { return id_; }
  explicit ChildProcess(int64_t id) : id_(id) {}
  void Forget() { id_ = -1; }

 private:
  int64_t id_ = -1;
};

// Starts `program` with `argv` in `directory`, standard input empty, standard output and
// error appended to the two files. 0, or -1.
[[nodiscard]] int SpawnProcess(const char* program, const char* const* argv, const char* directory,
                               const char* stdoutPath, const char* stderrPath, ChildProcess* out);
// Asks the child to end (SIGTERM), to reload (SIGHUP), or ends it at once.
enum class ChildSignal { kTerminate, kInterrupt, kReload, kKill };
[[nodiscard]] int SignalProcess(const ChildProcess& child, ChildSignal signal);
// Waits at most `timeoutMs` for the child to end: 0 with its exit code (128 + signal for a
// child ended by a signal), or -1 when it is still running.
[[nodiscard]] int WaitProcess(ChildProcess* child, int timeoutMs, int* exitCode);

}  // namespace plat
