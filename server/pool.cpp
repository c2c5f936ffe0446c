// The process pool. The main thread alone changes the table; a process touches only its
// own slot and the idle counters. Slots and counters are shared with the threads, so a
// process that is still serving when a stop gives up on it ends later on state that is
// still alive (its own slot and the counters of the pool it belonged to), never on
// released memory.
#include "server/pool.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "log/access_log.h"
#include "log/error_log.h"
#include "net/connection.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/messages.h"
#include "platform/syserror.h"
#include "platform/threads.h"
#include "server/accept_pause.h"
#include "server/connection_loop.h"
#include "server/idle_list.h"
#include "server/lifecycle.h"

namespace olb {
namespace {

// A dispatch that finds no idle process sleeps at most this long between checks; a
// process becoming idle or a posted message wakes it at once.
constexpr int kDispatchWaitMs = 200;
// While a connection waits for a full pool, a connection that holds a process without
// work for it is ended once at first and then at most once in this period: each ending
// frees a process within moments.
constexpr int kEvictPeriodMs = 1000;

struct PoolCounters {
  std::mutex lock;
  std::atomic<int32_t> idleCount{0};
  std::atomic<int32_t> idleLowWater{0};
};

struct ProcessSlot {
  int32_t processNumber = 0;
  plat::Event wakeEvent;
  plat::Event idleEvent;
  // Atomic: a reload retires a busy process while it may be reading its slot.
  std::atomic<int32_t> stopRequested{0};
  std::atomic<int32_t> releaseEvents{0};
  plat::SocketAddress clientAddress = {};
  plat::Socket socket;
  int32_t clientAddressLength = 0;
  uint32_t generation = 0;  // the serving generation at the handover
  std::shared_ptr<PoolCounters> counters;
  // Set once the process is ready for its first connection (or could not be started).
  std::atomic<bool> started{false};
};

struct PoolEntry {
  std::shared_ptr<ProcessSlot> slot;
  int32_t processNumber = 0;
};

struct ProcessPool {
  bool running = false;
  int32_t processCount = 0;
  int32_t nextNumber = kFirstProcessNumber;
  std::vector<PoolEntry> table;  // capacity maxProcesses; used [0, processCount)
  std::shared_ptr<PoolCounters> counters = std::make_shared<PoolCounters>();
  PoolSnapshot snapshot;
  const plat::Socket* listener = nullptr;
  // The idle events of the table, rebuilt before each poll; kept to spare an allocation
  // per connection.
  std::vector<plat::Event*> idleEvents;
};

ProcessPool gPool;
StopLimits gStopLimits;
// Accepts that failed for lack of descriptors, for their lines in the error log.
ShortageReport gShortage;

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

void IdleEventsOf(std::vector<plat::Event*>* out) {
  out->clear();
  for (int32_t i = 0; i < gPool.processCount; ++i)
    out->push_back(&gPool.table[size_t(i)].slot->idleEvent);
}

// True while a process added to the table is not ready for its first connection yet.
bool ProcessStarting() {
  for (int32_t i = 0; i < gPool.processCount; ++i)
    if (!gPool.table[size_t(i)].slot->started.load()) return true;
  return false;
}

bool NumberInUse(int32_t number) {
  for (int32_t i = 0; i < gPool.processCount; ++i)
    if (gPool.table[size_t(i)].processNumber == number) return true;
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

// Set while the main thread looks for an idle process: only then does a process becoming
// idle need to wake it.
std::atomic<bool> gDispatchWaiting{false};

void EnterIdleOn(PoolCounters& counters) {
  {
    std::lock_guard<std::mutex> lock(counters.lock);
    counters.idleCount.fetch_add(1);
  }
  if (gDispatchWaiting.load()) plat::KickMessageLoop();
}

void LeaveIdleOn(PoolCounters& counters) {
  std::lock_guard<std::mutex> lock(counters.lock);
  int32_t now = counters.idleCount.fetch_sub(1) - 1;
  if (now < counters.idleLowWater.load()) counters.idleLowWater.store(now);
}

void ProcessThread(void* raw) {
  std::shared_ptr<ProcessSlot> slot = std::move(*static_cast<std::shared_ptr<ProcessSlot>*>(raw));
  delete static_cast<std::shared_ptr<ProcessSlot>*>(raw);
  // Not cleared: a page of the buffer costs memory only once a receive reaches it.
  auto buffer = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  const int32_t processNumber = slot->processNumber;
  PoolCounters& counters = *slot->counters;
  int32_t stopRequested = 0;
  int32_t releaseEvents = 0;
  slot->started.store(true);
  do {
    slot->idleEvent.Raise();
    EnterIdleOn(counters);
    slot->wakeEvent.Wait();
    LeaveIdleOn(counters);
    stopRequested = slot->stopRequested;
    releaseEvents = slot->releaseEvents;
    // A connection handed over before a reload retired the process is served first: the
    // client is never dropped unanswered.
    if (slot->socket.valid()) {
      plat::Socket socket = std::move(slot->socket);
      ServeConnection(processNumber, buffer.get(), slot->clientAddressLength,
                      slot->clientAddress, std::move(socket), slot->generation);
    } else if (!stopRequested) {
      LogError("Invalid client socket");
    }
  } while (!stopRequested);
  // The acknowledgement a stop waits for; an expired process just ends.
  if (!releaseEvents) slot->idleEvent.Raise();
}

bool Dispatch(const plat::Socket* listener, plat::Socket* accepted,
              const plat::SocketAddress* acceptedAddress);

}  // namespace

int32_t ProcessesToExpire(int32_t idleLowWater, int32_t freeProcesses, int32_t divisor) {
  int32_t surplus = idleLowWater - freeProcesses;
  if (surplus <= 0) return 0;
  // A divisor below 1 is not refused by the settings; it is taken as 1 (end the whole
  // surplus) rather than dividing by zero or by a negative number.
  if (divisor < 1) divisor = 1;
  return (surplus + divisor - 1) / divisor;
}

void InitPoolLock() {
  // A new set of counters for every start: processes of an earlier run that outlived
  // their stop keep the old set.
  gPool.counters = std::make_shared<PoolCounters>();
}

void DeletePoolLock() {}

void StartProcessPool(const PoolSnapshot& snapshot, const plat::Socket* listener) {
  gPool.snapshot = snapshot;
  gPool.listener = listener;
  gPool.processCount = 0;
  gPool.table.clear();
  gPool.table.resize(size_t(snapshot.maxProcesses > 0 ? snapshot.maxProcesses : 0));
  for (int32_t i = 0; i < snapshot.initialProcesses; ++i) AddProcess();
  gPool.running = true;
}

bool PoolRunning() { return gPool.running; }

void SetStopLimits(const StopLimits& limits) { gStopLimits = limits; }

void OnListenEvent(uintptr_t socket, intptr_t eventWord) {
  if (gPool.listener == nullptr || !gPool.listener->valid() ||
      intptr_t(socket) != gPool.listener->native()) {
    LogError("Invalid client socket");
    return;
  }
  if ((eventWord & 0xffff) != intptr_t(plat::kListenAccept)) {
    LogError("Unknown Message");
    return;
  }
  constexpr intptr_t kNetDown = 10050;
  if (((eventWord >> 16) & 0xffff) == kNetDown) {
    LogCriticalError("Network Down");
    return;
  }
  DispatchConnection();
}

void DispatchConnection() {
  if (gPool.listener != nullptr) (void)DispatchConnectionFrom(*gPool.listener);
}

void ResumeAccepting() {
  plat::StopTimer(ACCEPT_PAUSE_TIMER_ID);
  if (gPool.running && gPool.listener != nullptr && gPool.listener->valid())
    ResumeListeningSocket(*gPool.listener, MSG_LISTEN_EVENT);
}

bool DispatchConnectionFrom(const plat::Socket& listener) {
  return Dispatch(&listener, nullptr, nullptr);
}

void DispatchAcceptedConnection(plat::Socket client, const plat::SocketAddress& address) {
  (void)Dispatch(nullptr, &client, &address);
}

namespace {

// Hands a connection to an idle process: the one waiting on `listener`, or, without one,
// `accepted` (from `acceptedAddress`), accepted already.
bool Dispatch(const plat::Socket* listener, plat::Socket* accepted,
              const plat::SocketAddress* acceptedAddress) {
  if (gPool.counters->idleCount.load() - 1 < gPool.snapshot.freeProcesses) AddProcess();
  std::vector<plat::Event*>& events = gPool.idleEvents;
  int index;
  bool grew = false;
  int64_t nextEvictMs = 0;
  // Raised before the first poll, so a process that becomes idle after it kicks the wait.
  gDispatchWaiting.store(true);
  struct ClearWaiting {
    ~ClearWaiting() { gDispatchWaiting.store(false); }
  } clearWaiting;
  for (;;) {
    IdleEventsOf(&events);
    index = plat::PollEvents(events.data(), int(events.size()));
    if (index != plat::kPollNone) break;
    // No process is idle, although the idle count (which the processes update a moment
    // after they are taken) said there were enough: without a new process this connection
    // would wait for a keep-alive connection to end. Grow once, within maxProcesses.
    if (!grew) {
      grew = true;
      AddProcess();
      continue;
    }
    // The pool is at its maximum: a client that holds a process while the process has
    // nothing to work on (it sends nothing, or its request slowly) gives it up to the one
    // that waits, unless a process just added is about to take it. When none could go,
    // the next round looks again.
    if (gPool.processCount >= gPool.snapshot.maxProcesses &&
        plat::MonotonicMs() >= nextEvictMs && !ProcessStarting() && EvictForWaitingClient())
      nextEvictMs = plat::MonotonicMs() + kEvictPeriodMs;
    // No idle process: keep the main window answering while waiting for one.
    plat::Message message;
    if (plat::TakeMessage(&message)) {
      if (message.message == plat::kMsgQuit) {
        plat::PostQuit(int(message.wParam));
        return true;
      }
      MainWindowProc(message.message, message.wParam, message.lParam);
      // A stop dispatched meanwhile released the slots: the pending connection stays
      // with the listening socket, which the stop closed or the restart serves.
      if (!gPool.running) return true;
      continue;
    }
    plat::WaitMessageOrKick(kDispatchWaitMs);
  }
  // Found (or failed): a process that becomes idle from here on has no wait to end. Cleared
  // before the handover, whose wake lets the taken process run (and others end their
  // connections) while this thread has not returned yet.
  gDispatchWaiting.store(false);
  if (index == plat::kPollFailed) {
    LogCriticalError("Failure waiting for an available thread");
    return true;
  }
  if (index >= gPool.processCount) {
    LogCriticalError("Process Snafu");
    return true;
  }
  ProcessSlot& slot = *gPool.table[size_t(index)].slot;
  plat::Socket client;
  plat::SocketAddress address = {};
  int systemError = 0;
  if (accepted != nullptr) {
    client = std::move(*accepted);
    address = *acceptedAddress;
  } else if (AcceptClient(*listener, &client, &address, &systemError) == kAcceptShortage) {
    // The process was not woken: it is idle again, and the connection waits in the queue.
    slot.idleEvent.Raise();
    PauseAccepting(systemError);
    return false;
  }
  if (client.valid()) WriteShortageLine(gShortage.Recovered(plat::MonotonicMs()));
  CountConnection();
  slot.clientAddress = address;
  slot.stopRequested = 0;
  slot.socket = std::move(client);
  slot.clientAddressLength = int32_t(sizeof(plat::SocketAddress));
  // A stop runs on this thread after this handover: the connection belongs to the
  // generation it ends.
  slot.generation = CurrentServingGeneration();
  slot.releaseEvents = 0;
  slot.wakeEvent.Raise();
  return true;
}

}  // namespace

void AddProcess() {
  if (gPool.processCount >= gPool.snapshot.maxProcesses ||
      gPool.processCount >= int32_t(gPool.table.size()))
    return;
  PoolEntry& entry = gPool.table[size_t(gPool.processCount)];
  gPool.processCount += 1;
  entry.processNumber = NextProcessNumber();
  entry.slot = std::make_shared<ProcessSlot>();
  entry.slot->processNumber = entry.processNumber;
  entry.slot->counters = gPool.counters;
  auto* handoff = new std::shared_ptr<ProcessSlot>(entry.slot);
  if (plat::StartThread(ProcessThread, handoff, plat::kWorkerStackBytes) != 0) {
    delete handoff;
    entry.slot->started.store(true);  // nobody to wait for
  }
}

void CheckTimeToLive() {
  PoolCounters& counters = *gPool.counters;
  int32_t n = ProcessesToExpire(counters.idleLowWater.load(), gPool.snapshot.freeProcesses,
                                gPool.snapshot.timeToLiveChecking);
  std::vector<plat::Event*>& events = gPool.idleEvents;
  for (int32_t k = 0; k < n; ++k) {
    IdleEventsOf(&events);
    int index = plat::PollEvents(events.data(), int(events.size()));
    if (index == plat::kPollNone) break;
    if (index == plat::kPollFailed) {
      LogError("Failure waiting for an available thread");
      break;
    }
    if (index >= gPool.processCount) {
      LogCriticalError("Process Snafu");
      break;
    }
    std::shared_ptr<ProcessSlot> slot = gPool.table[size_t(index)].slot;
    slot->stopRequested = 1;
    slot->releaseEvents = 1;
    slot->wakeEvent.Raise();
    for (int32_t i = index; i + 1 < gPool.processCount; ++i)
      gPool.table[size_t(i)] = std::move(gPool.table[size_t(i) + 1]);
    gPool.processCount -= 1;
    gPool.table[size_t(gPool.processCount)] = PoolEntry{};
  }
  std::lock_guard<std::mutex> lock(counters.lock);
  counters.idleLowWater.store(gPool.processCount);
}

void StopAllProcesses() {
  // Idle connections end now; busy ones after their current request.
  EndIdleConnections();
  std::vector<plat::Event*>& events = gPool.idleEvents;
  IdleEventsOf(&events);
  (void)plat::WaitAllEvents(events.data(), int(events.size()), gStopLimits.idleWaitMs);
  for (int32_t i = 0; i < gPool.processCount; ++i) {
    ProcessSlot& slot = *gPool.table[size_t(i)].slot;
    slot.stopRequested = 1;
    slot.releaseEvents = 0;
    slot.idleEvent.Lower();
    slot.wakeEvent.Raise();
  }
  (void)plat::WaitAllEvents(events.data(), int(events.size()), gStopLimits.ackWaitMs);
  gPool.table.clear();
  gPool.processCount = 0;
  gPool.counters->idleCount.store(0);
  gPool.counters->idleLowWater.store(0);
  gPool.running = false;
  gPool.listener = nullptr;
}

void RetireAllProcesses() {
  // Idle processes end at once; a busy one serves its connection to its end (under the
  // configuration it started with) and then ends: its wake stays raised until it waits.
  for (int32_t i = 0; i < gPool.processCount; ++i) {
    ProcessSlot& slot = *gPool.table[size_t(i)].slot;
    // In this order: a process that sees the stop also sees that nobody waits for its end.
    slot.releaseEvents = 1;
    slot.stopRequested = 1;
    slot.wakeEvent.Raise();
  }
  gPool.table.clear();
  gPool.processCount = 0;
  gPool.running = false;
  gPool.listener = nullptr;
}

void EnterIdle() { EnterIdleOn(*gPool.counters); }
void LeaveIdle() { LeaveIdleOn(*gPool.counters); }

int32_t PoolProcessCount() { return gPool.processCount; }
int32_t PoolIdleCount() { return gPool.counters->idleCount.load(); }
int32_t PoolIdleLowWater() { return gPool.counters->idleLowWater.load(); }
int32_t PoolProcessNumberAt(int32_t index) {
  return (index >= 0 && index < gPool.processCount) ? gPool.table[size_t(index)].processNumber : 0;
}

}  // namespace olb
