// The readiness set on Windows: the sockets and their tokens in a locked list, waited on
// with WSAPoll (level-triggered, like the list it polls), and a loopback datagram socket
// that is sent to itself to wake the wait: for Wake, which keeps it readable until Calm
// drains it, and for Add, so that a wait under way starts again with the new socket.
#include "platform/win32/windows_api.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/ready_set.h"

namespace plat {
namespace {

constexpr size_t kMaxReportsPerWait = 64;
constexpr int kDrainRoom = 64;

struct Entry {
  SOCKET socket;
  void* token;
};

struct SetState {
  std::mutex lock;
  std::vector<Entry> entries;
  bool woken = false;  // Wake was called and Calm not yet
  SOCKET wake = INVALID_SOCKET;
};

SetState* StateOf(intptr_t handle) { return reinterpret_cast<SetState*>(handle); }

// A datagram socket connected to its own loopback address: what is sent to it makes it
// readable.
SOCKET MakeWakeSocket() {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long on = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::ioctlsocket(s, FIONBIO, &on) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// A full socket buffer already wakes the waiter: a send that fails loses nothing.
void Nudge(SOCKET wake) {
  char byte = 0;
  (void)::send(wake, &byte, 1, 0);
}

void Drain(SOCKET wake) {
  char bytes[kDrainRoom];
  while (::recv(wake, bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace

int ReadySet::Open() {
  Release();
  SOCKET wake = MakeWakeSocket();
  if (wake == INVALID_SOCKET) return -1;
  auto* state = new SetState;
  state->wake = wake;
  handle_ = reinterpret_cast<intptr_t>(state);
  wakeHandle_ = intptr_t(wake);
  return 0;
}

void ReadySet::Release() {
  if (handle_ != -1) {
    SetState* state = StateOf(handle_);
    ::closesocket(state->wake);
    delete state;
  }
  handle_ = wakeHandle_ = -1;
}

int ReadySet::Add(const Socket& socket, void* token) {
  if (handle_ == -1 || !socket.valid()) return -1;
  SetState* state = StateOf(handle_);
  SOCKET s = SOCKET(socket.native());
  {
    std::lock_guard<std::mutex> hold(state->lock);
    for (const Entry& entry : state->entries)
      if (entry.socket == s) return -1;
    state->entries.push_back(Entry{s, token});
  }
  Nudge(state->wake);
  return 0;
}

int ReadySet::Remove(const Socket& socket) {
  if (handle_ == -1 || !socket.valid()) return -1;
  SetState* state = StateOf(handle_);
  SOCKET s = SOCKET(socket.native());
  std::lock_guard<std::mutex> hold(state->lock);
  auto found = std::find_if(state->entries.begin(), state->entries.end(),
                            [s](const Entry& entry) { return entry.socket == s; });
  if (found == state->entries.end()) return -1;
  *found = state->entries.back();
  state->entries.pop_back();
  return 0;
}

int ReadySet::Wait(void** tokens, int capacity, int timeoutMs) {
  if (handle_ == -1 || capacity <= 0) return -1;
  SetState* state = StateOf(handle_);
  const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
  std::vector<WSAPOLLFD> polled;
  std::vector<void*> polledTokens;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(state->lock);
      if (state->woken) return 0;
      polled.clear();
      polledTokens.clear();
      polled.push_back(WSAPOLLFD{state->wake, POLLRDNORM, 0});
      for (const Entry& entry : state->entries) {
        polled.push_back(WSAPOLLFD{entry.socket, POLLRDNORM, 0});
        polledTokens.push_back(entry.token);
      }
    }
    int wait = -1;
    if (deadline >= 0) {
      int64_t left = deadline - MonotonicMs();
      wait = left > 0 ? int(left) : 0;
    }
    int n = ::WSAPoll(polled.data(), ULONG(polled.size()), wait);
    if (n < 0) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    int count = 0;
    const int room = std::min(capacity, int(kMaxReportsPerWait));
    for (size_t i = 1; i < polled.size() && count < room; ++i) {
      // Bytes to read, or the connection shut down or failed: the reader finds out which.
      if ((polled[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0)
        tokens[count++] = polledTokens[i - 1];
    }
    if ((polled[0].revents & POLLRDNORM) != 0) {
      std::lock_guard<std::mutex> hold(state->lock);
      // The nudges of Add are taken; a Wake stays until Calm.
      if (!state->woken) Drain(state->wake);
      else return 0;
    }
    if (count > 0) return count;
  }
}

void ReadySet::Wake() {
  if (handle_ == -1) return;
  SetState* state = StateOf(handle_);
  {
    std::lock_guard<std::mutex> hold(state->lock);
    state->woken = true;
  }
  Nudge(state->wake);
}

void ReadySet::Calm() {
  if (handle_ == -1) return;
  SetState* state = StateOf(handle_);
  std::lock_guard<std::mutex> hold(state->lock);
  state->woken = false;
  Drain(state->wake);
}

}  // namespace plat
