// The program that works on the terminal, on POSIX: forked into a process group of its own
// that is given the terminal's foreground, and waited for by a thread of its own, which
// takes the terminal back when the program ends and posts the end to the main thread.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/messages.h"
#include "platform/process.h"
#include "platform/threads.h"

extern char** environ;

namespace plat {
namespace {

// A program that could not be executed ends with this status (as posix_spawn reports it).
constexpr int kNotExecutedStatus = 127;
// The waiter only waits for its child: a small stack does.
constexpr size_t kWaiterStackBytes = 256 * 1024;

// Written by the main thread before the waiter starts; the waiter reads them.
pid_t gPid = -1;
bool gHandedOver = false;  // the program has the terminal's foreground
uint32_t gEndMessage = 0;
uintptr_t gRun = 0;  // the number of the program that runs or ran last
// The waiter's result, raised once the program has ended and the terminal is back.
std::atomic<int> gExitCode{0};
Event gEnded;
// Main thread only.
bool gRunning = false;
struct sigaction gPreviousTtou;

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The program's group: itself when it has one of its own.
pid_t Target() {
  return gHandedOver ? -gPid : gPid;
}

void WaitForProgram(void*) {
  // The main thread changes these only after the end has been raised.
  const uint32_t endMessage = gEndMessage;
  const uintptr_t run = gRun;
  int status = 0;
  int code = -1;
  for (;;) {
    pid_t waited = ::waitpid(gPid, &status, WUNTRACED);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) break;
    if (WIFSTOPPED(status)) {
      // Nobody else can continue it: a stop (Ctrl-Z) is undone.
      if (gHandedOver) (void)::tcsetpgrp(0, gPid);
      (void)::kill(Target(), SIGCONT);
      continue;
    }
    code = ExitCodeOf(status);
    break;
  }
  // The terminal is this program's again before anyone hears of the end.
  if (gHandedOver) (void)::tcsetpgrp(0, ::getpgrp());
  gExitCode.store(code);
  gEnded.Raise();
  PostQueuedMessage(endMessage, run, intptr_t(code));
}

void RestoreTtou() {
  (void)::sigaction(SIGTTOU, &gPreviousTtou, nullptr);
}

// Once the waiter is done: what the start took is released. The exit code.
int Collect() {
  gRunning = false;
  gPid = -1;
  RestoreTtou();
  return gExitCode.load();
}

}  // namespace

int StartProgramOnTerminal(const char* program, const char* const* argv, uint32_t endMessage) {
  if (gRunning) return -1;
  pid_t terminalGroup = ::tcgetpgrp(0);
  // A terminal whose foreground is not ours is not ours to hand over.
  gHandedOver = terminalGroup >= 0 && terminalGroup == ::getpgrp();
  // A group outside the foreground that sets the terminal's foreground is stopped for it
  // unless it ignores SIGTTOU; it stays ignored until the program is finished.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGTTOU, &ignore, &gPreviousTtou);
  // The child reports a failed exec through this pipe; a successful one closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    RestoreTtou();
    return -1;
  }
  const bool handOver = gHandedOver;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child takes the foreground before it runs the program, so no key of the
    // program's reaches this one. Only async-signal-safe calls until exec.
    if (handOver) {
      (void)::setpgid(0, 0);
      (void)::tcsetpgrp(0, ::getpid());
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int signo : {SIGTTOU, SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP})
      (void)::sigaction(signo, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, const_cast<char* const*>(argv), environ);
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(kNotExecutedStatus);
  }
  ::close(report[1]);
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    RestoreTtou();
    errno = error;
    return -1;
  }
  if (handOver) (void)::setpgid(pid, pid);
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (handOver) (void)::tcsetpgrp(0, ::getpgrp());
    RestoreTtou();
    errno = error;
    return -1;
  }
  gPid = pid;
  gEndMessage = endMessage;
  ++gRun;
  gEnded.Lower();
  if (StartThread(WaitForProgram, nullptr, kWaiterStackBytes) != 0) {
    // Nobody would hear of its end: it does not run.
    (void)::kill(Target(), SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (handOver) (void)::tcsetpgrp(0, ::getpgrp());
    RestoreTtou();
    gPid = -1;
    return -1;
  }
  gRunning = true;
  return 0;
}

bool ProgramOnTerminalRunning() {
  return gRunning;
}

int FinishProgramOnTerminal(uintptr_t run) {
  if (!gRunning || run != gRun) return -1;
  gEnded.Wait();
  return Collect();
}

void EndProgramOnTerminal() {
  if (!gRunning) return;
  // Asked as a program is asked to end; one that was stopped hears it once continued.
  (void)::kill(Target(), SIGTERM);
  (void)::kill(Target(), SIGCONT);
  if (!gEnded.WaitFor(kTerminalProgramStopMs)) {
    (void)::kill(Target(), SIGKILL);
    gEnded.Wait();
  }
  // The waiter's end message may still be in the queue: it then finds nothing running.
  (void)Collect();
}

}  // namespace plat
