// The process pool and the accepting of connections.
//
// Threads: the main thread accepts, changes the table (start, growth on the timer, expiry,
// stop, retirement) and decides when a slot is free; the event loop's thread queues ready
// connections and may grow the pool for them; each process serves what it takes from the
// queue. poolLock guards the table, the queue, the counts and every process's record; it
// is never held while a request is served, and no other lock is taken inside it.
#include "server/pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/syserror.h"
#include "platform/threads.h"
#include "server/accept_pause.h"
#include "server/connection_loop.h"
#include "server/event_loop.h"
#include "server/lifecycle.h"

namespace olb {
namespace {

// While a client is held back for want of a slot, the listening socket is looked at again
// this often; a connection that holds a slot without work for it is ended at once at first
// and then at most once in kEvictPeriodMs, unless a slot came free since.
constexpr int kHeldBackRetryMs = 10;
constexpr int kEvictPeriodMs = 1000;
// Connections taken from the listening socket per notification: the window's messages are
// served between batches.
constexpr int kAcceptBatch = 256;

// One process. Shared with its thread: a retired process that still serves ends on its own
// record, never on released memory.
struct ProcessRecord {
  int32_t processNumber = 0;
  bool stop = false;  // end instead of taking more work
  bool idle = false;  // waits in the queue
  bool ended = false;
};

struct ProcessPool {
  bool running = false;
  int32_t nextNumber = kFirstProcessNumber;
  std::vector<std::shared_ptr<ProcessRecord>> table;  // in the order they were added
  std::deque<OpenConnection*> queue;                  // ready connections, oldest first
  int32_t idleCount = 0;
  int32_t idleLowWater = 0;
  int32_t busyCount = 0;      // processes serving, the retired ones among them
  int32_t startingCount = 0;  // started and not yet waiting for work
  PoolSnapshot snapshot;
  const plat::Socket* listener = nullptr;
  SecureListener secure;
};

std::mutex poolLock;
std::condition_variable workQueued;   // a connection was queued, or processes must end
std::condition_variable poolChanged;  // a process became idle or ended
ProcessPool gPool;
StopLimits gStopLimits;
// Accepts that failed for lack of descriptors, for their lines in the error log.
ShortageReport gShortage;
bool gHeldBack = false;  // main thread only
int64_t gNextEvictMs = 0;

// Writes a line about the shortage. ERROR.TXT needs a descriptor of its own to be opened:
// the spare one is given up for it and taken again.
void WriteShortageLine(const std::string& line) {
  if (line.empty()) return;
  plat::ReleaseSpareDescriptor();
  LogError(line.c_str());
  plat::KeepSpareDescriptor();
}

// Accepting failed for lack of descriptors: the listening socket is not watched for a
// moment (retrying at once would fail again, and again), and the connection stays queued.
void PauseAccepting(int systemError) {
  PauseListeningSocket();
  plat::StartTimer(ACCEPT_PAUSE_TIMER_ID, kAcceptPauseMs);
  WriteShortageLine(gShortage.Failed(plat::MonotonicMs(), plat::ErrorText(systemError)));
}

// Under poolLock.
bool NumberInUse(int32_t number) {
  for (const auto& record : gPool.table)
    if (record->processNumber == number) return true;
  return false;
}

int32_t NextProcessNumber() {
  int32_t candidate = gPool.nextNumber;
  for (int32_t tries = 0; tries <= kLastProcessNumber - kFirstProcessNumber; ++tries) {
    int32_t following = candidate == kLastProcessNumber ? kFirstProcessNumber : candidate + 1;
    if (!NumberInUse(candidate)) {
      gPool.nextNumber = following;
      return candidate;
    }
    candidate = following;
  }
  return candidate;  // cannot happen: the table never holds more than 999 processes
}

void ProcessThread(void* raw) {
  std::shared_ptr<ProcessRecord> self =
      std::move(*static_cast<std::shared_ptr<ProcessRecord>*>(raw));
  delete static_cast<std::shared_ptr<ProcessRecord>*>(raw);
  std::unique_lock<std::mutex> lock(poolLock);
  --gPool.startingCount;
  while (!self->stop) {
    self->idle = true;
    ++gPool.idleCount;
    poolChanged.notify_all();
    workQueued.wait(lock, [&] { return self->stop || !gPool.queue.empty(); });
    // Whoever stopped an idle process took it out of the counts.
    if (self->stop) break;
    self->idle = false;
    if (--gPool.idleCount < gPool.idleLowWater) gPool.idleLowWater = gPool.idleCount;
    OpenConnection* open = gPool.queue.front();
    gPool.queue.pop_front();
    ++gPool.busyCount;
    lock.unlock();
    ServeConnection(*open, self->processNumber);
    lock.lock();
    --gPool.busyCount;
  }
  self->ended = true;
  // A wake this process took for a queued connection goes on to another.
  if (!gPool.queue.empty()) workQueued.notify_one();
  poolChanged.notify_all();
}

// Under poolLock.
void AddProcessLocked() {
  const int32_t most =
      std::min<int32_t>(gPool.snapshot.maxProcesses, kLastProcessNumber - kFirstProcessNumber + 1);
  if (int32_t(gPool.table.size()) >= most) return;
  auto record = std::make_shared<ProcessRecord>();
  record->processNumber = NextProcessNumber();
  auto* handoff = new std::shared_ptr<ProcessRecord>(record);
  ++gPool.startingCount;
  if (plat::StartThread(ProcessThread, handoff, plat::kWorkerStackBytes) != 0) {
    --gPool.startingCount;
    delete handoff;
    return;
  }
  gPool.table.push_back(std::move(record));
}

// Loop thread: a connection whose request's first bytes are buffered waits for a process.
void QueueReady(OpenConnection* open) {
  std::lock_guard<std::mutex> lock(poolLock);
  gPool.queue.push_back(open);
  if (gPool.running) {
    // Idle (or starting) processes that no queued connection is promised to.
    const int32_t spare = gPool.idleCount + gPool.startingCount - int32_t(gPool.queue.size());
    if (spare < 0) AddProcessLocked();
    if (spare < gPool.snapshot.freeProcesses) AddProcessLocked();
  }
  workQueued.notify_one();
}

// Under poolLock: the process ends when it next looks, at once when idle. True when it
// was idle.
bool StopLocked(ProcessRecord& record) {
  record.stop = true;
  if (!record.idle) return false;
  record.idle = false;
  --gPool.idleCount;
  return true;
}

// What TakeConnection did.
enum class Took { kOne, kNone, kShortage };

// Main thread: takes one connection from `listener`, or hands over `accepted`. On a
// shortage of descriptors accepting pauses.
Took TakeConnection(const plat::Socket* listener, plat::Socket* accepted,
                    const plat::SocketAddress* acceptedAddress, bool secure) {
  plat::Socket client;
  plat::SocketAddress address = {};
  int systemError = 0;
  if (accepted != nullptr) {
    client = std::move(*accepted);
    address = *acceptedAddress;
  } else {
    switch (AcceptClient(*listener, &client, &address, &systemError)) {
      case kAcceptShortage:
        PauseAccepting(systemError);
        return Took::kShortage;
      case kAcceptNone:
        return Took::kNone;
      default:
        break;
    }
  }
  if (!client.valid()) return Took::kOne;
  WriteShortageLine(gShortage.Recovered(plat::MonotonicMs()));
  CountConnection();
  (void)HoldConnection(std::move(client), address,
                       secure ? gPool.secure.context : nullptr);
  return Took::kOne;
}

}  // namespace

int32_t ProcessesToExpire(int32_t idleLowWater, int32_t freeProcesses, int32_t divisor) {
  int32_t surplus = idleLowWater - freeProcesses;
  if (surplus <= 0) return 0;
  // A divisor below 1 is not refused by the settings; it is taken as 1 (end the whole
  // surplus) rather than dividing by zero or by a negative number.
  if (divisor < 1) divisor = 1;
  return (surplus + divisor - 1) / divisor;
}

void StartProcessPool(const PoolSnapshot& snapshot, const plat::Socket* listener,
                      SecureListener secure) {
  (void)StartEventLoop(QueueReady);
  std::lock_guard<std::mutex> lock(poolLock);
  gPool.snapshot = snapshot;
  gPool.listener = listener;
  gPool.secure = std::move(secure);
  gPool.table.clear();
  gPool.idleLowWater = 0;
  for (int32_t i = 0; i < snapshot.initialProcesses; ++i) AddProcessLocked();
  gPool.running = true;
  // Connections that became ready while no pool ran (a reload) are served now.
  for (size_t i = gPool.table.size(); i < gPool.queue.size(); ++i) AddProcessLocked();
  gHeldBack = false;
  gNextEvictMs = 0;
}

bool PoolRunning() {
  std::lock_guard<std::mutex> lock(poolLock);
  return gPool.running;
}

void SetStopLimits(const StopLimits& limits) {
  gStopLimits = limits;
}

namespace {

// Main thread: what a listening socket's notification reports.
bool ListenEventAccepts(const plat::Socket* listener, uintptr_t socket, intptr_t eventWord) {
  if (listener == nullptr || !listener->valid() || intptr_t(socket) != listener->native()) {
    LogError("Invalid client socket");
    return false;
  }
  switch (plat::DecodeListenEvent(eventWord)) {
    case plat::ListenEvent::kUnknown:
      LogError("Unknown Message");
      return false;
    case plat::ListenEvent::kNetworkDown:
      LogCriticalError("Network Down");
      return false;
    case plat::ListenEvent::kAccept:
      break;
  }
  return true;
}

// What accepting from one listening socket came to.
enum class Accepted { kDone, kHeldBack, kStopped };

// Main thread: takes the connections waiting on `listener` while a slot is free.
Accepted AcceptFrom(const plat::Socket* listener, bool secure) {
  if (listener == nullptr || !listener->valid()) return Accepted::kDone;
  for (int i = 0; i < kAcceptBatch; ++i) {
    const bool full = OpenConnectionCount() >= gPool.snapshot.maxProcesses;
    // Only a full pool looks before it accepts: anywhere else an accept that finds nobody
    // ends the batch.
    if (full && !plat::ListenerHasPending(*listener)) break;
    // A pool without a process serves nothing: the first client ends the server.
    if (gPool.snapshot.maxProcesses <= 0) {
      LogCriticalError("Failure waiting for an available thread");
      return Accepted::kStopped;
    }
    if (full) {
      // Held back: the client waits in the queue until a slot is free, and one that holds
      // a slot without work for it gives it up.
      const int64_t now = plat::MonotonicMs();
      if (now >= gNextEvictMs && EvictForWaitingClient()) gNextEvictMs = now + kEvictPeriodMs;
      if (!gHeldBack) {
        gHeldBack = true;
        PauseListeningSocket();
        plat::StartTimer(HELD_BACK_TIMER_ID, kHeldBackRetryMs);
      }
      return Accepted::kHeldBack;
    }
    gNextEvictMs = 0;
    const Took took = TakeConnection(listener, nullptr, nullptr, secure);
    if (took == Took::kShortage) return Accepted::kStopped;
    if (took == Took::kNone) break;
  }
  return Accepted::kDone;
}

// Main thread: both listening sockets are notified again.
void ResumeBothListeners() {
  ResumeListeningSocket(*gPool.listener, plat::kMsgListenEvent);
  if (gPool.secure.socket != nullptr) ResumeSecureListeningSocket(*gPool.secure.socket);
}

}  // namespace

void OnListenEvent(uintptr_t socket, intptr_t eventWord) {
  if (ListenEventAccepts(gPool.listener, socket, eventWord)) AcceptConnections();
}

void OnSecureListenEvent(uintptr_t socket, intptr_t eventWord) {
  if (ListenEventAccepts(gPool.secure.socket, socket, eventWord)) AcceptConnections();
}

void AcceptConnections() {
  const plat::Socket* listener = gPool.listener;
  if (listener == nullptr || !listener->valid() || !PoolRunning()) return;
  if (AcceptFrom(listener, false) != Accepted::kDone) return;
  if (AcceptFrom(gPool.secure.socket, true) != Accepted::kDone) return;
  if (gHeldBack) {
    gHeldBack = false;
    plat::StopTimer(HELD_BACK_TIMER_ID);
    ResumeBothListeners();
  }
}

void ResumeAccepting() {
  plat::StopTimer(ACCEPT_PAUSE_TIMER_ID);
  if (!PoolRunning() || gPool.listener == nullptr || !gPool.listener->valid()) return;
  if (gHeldBack) {
    AcceptConnections();
    return;
  }
  ResumeBothListeners();
}

bool DispatchConnectionFrom(const plat::Socket& listener, bool secure) {
  return TakeConnection(&listener, nullptr, nullptr, secure) != Took::kShortage;
}

void DispatchAcceptedConnection(plat::Socket client, const plat::SocketAddress& address,
                                bool secure) {
  (void)TakeConnection(nullptr, &client, &address, secure);
}

void AddProcess() {
  std::lock_guard<std::mutex> lock(poolLock);
  AddProcessLocked();
}

void CheckTimeToLive() {
  std::lock_guard<std::mutex> lock(poolLock);
  int32_t n = ProcessesToExpire(gPool.idleLowWater, gPool.snapshot.freeProcesses,
                                gPool.snapshot.timeToLiveChecking);
  // The idle processes lowest in the table end first; the rest keep their order.
  for (size_t i = 0; i < gPool.table.size() && n > 0;) {
    if (gPool.table[i]->idle) {
      (void)StopLocked(*gPool.table[i]);
      gPool.table.erase(gPool.table.begin() + ptrdiff_t(i));
      --n;
      continue;
    }
    ++i;
  }
  workQueued.notify_all();
  gPool.idleLowWater = int32_t(gPool.table.size());
}

void StopAllProcesses() {
  // Idle connections end now; busy ones after their current request.
  EndIdleConnections();
  std::unique_lock<std::mutex> lock(poolLock);
  (void)poolChanged.wait_for(lock, std::chrono::milliseconds(gStopLimits.idleWaitMs),
                             [] { return gPool.busyCount == 0 && gPool.queue.empty(); });
  std::vector<std::shared_ptr<ProcessRecord>> idle;
  for (auto& record : gPool.table)
    if (StopLocked(*record)) idle.push_back(record);
  gPool.table.clear();
  workQueued.notify_all();
  // The idle ones acknowledge; a busy one ends when its client is done.
  (void)poolChanged.wait_for(lock, std::chrono::milliseconds(gStopLimits.ackWaitMs), [&] {
    for (const auto& record : idle)
      if (!record->ended) return false;
    return true;
  });
  // What no process took is over with the stop.
  std::deque<OpenConnection*> left = std::move(gPool.queue);
  gPool.queue.clear();
  gPool.idleLowWater = 0;
  gPool.running = false;
  gPool.listener = nullptr;
  gPool.secure = {};
  lock.unlock();
  for (OpenConnection* open : left) CloseConnection(*open);
  plat::StopTimer(HELD_BACK_TIMER_ID);
  gHeldBack = false;
}

void RetireAllProcesses() {
  // Idle processes end at once; a busy one finishes its request (under the configuration
  // it started with) and then ends.
  std::lock_guard<std::mutex> lock(poolLock);
  for (auto& record : gPool.table) (void)StopLocked(*record);
  gPool.table.clear();
  workQueued.notify_all();
  gPool.running = false;
  gPool.listener = nullptr;
  gPool.secure = {};
  plat::StopTimer(HELD_BACK_TIMER_ID);
  gHeldBack = false;
}

int32_t PoolProcessCount() {
  std::lock_guard<std::mutex> lock(poolLock);
  return int32_t(gPool.table.size());
}
int32_t PoolIdleCount() {
  std::lock_guard<std::mutex> lock(poolLock);
  return gPool.idleCount;
}
int32_t PoolProcessNumberAt(int32_t index) {
  std::lock_guard<std::mutex> lock(poolLock);
  return (index >= 0 && size_t(index) < gPool.table.size())
             ? gPool.table[size_t(index)]->processNumber
             : 0;
}

}  // namespace olb
