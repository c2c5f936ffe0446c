// The list of served connections and their idle marks. A connection joins the list once
// when it starts and leaves it when it ends; between requests it only flips its own mark,
// so a keep-alive request takes no shared lock. The main thread only shuts a listed socket
// down (never closes it), under the list's lock: the worker that owns the socket leaves the
// list (taking that lock) before it closes it, so the handle the main thread uses is
// always alive.
#include "server/idle_list.h"

#include <atomic>
#include <mutex>

#include "net/socket_layer.h"
#include "platform/clock.h"
#include "server/quick_answer.h"

namespace olb {
namespace {

// A connection's idle mark. Only the worker moves it between kBusy and kIdle; only the main
// thread (under servedLock) moves it from kIdle to kEnded. Both use compare-and-swap, so
// exactly one of them decides what an idle connection's next bytes mean.
constexpr int kBusy = 0;
constexpr int kIdle = 1;
constexpr int kEnded = 2;  // shut down by a stop or by the pool
// Only the worker moves a connection between kBusy and kReading; only the main thread
// (under servedLock) from kReading to kEnded.
constexpr int kReading = 3;

// An eviction that loses every race to waking connections gives up after this many.
constexpr int kMaxEvictTries = 8;
// A connection that has not begun a request is left alone this long after its handover:
// its first request may be on its way. A silent client is ended after it like any other.
constexpr int64_t kFirstRequestGraceMs = 1000;

std::mutex servedLock;  // guards the list links; no other lock is taken inside it
ServedConnection* servedHead = nullptr;
std::atomic<uint32_t> servingGeneration{0};

// Main thread, under servedLock: shuts the connection down when it is idle.
bool EndIfIdle(ServedConnection& served) {
  int expected = kIdle;
  if (!served.idleState.compare_exchange_strong(expected, kEnded)) return false;
  served.connection.socket.Shutdown();
  WakeParked(served);
  return true;
}

}  // namespace

bool EnterIdleState(ServedConnection& served) {
  served.idleSinceMs.store(plat::MonotonicMs(), std::memory_order_relaxed);
  served.idleState.store(kIdle);
  // A stop raises the generation before it looks for idle connections: either it finds
  // this one idle, or this check sees the stop.
  if (!StopAsked(served)) return true;
  (void)LeaveIdleState(served);
  return false;
}

bool LeaveIdleState(ServedConnection& served) {
  int expected = kIdle;
  if (served.idleState.compare_exchange_strong(expected, kBusy)) return true;
  // The main thread shuts the socket down under the lock: waiting for it means the
  // shutdown is over.
  std::lock_guard<std::mutex> lock(servedLock);
  return false;
}

bool IdleConnectionEnded(const ServedConnection& served) {
  return served.idleState.load() == kEnded;
}

void EnterReadingState(ServedConnection& served) {
  served.requestBegun.store(true, std::memory_order_relaxed);
  served.readingSinceMs.store(plat::MonotonicMs(), std::memory_order_relaxed);
  served.idleState.store(kReading);
}

bool LeaveReadingState(ServedConnection& served) {
  int expected = kReading;
  if (served.idleState.compare_exchange_strong(expected, kBusy)) return true;
  // Ended by the pool: the shutdown is over once the lock is free.
  std::lock_guard<std::mutex> lock(servedLock);
  return false;
}

uint32_t CurrentServingGeneration() { return servingGeneration.load(); }

bool StopAsked(const ServedConnection& served) {
  return served.generation != servingGeneration.load();
}

void JoinServedConnections(ServedConnection& served) {
  served.idleState.store(kBusy);
  served.requestBegun.store(false, std::memory_order_relaxed);
  served.joinedMs = plat::MonotonicMs();
  std::lock_guard<std::mutex> lock(servedLock);
  served.servedPrev = nullptr;
  served.servedNext = servedHead;
  if (servedHead != nullptr) servedHead->servedPrev = &served;
  servedHead = &served;
}

void LeaveServedConnections(ServedConnection& served) {
  std::lock_guard<std::mutex> lock(servedLock);
  if (served.servedPrev != nullptr)
    served.servedPrev->servedNext = served.servedNext;
  else if (servedHead == &served)
    servedHead = served.servedNext;
  if (served.servedNext != nullptr) served.servedNext->servedPrev = served.servedPrev;
  served.servedPrev = served.servedNext = nullptr;
}

int AwaitNextRequest(ServedConnection& served) {
  Connection& connection = served.connection;
  if (connection.position < connection.filled) return 0;  // a pipelined request is waiting
  if (!EnterIdleState(served)) return -1;
  // Busy again before the bytes are taken: the pool, which leaves an idle connection with
  // bytes waiting alone, never ends one whose request was taken.
  bool arrived = WaitForRequestBytes(connection);
  bool ended = !LeaveIdleState(served);
  long received = -1;
  if (arrived && !ended) {
    received = plat::ReceiveNow(connection.socket, connection.buffer, size_t(connection.bufferSize));
    if (received == 0) received = -1;  // they were there a moment ago
  }
  connection.position = 0;
  // Bytes that arrived as the socket was shut down cannot be answered any more.
  if (received < 0 || ended) {
    connection.filled = 0;
    return -1;
  }
  connection.filled = int32_t(received);
  return 0;
}

void EndIdleConnections() {
  std::lock_guard<std::mutex> lock(servedLock);
  servingGeneration.fetch_add(1);
  for (ServedConnection* c = servedHead; c != nullptr; c = c->servedNext) (void)EndIfIdle(*c);
}

bool EvictForWaitingClient() {
  std::lock_guard<std::mutex> lock(servedLock);
  const int64_t now = plat::MonotonicMs();
  // Idle connections left out after a look: the next oldest is tried instead.
  ServedConnection* passed[kMaxEvictTries] = {};
  int passedCount = 0;
  auto wasPassed = [&](const ServedConnection* c) {
    for (int i = 0; i < passedCount; ++i)
      if (passed[i] == c) return true;
    return false;
  };
  // A connection may leave the idle state while it is looked at; then the next oldest goes.
  for (int tries = 0; tries < kMaxEvictTries; ++tries) {
    ServedConnection* oldest = nullptr;
    int64_t oldestSince = 0;
    for (ServedConnection* c = servedHead; c != nullptr; c = c->servedNext) {
      if (c->idleState.load() != kIdle || wasPassed(c)) continue;
      if (!c->requestBegun.load(std::memory_order_relaxed) &&
          now - c->joinedMs < kFirstRequestGraceMs)
        continue;
      int64_t since = c->idleSinceMs.load(std::memory_order_relaxed);
      if (oldest == nullptr || since < oldestSince) {
        oldest = c;
        oldestSince = since;
      }
    }
    if (oldest == nullptr) break;
    // Its request has arrived, and its process is about to read it: it stays.
    if (plat::BytesWaiting(oldest->connection.socket)) {
      passed[passedCount++] = oldest;
      continue;
    }
    if (EndIfIdle(*oldest)) return true;
  }
  // No idle connection can go: the one whose request has been arriving longest.
  for (int tries = 0; tries < kMaxEvictTries; ++tries) {
    ServedConnection* oldest = nullptr;
    int64_t oldestSince = 0;
    for (ServedConnection* c = servedHead; c != nullptr; c = c->servedNext) {
      if (c->idleState.load() != kReading) continue;
      int64_t since = c->readingSinceMs.load(std::memory_order_relaxed);
      if (oldest == nullptr || since < oldestSince) {
        oldest = c;
        oldestSince = since;
      }
    }
    if (oldest == nullptr) return false;
    int expected = kReading;
    if (oldest->idleState.compare_exchange_strong(expected, kEnded)) {
      oldest->connection.socket.Shutdown();
      return true;
    }
  }
  return false;
}

}  // namespace olb
