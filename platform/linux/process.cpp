// Other programs on POSIX: posix_spawn with an argument vector, never a shell.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clock.h"

// Starts programs with posix_spawn and folds each wait status into one exit code. Some runners
// block until the child ends; RunSelfAndCollect puts one deadline over both reading the output and
// waiting; SpawnProcess returns at once with a ChildProcess that ControlProcess signals and
// WaitProcess polls. That handle owns its child: destroying it while it still holds an id kills
// and reaps the process, so a caller must keep it for as long as the child should live.
extern char** environ;

namespace plat {
namespace {

// A normal exit keeps its status, and death by a signal becomes 128 plus its number, as shells
// report it: SIGKILL (9) gives 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int RunProgramAndWait(const char* program, const char* const* argv, int* exitCode) {
  pid_t pid;
  int rc = posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  // posix_spawn returns its error number instead of setting errno, so it is copied there for the
  // caller.
  if (rc != 0) {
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

bool ProgramFound(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  // A name with a slash is a path already and is not looked up on PATH.
  if (std::strchr(name, '/') != nullptr) return ::access(name, X_OK) == 0;
  std::string path;
  return FindProgramOnPath(name, &path) == 0;
}

int RunInteractiveProgram(const char* const* argv, int* exitCode) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  // As system(3) does: the terminal's interrupt and quit are the program's to handle.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction oldInterrupt {};
  struct sigaction oldQuit {};
  (void)::sigaction(SIGINT, &ignore, &oldInterrupt);
  (void)::sigaction(SIGQUIT, &ignore, &oldQuit);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ignored signals stay ignored across exec. Without this reset the program would inherit SIG_IGN
  // for both and the terminal's interrupt key would not stop it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attributes, const_cast<char* const*>(argv),
                        environ);
  posix_spawnattr_destroy(&attributes);
  int result = -1;
  if (rc == 0) {
    int status = 0;
    int waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid) {
      *exitCode = ExitCodeOf(status);
      result = 0;
    }
  } else {
    errno = rc;
  }
  // Restoring the handlers may change errno; the caller should see the one from the spawn or the
  // wait.
  int saved = errno;
  (void)::sigaction(SIGINT, &oldInterrupt, nullptr);
  (void)::sigaction(SIGQUIT, &oldQuit, nullptr);
  errno = saved;
  return result;
}

// Takes the first match in PATH order and writes the path only on success. With PATH "/a::/b" and
// the name "x" it tries /a/x, ./x and /b/x.
int FindProgramOnPath(const char* name, std::string* path) {
  if (name == nullptr || name[0] == '\0') return -1;
  const char* search = std::getenv("PATH");
  std::string_view rest(search != nullptr ? search : "/usr/bin:/bin");
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry is the current directory, as the shell takes it.
    std::string candidate = dir.empty() ? "." : std::string(dir);
    candidate += '/';
    candidate += name;
    struct stat info;
    // The regular-file test is needed because access with X_OK also succeeds for a directory that
    // may be searched.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      *path = candidate;
      return 0;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return -1;
}

int RunSelfAndCollect(const char* const* argv, int timeoutMs, size_t outputLimit,
                      std::string* output, int* exitCode) {
  output->clear();
  int fds[2];
  // Close-on-exec keeps the two original descriptors out of the new program; the dup2 copies at 1
  // and 2 do not carry the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid;
  // The running executable itself, even when its file was replaced since the start.
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char* const*>(argv),
                       environ);
  // The parent's write end has to be closed next: while it is open, read would never report the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    errno = rc;
    return -1;
  }
  // From here on every return ends and reaps the child unless WaitProcess has collected it.
  ChildProcess child(pid);
  int64_t deadline = MonotonicMs() + timeoutMs;
  bool ended = false;
  char chunk[4096];
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;  // every writer has closed: the child is done or closed its outputs
      break;
    }
    // Output past the limit is still read but dropped, so the child never stalls on a full pipe.
    // With a limit of 5000 and two full chunks, the first adds 4096 bytes and the second 904.
    size_t keep = output->size() < outputLimit ? outputLimit - output->size() : 0;
    output->append(chunk, size_t(n) < keep ? size_t(n) : keep);
  }
  ::close(fds[0]);
  if (!ended) return -1;  // the child is ended by its handle
  int left = int(deadline - MonotonicMs());
  return WaitProcess(&child, left > 0 ? left : 0, exitCode);
}

ChildProcess::~ChildProcess() {
  // The test matters beyond tidiness: kill with -1 would signal every process this one may signal.
  // SIGKILL cannot be caught, so the wait that follows needs no time limit.
  if (id_ != -1) {
    ::kill(pid_t(id_), SIGKILL);
    int status;
    while (::waitpid(pid_t(id_), &status, 0) < 0 && errno == EINTR) {
    }
    id_ = -1;
  }
}

int SpawnProcess(const char* program, const char* const* argv, const char* directory,
                 const char* stdoutPath, const char* stderrPath, ChildProcess* out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order: relative output paths resolve against the caller's directory, but a
  // relative program path against the new one.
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

int ControlProcess(const ChildProcess& child, ChildControl control) {
  if (!child.running()) return -1;
  int signo = SIGTERM;
  if (control == ChildControl::kBreak) signo = SIGINT;
  if (control == ChildControl::kReload) signo = SIGHUP;
  if (control == ChildControl::kKill) signo = SIGKILL;
  return ::kill(pid_t(child.id()), signo) == 0 ? 0 : -1;
}

// Checks every 10 ms without blocking in waitpid. A timeout of 0 still makes one check, and after
// a time-out the child stays with its handle, so the wait can be repeated.
int WaitProcess(ChildProcess* child, int timeoutMs, int* exitCode) {
  if (!child->running()) return -1;
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t rc = ::waitpid(pid_t(child->id()), &status, WNOHANG);
    if (rc == pid_t(child->id())) {
      *exitCode = ExitCodeOf(status);
      // Once reaped, the pid may be given to another process, so the handle must let go of it
      // before its destructor could signal it.
      child->Forget();
      return 0;
    }
    if (rc < 0 && errno != EINTR) return -1;
    if (MonotonicMs() >= deadline) return -1;
    SleepMs(10);
  }
}

}  // namespace plat
