// Scripts on POSIX: posix_spawn into a process group of their own with three files as
// standard handles, a wait for their end that leaves them uncollected, and the start rule's
// execute bit and "#!" line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/interpreter_line.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace plat {
namespace {

constexpr int kStandardHandles = 3;
constexpr int kEndPollMs = 5;  // only without pidfd support

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Waits for the end of `pid` through a pidfd. 0 ended, -1 still running, -2 unsupported.
int WaitWithPidfd(pid_t pid, int timeoutMs) {
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -2;
  int64_t deadline = MonotonicMs() + timeoutMs;
  int result = -2;
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    struct pollfd p = {pidfd, POLLIN, 0};
    int rc = ::poll(&p, 1, left > 0 ? int(left) : 0);
    if (rc > 0) {
      result = 0;
      break;
    }
    if (rc == 0) {
      result = -1;
      break;
    }
    if (errno != EINTR) break;
  }
  ::close(pidfd);
  return result;
}

}  // namespace

int StartScriptProcess(const char* program, const char* const* argv, const char* environment,
                       const char* directory, const StandardFiles& files, ChildProcess* out) {
  std::vector<char*> envp;
  for (const char* p = environment; *p != '\0'; p += std::strlen(p) + 1)
    envp.push_back(const_cast<char*>(p));
  envp.push_back(nullptr);

  // A file that already sits at 0, 1 or 2 is copied above them first, so that no dup2 of
  // the child can overwrite another of the three before it is copied.
  int fds[kStandardHandles] = {int(files.input->native()), int(files.output->native()),
                               int(files.error->native())};
  FileHandle copies[kStandardHandles];
  for (int i = 0; i < kStandardHandles; ++i) {
    if (fds[i] >= kStandardHandles) continue;
    int copy = ::fcntl(fds[i], F_DUPFD_CLOEXEC, kStandardHandles);
    if (copy < 0) return -1;
    copies[i] = FileHandle(copy);
    fds[i] = copy;
  }

  SpawnSetup setup;
  for (int i = 0; i < kStandardHandles; ++i)
    posix_spawn_file_actions_adddup2(&setup.actions, fds[i], i);
  // Descriptors of other threads may lack close-on-exec: the child closes all the rest.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, kStandardHandles);
  posix_spawn_file_actions_addchdir_np(&setup.actions, directory);
  // The server ignores SIGPIPE and its worker threads may block signals; the script gets
  // every signal at its default, and a group of its own that can be ended as one.
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);

  pid_t pid;
  int rc = posix_spawn(&pid, program, &setup.actions, &setup.attr, const_cast<char* const*>(argv),
                       envp.data());
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  *out = ChildProcess(pid);
  return 0;
}

namespace {

// True once the child has ended (it is left to be reaped), or is no child of ours any more:
// either way nothing is left to wait for.
bool ChildHasEnded(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
    return info.si_pid == pid;
  return errno != EINTR;
}

}  // namespace

int WaitProcessEnd(const ChildProcess& child, int timeoutMs) {
  if (!child.running()) return 0;
  pid_t pid = pid_t(child.id());
  int rc = WaitWithPidfd(pid, timeoutMs);
  if (rc != -2) return rc;
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    if (ChildHasEnded(pid)) return 0;
    if (MonotonicMs() >= deadline) return -1;
    SleepMs(kEndPollMs);
  }
}

int WaitProcessEndOrPeerGone(const ChildProcess& child, const Socket& peer, int timeoutMs) {
  if (!child.running()) return 0;
  pid_t pid = pid_t(child.id());
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  FileHandle pidHandle(pidfd >= 0 ? pidfd : -1);  // closed on every path
  // Only a close or an error of the peer is asked for: unread bytes would wake every poll.
  constexpr short kPeerGoneEvents = POLLRDHUP;
  constexpr short kPeerGoneResults = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    struct pollfd p[2] = {{int(peer.native()), kPeerGoneEvents, 0}, {pidfd, POLLIN, 0}};
    int64_t left = deadline - MonotonicMs();
    // Without pidfd support the child is looked at every few milliseconds.
    int wait = left > 0 ? int(left) : 0;
    if (pidfd < 0 && wait > kEndPollMs) wait = kEndPollMs;
    int rc = ::poll(p, pidfd >= 0 ? 2 : 1, wait);
    if (rc < 0 && errno != EINTR) return WaitProcessEnd(child, left > 0 ? int(left) : 0);
    if (rc > 0 && pidfd >= 0 && (p[1].revents & POLLIN) != 0) return 0;
    if (pidfd < 0 && ChildHasEnded(pid)) return 0;
    if (rc > 0 && (p[0].revents & kPeerGoneResults) != 0) return kPeerGone;
    if (MonotonicMs() >= deadline) return -1;
  }
}

int KillProcessGroup(const ChildProcess& child) {
  if (!child.running()) return -1;
  return ::kill(-pid_t(child.id()), SIGKILL) == 0 ? 0 : -1;
}

int FreeDiskSpace(const char* directory, uint64_t* bytes) {
  struct statvfs fs;
  int rc;
  do {
    rc = ::statvfs(directory, &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
  *bytes = uint64_t(fs.f_bavail) * uint64_t(fs.f_frsize);
  return 0;
}

bool IsExecutableFile(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

int FindScriptInterpreter(const char* scriptPath, std::string* program, std::string* argument) {
  int fd;
  do {
    fd = ::open(scriptPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  FileHandle file(fd);
  return ReadInterpreterLine(file, program, argument);
}

}  // namespace plat
