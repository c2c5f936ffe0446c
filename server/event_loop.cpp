// The event loop and the table of open connections.
//
// Threads: the loop's own thread waits on the set and is the only one to take a waiting
// connection out of it (to receive its bytes, or to close it at the idle limit or after a
// shutdown). The main thread adds accepted connections and shuts connections down (a stop,
// the pool); a process holds the connection it serves and gives it back or closes it.
// tableLock guards every record's state and links, both lists, the open count and the
// generation; a socket is shut down or closed only under it, so a handle another thread
// shuts down is always alive. UpdateTrayTip runs under it; nothing else is taken inside.
#include "server/event_loop.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/published.h"
#include "console/tray.h"
#include "log/access_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/ready_set.h"
#include "platform/threads.h"
#include "server/quick_answer.h"
#include "server/request_gate.h"

namespace olb {
namespace {

constexpr int kReportsPerWait = 64;
// The loop looks at the idle list's tail at least this often.
constexpr int kLongestWaitMs = 250;
// A connection that has not begun a request is left alone this long after it was
// accepted: its first request may be on its way. A silent client is ended after it like
// any other.
constexpr int64_t kFirstRequestGraceMs = 1000;
// An eviction that finds only connections whose bytes have arrived gives up after this many.
constexpr int kMaxEvictTries = 8;

// A doubly linked list of records, newest at the head, oldest at the tail.
struct List {
  OpenConnection* head = nullptr;
  OpenConnection* tail = nullptr;
  void PushHead(OpenConnection* c) {
    c->prev = nullptr;
    c->next = head;
    if (head != nullptr) head->prev = c;
    head = c;
    if (tail == nullptr) tail = c;
  }
  void Unlink(OpenConnection* c) {
    if (c->prev != nullptr)
      c->prev->next = c->next;
    else if (head == c)
      head = c->next;
    if (c->next != nullptr)
      c->next->prev = c->prev;
    else if (tail == c)
      tail = c->prev;
    c->prev = c->next = nullptr;
  }
};

std::mutex tableLock;
List idleList;     // kWaiting connections
List readingList;  // kReading connections
List endedList;    // connections ended while waiting, for the loop to close
// Raised with the set's wake when endedList has connections: not every system reports a
// socket that this side shut down.
std::atomic<bool> loopWoken{false};
int32_t openCount = 0;
uint32_t servingGeneration = 0;  // every stop begins a new one
std::atomic<int> idleTimeMs{kIdleTimeMs};
plat::ReadySet* loopSet = nullptr;  // lives as long as the program
void (*readyHandler)(OpenConnection*) = nullptr;

// Under tableLock: closes and frees a record, taking it out of its list and the set.
void CloseLocked(OpenConnection* c) {
  if (c->state == LinkState::kWaiting)
    idleList.Unlink(c);
  else if (c->state == LinkState::kReading)
    readingList.Unlink(c);
  else if (c->state == LinkState::kEnded && c->inSet)
    endedList.Unlink(c);
  if (c->inSet) (void)loopSet->Remove(c->connection.socket);
  if (c->request != nullptr) ReleaseRequest(*c->request);
  // A TLS session says goodbye when the socket takes it at once, so that the client can
  // tell the end of an answer from a cut connection.
  if (c->connection.tls != nullptr && c->connection.tlsReady) (void)c->connection.tls->Close();
  c->connection.socket.Close();
  delete c;
  --openCount;
  UpdateTrayTip(openCount);
}

// Under tableLock: the connection, in the set, waits for its next request (again); closed
// instead when a stop came meanwhile.
void WaitLocked(OpenConnection* c, int64_t idleSinceMs) {
  if (c->generation != servingGeneration) {
    CloseLocked(c);
    return;
  }
  c->buffer.reset();
  c->connection.buffer = nullptr;
  c->connection.filled = c->connection.position = 0;
  c->idleSinceMs = idleSinceMs;
  c->state = LinkState::kWaiting;
  idleList.PushHead(c);
}

// The configuration that a round of reports answers requests with, pinned at the first.
struct Round {
  // A round is one request for a reload: it waits for the round, and a round that begins
  // during a reload waits for it.
  RequestPass pass;
  std::optional<PinnedConfiguration> configuration;
  // The common-log records of one round go out in one write, after its answers.
  CommonLogBatch batch;
};

// The loop's receive buffer: a connection the loop answers needs no buffer of its own, and
// one that goes to a process takes what is left of it.
char loopBuffer[kReceiveBufferSize];

// Loop thread: hands the connection with its buffered bytes to a process. It leaves the
// set: the process reads from its socket.
void HandOver(OpenConnection* c) {
  Connection& connection = c->connection;
  const int32_t left = connection.filled - connection.position;
  c->buffer = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  if (left > 0) std::memcpy(c->buffer.get(), connection.buffer + connection.position, size_t(left));
  connection.buffer = c->buffer.get();
  connection.filled = left;
  connection.position = 0;
  (void)loopSet->Remove(connection.socket);
  c->inSet = false;
  // The records of the answers given so far come before the process's.
  CommonLogBatch::WriteHeld();
  readyHandler(c);
}

// Loop thread: the set reported the connection.
void OnReport(OpenConnection* c, Round& round) {
  int64_t idleSinceMs = 0;
  {
    std::lock_guard<std::mutex> lock(tableLock);
    if (c->state != LinkState::kWaiting) {
      CloseLocked(c);  // shut down by a stop or the pool
      return;
    }
    c->state = LinkState::kTaken;
    idleList.Unlink(c);
    idleSinceMs = c->idleSinceMs;
  }
  Connection& connection = c->connection;
  connection.buffer = loopBuffer;
  connection.bufferSize = kReceiveBufferSize;
  // A TLS connection's handshake is a process's, bounded as a header block is.
  if (connection.tls != nullptr && !connection.tlsReady) {
    connection.filled = connection.position = 0;
    HandOver(c);
    return;
  }
  long received = connection.tls != nullptr
                      ? ReceiveSecureNow(connection)
                      : plat::ReceiveNow(connection.socket, connection.buffer, kReceiveBufferSize);
  if (received <= 0) {
    std::lock_guard<std::mutex> lock(tableLock);
    // Nothing there after all: it waits on, its idle time running from where it was.
    if (received == 0)
      WaitLocked(c, idleSinceMs);
    else
      CloseLocked(c);
    return;
  }
  connection.filled = int32_t(received);
  connection.position = 0;
  if (!round.configuration) round.configuration.emplace();
  switch (AnswerInLoop(*c)) {
    case LoopAnswer::kKeptAlive: {
      std::lock_guard<std::mutex> lock(tableLock);
      c->requestBegun = true;
      WaitLocked(c, plat::MonotonicMs());
      return;
    }
    case LoopAnswer::kEnds: {
      std::lock_guard<std::mutex> lock(tableLock);
      CloseLocked(c);
      return;
    }
    case LoopAnswer::kNotQuick:
    case LoopAnswer::kHandOver:
      HandOver(c);
      return;
  }
}

// Loop thread: closes the connections whose idle time is over; the wait until the next.
int ExpireIdle() {
  const int64_t now = plat::MonotonicMs();
  const int64_t limit = idleTimeMs.load();
  std::lock_guard<std::mutex> lock(tableLock);
  while (endedList.tail != nullptr) CloseLocked(endedList.tail);
  while (idleList.tail != nullptr && now - idleList.tail->idleSinceMs >= limit)
    CloseLocked(idleList.tail);
  if (idleList.tail == nullptr) return kLongestWaitMs;
  int64_t left = idleList.tail->idleSinceMs + limit - now;
  return left < kLongestWaitMs ? int(left) : kLongestWaitMs;
}

void LoopThread(void*) {
  void* tokens[kReportsPerWait];
  int waitMs = kLongestWaitMs;
  for (;;) {
    int count = loopSet->Wait(tokens, kReportsPerWait, waitMs);
    if (loopWoken.exchange(false)) loopSet->Calm();
    if (count > 0) {
      Round round;
      for (int i = 0; i < count; ++i) OnReport(static_cast<OpenConnection*>(tokens[i]), round);
    }
    if (count < 0) plat::SleepMs(kLongestWaitMs);
    waitMs = ExpireIdle();
  }
}

// Under tableLock: shuts a connection down and marks it ended. One that waits goes to the
// loop to be closed.
void EndLocked(OpenConnection* c) {
  if (c->state == LinkState::kReading) readingList.Unlink(c);
  const bool waiting = c->state == LinkState::kWaiting;
  if (waiting) {
    idleList.Unlink(c);
    endedList.PushHead(c);
  }
  c->state = LinkState::kEnded;
  c->connection.socket.Shutdown();
  if (waiting && !loopWoken.exchange(true)) loopSet->Wake();
}

}  // namespace

void SetIdleTime(int milliseconds) {
  idleTimeMs.store(milliseconds);
}

int StartEventLoop(void (*onReady)(OpenConnection*)) {
  if (loopSet != nullptr) return 0;
  auto* set = new plat::ReadySet;
  if (set->Open() != 0) {
    delete set;
    return -1;
  }
  loopSet = set;
  readyHandler = onReady;
  return plat::StartThread(LoopThread, nullptr, plat::kWorkerStackBytes);
}

bool HoldConnection(plat::Socket socket, const plat::SocketAddress& address,
                    std::shared_ptr<const plat::TlsServerContext> tlsContext) {
  auto* c = new OpenConnection;
  Connection& connection = c->connection;
  connection.socket = std::move(socket);
  if (tlsContext != nullptr) {
    connection.tls = std::make_unique<plat::TlsSession>();
    connection.tlsContext = std::move(tlsContext);
  }
  connection.clientAddress = address;
  connection.clientAddressLength = int32_t(sizeof(plat::SocketAddress));
  connection.reachedAddressPending = true;
  c->joinedMs = c->idleSinceMs = plat::MonotonicMs();
  std::lock_guard<std::mutex> lock(tableLock);
  c->generation = servingGeneration;
  ++openCount;
  UpdateTrayTip(openCount);
  if ((connection.tls != nullptr &&
       connection.tls->Start(*connection.tlsContext, connection.socket) != 0) ||
      loopSet == nullptr || loopSet->Add(connection.socket, c) != 0) {
    c->state = LinkState::kTaken;
    CloseLocked(c);
    return false;
  }
  c->inSet = true;
  idleList.PushHead(c);
  return true;
}

int32_t OpenConnectionCount() {
  std::lock_guard<std::mutex> lock(tableLock);
  return openCount;
}

void EnterReading(OpenConnection& open) {
  std::lock_guard<std::mutex> lock(tableLock);
  if (open.state == LinkState::kEnded) return;
  open.requestBegun = true;
  open.readingSinceMs = plat::MonotonicMs();
  open.state = LinkState::kReading;
  readingList.PushHead(&open);
}

bool LeaveReading(OpenConnection& open) {
  std::lock_guard<std::mutex> lock(tableLock);
  if (open.state == LinkState::kEnded) return false;
  readingList.Unlink(&open);
  open.state = LinkState::kServing;
  return true;
}

void ReturnToLoop(OpenConnection& open) {
  std::lock_guard<std::mutex> lock(tableLock);
  if (open.state == LinkState::kEnded || open.generation != servingGeneration ||
      loopSet->Add(open.connection.socket, &open) != 0) {
    CloseLocked(&open);
    return;
  }
  open.inSet = true;
  WaitLocked(&open, plat::MonotonicMs());
}

void CloseConnection(OpenConnection& open) {
  std::lock_guard<std::mutex> lock(tableLock);
  CloseLocked(&open);
}

bool StopAsked(const OpenConnection& open) {
  std::lock_guard<std::mutex> lock(tableLock);
  return open.generation != servingGeneration;
}

void EndIdleConnections() {
  std::lock_guard<std::mutex> lock(tableLock);
  ++servingGeneration;
  for (OpenConnection* c = idleList.head; c != nullptr; c = c->next)
    if (c->state == LinkState::kWaiting) EndLocked(c);
}

bool EvictForWaitingClient() {
  std::lock_guard<std::mutex> lock(tableLock);
  const int64_t now = plat::MonotonicMs();
  int tries = 0;
  // The idle list runs from the longest idle at its tail.
  for (OpenConnection* c = idleList.tail; c != nullptr && tries < kMaxEvictTries; c = c->prev) {
    if (c->state != LinkState::kWaiting) continue;
    if (!c->requestBegun && now - c->joinedMs < kFirstRequestGraceMs) continue;
    // Its request has arrived: the loop is about to take it.
    if (plat::BytesWaiting(c->connection.socket)) {
      ++tries;
      continue;
    }
    EndLocked(c);
    return true;
  }
  // No waiting connection can go: the one whose request has been arriving longest.
  if (readingList.tail == nullptr) return false;
  EndLocked(readingList.tail);
  return true;
}

}  // namespace olb
