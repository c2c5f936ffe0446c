// Other programs on POSIX: posix_spawn with an argument vector, never a shell.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

extern char** environ;

namespace plat {
namespace {

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int RunProgramAndWait(const char* program, const char* const* argv, int* exitCode) {
  pid_t pid;
  int rc = posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, so it is copied there for the
    // caller.
    errno = rc;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  *exitCode = ExitCodeOf(status);
  // posix_spawn reports a program that could not be executed as exit status 127.
  return *exitCode == 127 ? -1 : 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first; overwriting its id would leave it running
    // with no owner.
    this->~ChildProcess();
    id_ = other.id_;
    other.id_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (id_ != -1) {
    ::kill(pid_t(id_), SIGKILL);
    int status;
    // Reaping the killed child keeps it from staying behind as a zombie.
    while (::waitpid(pid_t(id_), &status, 0) < 0 && errno == EINTR) {
    }
    id_ = -1;
  }
}

int SpawnProcess(const char* program, const char* const* argv, const char* directory,
                 const char* stdoutPath, const char* stderrPath, ChildProcess* out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these actions out in the order added: the output files are opened before the
  // directory changes, so relative paths to them start from this process's directory, not from
  // `directory`.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (directory != nullptr) posix_spawn_file_actions_addchdir_np(&actions, directory);
  pid_t pid;
  int rc = posix_spawn(&pid, program, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  *out = ChildProcess(pid);
  return 0;
}

int SignalProcess(const ChildProcess& child, ChildSignal signal) {
  // Without this test an id of -1 would reach kill, which then signals every process this one may
  // signal.
  if (!child.running()) return -1;
  int signo = SIGTERM;
  if (signal == ChildSignal::kInterrupt) signo = SIGINT;
  if (signal == ChildSignal::kReload) signo = SIGHUP;
  if (signal == ChildSignal::kKill) signo = SIGKILL;
  return ::kill(pid_t(child.id()), signo) == 0 ? 0 : -1;
}

int WaitProcess(ChildProcess* child, int timeoutMs, int* exitCode) {
  if (!child->running()) return -1;
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop polls every 10 ms; a
    // timeout of 0 still checks once.
    pid_t rc = ::waitpid(pid_t(child->id()), &status, WNOHANG);
    if (rc == pid_t(child->id())) {
      *exitCode = ExitCodeOf(status);
      // Once reaped, the id may be reused by the system; forgetting it stops the destructor from
      // killing an unrelated process.
      child->Forget();
      return 0;
    }
    if (rc < 0 && errno != EINTR) return -1;
    if (MonotonicMs() >= deadline) return -1;
    SleepMs(10);
  }
}

}  // namespace plat
