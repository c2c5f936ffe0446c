// The main thread's message queue on POSIX: a locked queue plus a self-pipe that wakes
// poll(), the listening socket in the same poll, timers as poll time-outs, and signals
// written into a second pipe by their handlers.
#include "platform/messages.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/linux/console_output.h"
#include "platform/posted_messages.h"
#include "platform/sockets.h"

namespace plat {
namespace {

struct Timer {
  uint32_t id;
  int periodMs;
  int64_t dueMs;
};

struct SignalMapping {
  uint32_t message;
  uintptr_t wParam;
};

std::vector<Timer> gTimers;  // main thread only
int gWakePipe[2] = {-1, -1};
int gSignalPipe[2] = {-1, -1};
// The armed listening sockets by slot (main thread only), -1 where none is.
intptr_t gListenFd[kListenSlots] = {-1, -1};
uint32_t gListenMessage[kListenSlots] = {0, 0};
SignalMapping gShutdown = {0, 0};
SignalMapping gReload = {0, 0};
SignalMapping gBreak = {0, 0};  // none: the break key stops like a request to end
std::once_flag gPipesOnce;

void MakePipe(int fds[2]) {
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
}

void EnsurePipes() {
  std::call_once(gPipesOnce, [] {
    MakePipe(gWakePipe);
    MakePipe(gSignalPipe);
  });
}

void WriteByte(int fd, unsigned char byte) {
  if (fd < 0) return;
  ssize_t n;
  do {
    n = ::write(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  // A full pipe already wakes the reader: nothing is lost by dropping the byte.
}

void OnSignal(int signo) {
  int saved = errno;
  WriteByte(gSignalPipe[1], static_cast<unsigned char>(signo));
  errno = saved;
}

void DrainWake() {
  unsigned char buf[256];
  ssize_t n;
  // A read that did not fill the buffer emptied the pipe: no further read to learn that.
  // A byte written just after it wakes the next wait at once, so nothing is missed.
  do {
    n = ::read(gWakePipe[0], buf, sizeof buf);
  } while (n == ssize_t(sizeof buf) || (n < 0 && errno == EINTR));
}

// Turns signals that arrived into posted messages.
void DrainSignals() {
  unsigned char buf[64];
  ssize_t n;
  while ((n = ::read(gSignalPipe[0], buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      const SignalMapping& m = buf[i] == SIGHUP                           ? gReload
                               : (buf[i] == SIGINT && gBreak.message != 0) ? gBreak
                                                                           : gShutdown;
      if (m.message != 0) (void)AddPostedMessage(Message{m.message, m.wParam, 0});
    }
  }
}

bool TakeDueTimer(Message* out, int64_t now) {
  for (Timer& t : gTimers) {
    if (t.dueMs <= now) {
      t.dueMs = now + t.periodMs;
      *out = Message{kMsgTimer, t.id, 0};
      return true;
    }
  }
  return TakeDueDelayedMessage(out, now);
}

// Milliseconds until the next timer falls due, capped at `cap` (-1: no cap).
int TimeToNextTimer(int64_t now, int cap) {
  int64_t wait = TimeToNextDelayedMessage(now, cap);
  for (const Timer& t : gTimers) {
    int64_t left = t.dueMs > now ? t.dueMs - now : 0;
    if (wait < 0 || left < wait) wait = left;
  }
  return int(wait);
}

// Waits for a wake, a signal, the listening sockets (when asked) or the time-out, and takes
// what arrived on the two pipes: the pipes are read only when they have something.
// `listenReady` receives the slot of a listening socket that has a connection, or -1.
int PollFor(bool withListen, int timeoutMs, int* listenReady) {
  // Lines printed while the main thread was busy go out before it waits; an output that
  // cannot take them all yet is waited for too, never blocked on.
  int waitingOutput = FlushConsoleOutputs();
  struct pollfd fds[3 + kListenSlots];
  int n = 0;
  fds[n++] = {gWakePipe[0], POLLIN, 0};
  fds[n++] = {gSignalPipe[0], POLLIN, 0};
  int listenIndex[kListenSlots] = {-1, -1};
  for (int slot = 0; slot < kListenSlots; ++slot) {
    if (!withListen || gListenFd[slot] < 0) continue;
    listenIndex[slot] = n;
    fds[n++] = {int(gListenFd[slot]), POLLIN, 0};
  }
  if (waitingOutput >= 0) fds[n++] = {waitingOutput, POLLOUT, 0};
  int rc = ::poll(fds, nfds_t(n), timeoutMs);
  *listenReady = -1;
  for (int slot = 0; slot < kListenSlots && rc > 0; ++slot)
    if (*listenReady < 0 && listenIndex[slot] >= 0 && (fds[listenIndex[slot]].revents & POLLIN) != 0)
      *listenReady = slot;
  if (rc > 0 && (fds[0].revents & POLLIN) != 0) DrainWake();
  if (rc > 0 && (fds[1].revents & POLLIN) != 0) DrainSignals();
  return rc;
}

}  // namespace

void PostQueuedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  EnsurePipes();
  bool wasEmpty = AddPostedMessage(Message{message, wParam, lParam});
  // The main thread empties the queue before it waits again, so only the first message of
  // a batch needs to wake it: one pipe write per batch, not per message.
  if (wasEmpty) WriteByte(gWakePipe[1], 1);
}

void PostQueuedMessageAfter(uint32_t message, uintptr_t wParam, intptr_t lParam, int delayMs) {
  EnsurePipes();
  if (delayMs < 0) delayMs = 0;
  AddDelayedMessage(Message{message, wParam, lParam}, MonotonicMs() + delayMs);
  // The main thread recomputes its wait when woken; callers post these rarely (once per
  // batch), so the wake costs nothing per message.
  WriteByte(gWakePipe[1], 1);
}

void PostQuit(int exitCode) { PostQueuedMessage(kMsgQuit, uintptr_t(exitCode), 0); }

bool WaitNextMessage(Message* out) {
  EnsurePipes();
  for (;;) {
    // The queue is emptied before every wait, so a post that finds it empty (and writes
    // to the wake pipe) always ends the wait below.
    if (TakePostedMessage(out)) return out->message != kMsgQuit;
    int64_t now = MonotonicMs();
    if (TakeDueTimer(out, now)) return true;
    int listenReady = -1;
    PollFor(true, TimeToNextTimer(now, -1), &listenReady);
    if (listenReady >= 0) {
      // Posted messages that came meanwhile still go first.
      if (TakePostedMessage(out)) return out->message != kMsgQuit;
      *out = Message{gListenMessage[listenReady], uintptr_t(gListenFd[listenReady]),
                     intptr_t(kListenAccept)};
      return true;
    }
  }
}

bool TakeMessage(Message* out) {
  EnsurePipes();
  if (TakePostedMessage(out)) return true;
  return TakeDueTimer(out, MonotonicMs());
}

void WaitMessageOrKick(int timeoutMs) {
  EnsurePipes();
  int listenReady = -1;
  PollFor(false, TimeToNextTimer(MonotonicMs(), timeoutMs), &listenReady);
}

void KickMessageLoop() {
  EnsurePipes();
  WriteByte(gWakePipe[1], 0);
}

void StartTimer(uint32_t id, int periodMs) {
  if (periodMs < 1) periodMs = 1;
  int64_t due = MonotonicMs() + periodMs;
  for (Timer& t : gTimers) {
    if (t.id == id) {
      t.periodMs = periodMs;
      t.dueMs = due;
      return;
    }
  }
  gTimers.push_back(Timer{id, periodMs, due});
}

void StopTimer(uint32_t id) {
  for (size_t i = 0; i < gTimers.size(); ++i) {
    if (gTimers[i].id == id) {
      gTimers.erase(gTimers.begin() + long(i));
      return;
    }
  }
}

void ArmListenNotify(const Socket& listener, uint32_t message, int slot) {
  if (slot < 0 || slot >= kListenSlots) return;
  gListenFd[slot] = listener.native();
  gListenMessage[slot] = message;
}

void DisarmListenNotify(int slot) {
  if (slot >= 0 && slot < kListenSlots) gListenFd[slot] = -1;
}

void InstallStopAndReloadMessages(uint32_t shutdownMessage, uintptr_t shutdownWParam,
                           uint32_t reloadMessage, uintptr_t reloadWParam) {
  EnsurePipes();
  gShutdown = {shutdownMessage, shutdownWParam};
  gReload = {reloadMessage, reloadWParam};
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void InstallBreakMessage(uint32_t breakMessage, uintptr_t breakWParam) {
  gBreak = {breakMessage, breakWParam};
}

void ResetMessageQueue() {
  EnsurePipes();
  ClearPostedMessages();
  gTimers.clear();
  for (intptr_t& fd : gListenFd) fd = -1;
  DrainWake();
}

}  // namespace plat
