// The readiness set on POSIX: level-triggered epoll, and an eventfd that, while it
// holds a count, keeps every wait returning.
#include "platform/ready_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace plat {
namespace {

// Waits on many sockets at once and hands back the token registered with each one that is ready.
// An eventfd in the same epoll set lets Wake end a wait; its count stays until Calm reads it, so
// waits in between return at once. One wait reports at most this many events, and sockets left
// over are reported by a later one because the set is level-triggered.
constexpr int kMaxReportsPerWait = 64;

}  // namespace

// The handles are stored only once everything has succeeded, so a failure leaves the set closed.
int ReadySet::Open() {
  Release();
  int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return -1;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(set);
    return -1;
  }
  // Level-triggered and with no token: while it holds a count, every wait reports it.
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (::epoll_ctl(set, EPOLL_CTL_ADD, wake, &event) != 0) {
    ::close(wake);
    ::close(set);
    return -1;
  }
  handle_ = set;
  wakeHandle_ = wake;
  return 0;
}

void ReadySet::Release() {
  if (wakeHandle_ != -1) ::close(int(wakeHandle_));
  if (handle_ != -1) ::close(int(handle_));
  handle_ = wakeHandle_ = -1;
}

int ReadySet::Add(const Socket& socket, void* token) {
  if (handle_ == -1 || !socket.valid()) return -1;
  struct epoll_event event = {};
  event.events = EPOLLIN | EPOLLRDHUP;
  // The token must not be null: Wait takes null for the wake event and leaves it out.
  event.data.ptr = token;
  return ::epoll_ctl(int(handle_), EPOLL_CTL_ADD, int(socket.native()), &event) == 0 ? 0 : -1;
}

int ReadySet::Remove(const Socket& socket) {
  if (handle_ == -1 || !socket.valid()) return -1;
  return ::epoll_ctl(int(handle_), EPOLL_CTL_DEL, int(socket.native()), nullptr) == 0 ? 0 : -1;
}

// Returns 0 for a time-out and also when only the wake event fired; three events with the wake
// among them give 2.
int ReadySet::Wait(void** tokens, int capacity, int timeoutMs) {
  if (handle_ == -1 || capacity <= 0) return -1;
  struct epoll_event events[kMaxReportsPerWait];
  int room = capacity < kMaxReportsPerWait ? capacity : kMaxReportsPerWait;
  int n;
  do {
    n = ::epoll_wait(int(handle_), events, room, timeoutMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  int count = 0;
  for (int i = 0; i < n; ++i)
    if (events[i].data.ptr != nullptr) tokens[count++] = events[i].data.ptr;
  return count;
}

void ReadySet::Wake() {
  uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(int(wakeHandle_), &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

// One read resets the count to zero however many wakes came before; with no count the non-blocking
// read fails at once.
void ReadySet::Calm() {
  uint64_t count = 0;
  ssize_t rc;
  do {
    rc = ::read(int(wakeHandle_), &count, sizeof count);
  } while (rc < 0 && errno == EINTR);
}

}  // namespace plat
