// The list of served connections and their idle marks. A connection joins the list once
// when it starts and leaves it when it ends; between requests it only flips its own mark,
// so a keep-alive request takes no shared lock. The main thread only shuts a listed socket
// down (never closes it), under the list's lock: the worker that owns the socket leaves the
// list (taking that lock) before it closes it, so the handle the main thread uses is
// always alive.
#include "core/idle_list.h"

#include <atomic>
#include <mutex>

#include "core/parking.h"
#include "core/socket_layer.h"
#include "platform/clock.h"

namespace olb {
namespace {

// A connection's idle mark. Only the worker moves it between kBusy and kIdle; only the main
// thread (under servedLock) moves it from kIdle to kEnded. Both use compare-and-swap, so
// exactly one of them decides what an idle connection's next bytes mean.
constexpr int kBusy = 0;
constexpr int kIdle = 1;
constexpr int kEnded = 2;  // shut down by a stop or by the pool

// An eviction that loses every race to waking connections gives up after this many.
constexpr int kMaxEvictTries = 8;

std::mutex servedLock;  // guards the list links; no other lock is taken inside it
Connection* servedHead = nullptr;
std::atomic<uint32_t> servingGeneration{0};

// Main thread, under servedLock: shuts the connection down when it is idle.
bool EndIfIdle(Connection& connection) {
  int expected = kIdle;
  if (!connection.idleState.compare_exchange_strong(expected, kEnded)) return false;
  connection.socket.Shutdown();
  WakeParked(connection);
  return true;
}

}  // namespace

bool EnterIdleState(Connection& connection) {
  connection.idleSinceMs.store(plat::MonotonicMs(), std::memory_order_relaxed);
  connection.idleState.store(kIdle);
  // A stop raises the generation before it looks for idle connections: either it finds
  // this one idle, or this check sees the stop.
  if (!StopAsked(connection)) return true;
  (void)LeaveIdleState(connection);
  return false;
}

bool LeaveIdleState(Connection& connection) {
  int expected = kIdle;
  if (connection.idleState.compare_exchange_strong(expected, kBusy)) return true;
  // The main thread shuts the socket down under the lock: waiting for it means the
  // shutdown is over.
  std::lock_guard<std::mutex> lock(servedLock);
  return false;
}

bool IdleConnectionEnded(const Connection& connection) {
  return connection.idleState.load() == kEnded;
}

uint32_t CurrentServingGeneration() { return servingGeneration.load(); }

bool StopAsked(const Connection& connection) {
  return connection.generation != servingGeneration.load();
}

void JoinServedConnections(Connection& connection) {
  connection.idleState.store(kBusy);
  std::lock_guard<std::mutex> lock(servedLock);
  connection.servedPrev = nullptr;
  connection.servedNext = servedHead;
  if (servedHead != nullptr) servedHead->servedPrev = &connection;
  servedHead = &connection;
}

void LeaveServedConnections(Connection& connection) {
  std::lock_guard<std::mutex> lock(servedLock);
  if (connection.servedPrev != nullptr)
    connection.servedPrev->servedNext = connection.servedNext;
  else if (servedHead == &connection)
    servedHead = connection.servedNext;
  if (connection.servedNext != nullptr) connection.servedNext->servedPrev = connection.servedPrev;
  connection.servedPrev = connection.servedNext = nullptr;
}

int AwaitNextRequest(Connection& connection) {
  if (connection.position < connection.filled) return 0;  // a pipelined request is waiting
  if (!EnterIdleState(connection)) return -1;
  // Parked, a runner receives the first bytes (and may answer requests), marks the
  // connection busy and fills its buffer; otherwise the connection waits in its own
  // receive.
  long parked = ParkUntilRequest(connection);
  if (parked == kParkBuffered) return 0;
  long received = -1;
  bool ended = false;
  if (parked == kParkUnavailable) {
    received = WaitForRequestBytes(connection);
    ended = !LeaveIdleState(connection);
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
  for (Connection* c = servedHead; c != nullptr; c = c->servedNext) (void)EndIfIdle(*c);
}

bool EvictLongestIdle() {
  std::lock_guard<std::mutex> lock(servedLock);
  // A connection may leave the idle state while it is looked at; then the next oldest goes.
  for (int tries = 0; tries < kMaxEvictTries; ++tries) {
    Connection* oldest = nullptr;
    int64_t oldestSince = 0;
    for (Connection* c = servedHead; c != nullptr; c = c->servedNext) {
      if (c->idleState.load() != kIdle) continue;
      int64_t since = c->idleSinceMs.load(std::memory_order_relaxed);
      if (oldest == nullptr || since < oldestSince) {
        oldest = c;
        oldestSince = since;
      }
    }
    if (oldest == nullptr) return false;
    if (EndIfIdle(*oldest)) return true;
  }
  return false;
}

}  // namespace olb
