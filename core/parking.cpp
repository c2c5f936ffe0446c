// Parked connections and the runner threads that watch them. Each parked connection has a
// park record whose state says who holds the connection:
//   kFree      the process (not parked), or the record is unused;
//   kArming    the process or a runner is arming the socket in the set;
//   kRecheck   a report came while it was being armed: the armer looks again;
//   kParked    in the set, nobody acts on it;
//   kRunner    a runner took it on a report;
//   kHandedBack the runner is done: `result` tells the process what happened.
// Records are never freed (they go back to a free list): a report that a runner takes
// from the set after the connection ended finds a record that is free, or that serves
// another connection, and either way only compares its state.
#include "core/parking.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/idle_list.h"
#include "core/socket_layer.h"
#include "platform/clock.h"
#include "platform/ready_set.h"
#include "platform/threads.h"

namespace olb {

struct ParkRecord {
  std::atomic<int> state{0};
  Connection* connection = nullptr;  // while not kFree
  long result = 0;                   // with kHandedBack
  plat::Event wake;
  ParkRecord* nextFree = nullptr;
};

namespace {

constexpr int kFree = 0;
constexpr int kArming = 1;
constexpr int kRecheck = 2;
constexpr int kParked = 3;
constexpr int kRunner = 4;
constexpr int kHandedBack = 5;

constexpr int kMaxRunners = 2;
constexpr int kReportsPerWait = 32;
// A process whose parked connection is over while a runner holds it looks again this often.
constexpr int kRecheckMs = 10;

std::atomic<int> parkedIdleTimeMs{kParkedIdleTimeMs};

// The set lives as long as the program: a process that outlives a stop may still take its
// connection out of it.
plat::ReadySet& Set() {
  static plat::ReadySet& set = *new plat::ReadySet;
  return set;
}
std::atomic<bool> runnersActive{false};
std::vector<std::thread> runners;  // main thread only

std::mutex freeLock;
ParkRecord* freeRecords = nullptr;

ParkRecord* AcquireRecord() {
  {
    std::lock_guard<std::mutex> lock(freeLock);
    if (freeRecords != nullptr) {
      ParkRecord* record = freeRecords;
      freeRecords = record->nextFree;
      return record;
    }
  }
  return new ParkRecord;  // never freed, see above
}

void ReleaseRecord(ParkRecord* record) {
  record->connection = nullptr;
  record->state.store(kFree);
  std::lock_guard<std::mutex> lock(freeLock);
  record->nextFree = freeRecords;
  freeRecords = record;
}

// Arms the record's socket; the caller holds the record (kArming). True when it is parked;
// false when a report came meanwhile (the caller holds it again) or arming failed
// (`failed` set).
bool Arm(ParkRecord& record, bool* failed) {
  *failed = Set().Arm(record.connection->socket, &record) != 0;
  if (*failed) return false;
  int expected = kArming;
  return record.state.compare_exchange_strong(expected, kParked);
}

void HandBack(ParkRecord& record, long result) {
  record.result = result;
  record.state.store(kHandedBack);
  record.wake.Raise();
}

// Runner, holding the record: parks its connection again. True when done (parked, or
// handed back when the set refused it); false when a report came meanwhile and the runner
// holds it again.
bool ParkAgain(ParkRecord& record) {
  record.state.store(kArming);
  bool failed = false;
  if (Arm(record, &failed)) return true;
  if (failed) {
    HandBack(record, kParkUnavailable);
    return true;
  }
  record.state.store(kRunner);
  return false;
}

// Runner: one report of the set.
void TakeReport(ParkRecord& record) {
  int expected = kParked;
  if (!record.state.compare_exchange_strong(expected, kRunner)) {
    // Being armed: the armer must look again. Any other state: an old report.
    if (expected == kArming) (void)record.state.compare_exchange_strong(expected, kRecheck);
    return;
  }
  for (;;) {
    Connection& connection = *record.connection;
    long received = plat::ReceiveNow(connection.socket, connection.buffer,
                                     size_t(connection.bufferSize));
    // Nothing there yet (an old report): park it again.
    if (received == 0) {
      if (ParkAgain(record)) return;
      continue;
    }
    if (!LeaveIdleState(connection) || received < 0) {
      HandBack(record, kParkEnded);
      return;
    }
    connection.filled = int32_t(received);
    connection.position = 0;
    switch (ServeParkedRequest(connection)) {
      case kParkedServed:
        if (!EnterIdleState(connection)) {
          HandBack(record, kParkEnded);
          return;
        }
        if (ParkAgain(record)) return;
        continue;
      case kParkedBuffered:
      case kParkedRead:
        HandBack(record, kParkBuffered);
        return;
      case kParkedEnded:
        HandBack(record, kParkEnded);
        return;
    }
    return;
  }
}

void RunnerThread() {
  void* tokens[kReportsPerWait];
  while (runnersActive.load()) {
    int count = Set().Wait(tokens, kReportsPerWait, -1);
    if (count < 0) break;
    for (int i = 0; i < count; ++i) TakeReport(*static_cast<ParkRecord*>(tokens[i]));
  }
}

}  // namespace

void SetParkedIdleTime(int milliseconds) { parkedIdleTimeMs.store(milliseconds); }

void StartRunners() {
  if (runnersActive.load()) return;
  if (!Set().valid() && Set().Open() != 0) return;
  Set().Calm();
  int count = int(std::min<unsigned>(std::max(std::thread::hardware_concurrency(), 1u),
                                     unsigned(kMaxRunners)));
  runnersActive.store(true);
  for (int i = 0; i < count; ++i) runners.emplace_back(RunnerThread);
}

void StopRunners() {
  if (!runnersActive.load()) return;
  runnersActive.store(false);
  Set().Wake();
  for (std::thread& runner : runners) runner.join();
  runners.clear();
  Set().Calm();
}

long ParkUntilRequest(Connection& connection) {
  if (!runnersActive.load()) return kParkUnavailable;
  if (connection.parkRecord.load() == nullptr) connection.parkRecord.store(AcquireRecord());
  ParkRecord& record = *connection.parkRecord.load();
  record.connection = &connection;
  record.state.store(kArming);
  bool failed = false;
  if (!Arm(record, &failed)) {
    // Bytes are there already (or the set refused): the connection's own receive finds them.
    record.state.store(kFree);
    return kParkUnavailable;
  }
  // Runners that answer requests move the idle start on: the limit is read afresh.
  auto idleLeftMs = [&connection] {
    return connection.idleSinceMs.load() + parkedIdleTimeMs.load() - plat::MonotonicMs();
  };
  for (;;) {
    (void)record.wake.WaitFor(int(std::max<int64_t>(idleLeftMs(), kRecheckMs)));
    if (record.state.load() == kHandedBack) {
      record.state.store(kFree);
      return record.result;
    }
    bool over = IdleConnectionEnded(connection) || idleLeftMs() <= 0;
    int expected = kParked;
    if (over && record.state.compare_exchange_strong(expected, kFree)) {
      (void)LeaveIdleState(connection);
      return kParkEnded;
    }
    // Still parked, or a runner holds it and hands it back in a moment.
  }
}

void UnparkForGood(Connection& connection) {
  ParkRecord* record = connection.parkRecord.exchange(nullptr);
  if (record == nullptr) return;
  (void)Set().Remove(connection.socket);
  ReleaseRecord(record);
}

void WakeParked(Connection& connection) {
  if (ParkRecord* record = connection.parkRecord.load()) record->wake.Raise();
}

}  // namespace olb
