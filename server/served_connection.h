// A connection as the server serves it: the connection record, and the server's own marks
// of it (its serving generation, its place and state in the idle list, its quick-answer
// record), which the floors below never see.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/connection.h"

namespace olb {

struct QuickRecord;  // server/quick_answer.cpp

struct ServedConnection {
  explicit ServedConnection(Connection& served) : connection(served) {}
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  Connection& connection;
  // The serving generation the connection started in (a stop begins a new one).
  uint32_t generation = 0;
  // The idle list's marks (server/idle_list.cpp): the connection's place in the list of
  // served connections, and whether it waits for its next request.
  ServedConnection* servedPrev = nullptr;
  ServedConnection* servedNext = nullptr;
  std::atomic<int> idleState{0};
  std::atomic<int64_t> idleSinceMs{0};
  // While a request arrives (its header block or its body) or a refused one is drained:
  // since when. The pool ends the connection that has spent longest so when it needs a
  // process and none is idle.
  std::atomic<int64_t> readingSinceMs{0};
  // When the connection joined the list, and whether a request of it began to arrive: a
  // connection still waiting for its first request is left alone for a moment, as its
  // request may be on its way.
  int64_t joinedMs = 0;
  std::atomic<bool> requestBegun{false};
  // Once the connection has been parked (server/quick_answer.cpp): its record there.
  std::atomic<QuickRecord*> quick{nullptr};
};

}  // namespace olb
