// The list of idle connections, under its own lock. The main thread only shuts a listed
// socket down (never closes it): the worker that owns the socket leaves the list before it
// closes it, so the handle the main thread uses is always alive.
#include "core/idle_list.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "core/socket_layer.h"
#include "platform/clock.h"

namespace olb {
namespace {

struct IdleEntry {
  Connection* connection = nullptr;
  int64_t sinceMs = 0;
  bool ended = false;  // shut down by a stop or by the pool
};

std::mutex idleLock;  // guards idleList; no other lock is taken inside it
std::vector<IdleEntry> idleList;
std::atomic<uint32_t> servingGeneration{0};

}  // namespace

uint32_t CurrentServingGeneration() { return servingGeneration.load(); }

bool StopAsked(const Connection& connection) {
  return connection.generation != servingGeneration.load();
}

int AwaitNextRequest(Connection& connection) {
  if (connection.position < connection.filled) return 0;  // a pipelined request is waiting
  {
    std::lock_guard<std::mutex> lock(idleLock);
    if (StopAsked(connection)) return -1;
    idleList.push_back(IdleEntry{&connection, plat::MonotonicMs(), false});
  }
  long received = ReadSocket(connection, connection.buffer, connection.bufferSize);
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(idleLock);
    for (size_t i = 0; i < idleList.size(); ++i) {
      if (idleList[i].connection != &connection) continue;
      ended = idleList[i].ended;
      idleList[i] = idleList.back();
      idleList.pop_back();
      break;
    }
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
  std::lock_guard<std::mutex> lock(idleLock);
  servingGeneration.fetch_add(1);
  for (IdleEntry& entry : idleList) {
    entry.ended = true;
    entry.connection->socket.Shutdown();
  }
}

bool EvictLongestIdle() {
  std::lock_guard<std::mutex> lock(idleLock);
  IdleEntry* oldest = nullptr;
  for (IdleEntry& entry : idleList)
    if (!entry.ended && (oldest == nullptr || entry.sinceMs < oldest->sinceMs)) oldest = &entry;
  if (oldest == nullptr) return false;
  oldest->ended = true;
  oldest->connection->socket.Shutdown();
  return true;
}

}  // namespace olb
