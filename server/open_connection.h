// One open connection as the server holds it: the connection record, where it is (its one
// state), and what the loop hands a process with it.
#pragma once

#include <cstdint>
#include <memory>

#include "http/request.h"
#include "http/response.h"
#include "net/connection.h"

namespace olb {

// An answer begun in the loop that the socket did not take whole.
struct HeldAnswer {
  PreparedFile file;
  uint64_t sent = 0;  // header and body bytes that went out
};

// Where a connection is, and who may act on it.
enum class LinkState : uint8_t {
  kWaiting,  // in the loop's set, waiting for bytes (in the idle list, oldest at its tail)
  kTaken,    // the loop receives its first bytes, or a process is about to serve them
  kReading,  // a process reads its request (head or body): the pool may end it
  kServing,  // a process answers its request
  kEnded,    // shut down by a stop or by the pool; closed by whoever holds it next
};

struct OpenConnection {
  Connection connection;
  // The receive buffer, held only while the connection is not waiting.
  std::unique_ptr<char[]> buffer;
  // A request the loop read but does not answer (with the reader's result), and an answer
  // it began that the socket did not take whole: the process that takes the connection
  // goes on with them.
  std::unique_ptr<HttpRequest> request;
  int readResult = kReadFailed;
  std::unique_ptr<HeldAnswer> held;
  LinkState state = LinkState::kWaiting;
  bool inSet = false;       // in the loop's set (while waiting, and while the loop answers it)
  uint32_t generation = 0;  // the serving generation it was accepted in
  int64_t joinedMs = 0;
  bool requestBegun = false;
  int64_t idleSinceMs = 0;     // while waiting
  int64_t readingSinceMs = 0;  // while reading
  // The links of the idle list (kWaiting) or of the reading list (kReading).
  OpenConnection* prev = nullptr;
  OpenConnection* next = nullptr;
};

}  // namespace olb
