// Parked connections and the runner threads that watch them. Each runner has a readiness
// set of its own, and a parked connection stays in its runner's set while the runner answers
// its requests: a request then costs no call to the set. Each park record's state says who
// holds the connection:
//   kFree       the process (not parked), or the record is unused;
//   kParked     in a runner's set, nobody acts on it;
//   kRunner     its runner took it on a report;
//   kHandedBack the runner took it out of the set: `result` tells the process what happened.
// Records are never freed (they go back to a free list): a report that a runner fetched
// before the connection ended finds a record that is free, or that serves another
// connection, and either way only compares its state and its runner.
#include "server/parking.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "log/access_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/ready_set.h"
#include "platform/threads.h"
#include "server/idle_list.h"
#include "server/request_gate.h"

namespace olb {

struct ParkRecord {
  std::atomic<int> state{0};
  Connection* connection = nullptr;  // while not kFree
  std::atomic<int> runner{0};        // whose set holds it, while parked
  long result = 0;                   // with kHandedBack
  plat::Event wake;
  ParkRecord* nextFree = nullptr;
};

namespace {

constexpr int kFree = 0;
constexpr int kParked = 1;
constexpr int kRunner = 2;
constexpr int kHandedBack = 3;

// One runner per two cores, at least one: one runner answers a core's worth of requests
// without a wake between them, and the other cores are left to the processes (and, where
// clients run on the same machine, to them). Two runners on two cores measured a fifth
// slower than one.
constexpr int kMaxRunners = 4;
constexpr int kReportsPerWait = 32;
// A process whose parked connection is over while a runner holds it looks again this often.
constexpr int kRecheckMs = 10;

std::atomic<int> parkedIdleTimeMs{kParkedIdleTimeMs};

// The sets live as long as the program: a process that outlives a stop may still take its
// connection out of one.
plat::ReadySet& Set(int runner) {
  static plat::ReadySet* sets = new plat::ReadySet[kMaxRunners];
  return sets[runner];
}
std::atomic<bool> runnersActive{false};
std::atomic<int> runnerCount{0};
std::atomic<unsigned> nextRunner{0};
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

// Runner, holding the record: takes the connection out of the set and gives it back to its
// process. The records of the requests the runner answered are written first: the
// process's come after them.
void HandBack(ParkRecord& record, long result) {
  CommonLogBatch::WriteHeld();
  (void)Set(record.runner.load()).Remove(record.connection->socket);
  record.result = result;
  record.state.store(kHandedBack);
  record.wake.Raise();
}

// Runner `runner`: one report of its set.
void TakeReport(ParkRecord& record, int runner) {
  int expected = kParked;
  // Another runner's record: a report fetched before the connection ended and the record
  // served another; that runner's own set reports it.
  if (record.runner.load() != runner || !record.state.compare_exchange_strong(expected, kRunner))
    return;
  Connection& connection = *record.connection;
  // Busy again before its bytes are taken: the pool, which leaves an idle connection with
  // bytes waiting alone, never ends one whose request was taken.
  const int64_t idleSince = connection.idleSinceMs.load();
  if (!LeaveIdleState(connection)) {
    HandBack(record, kParkEnded);
    return;
  }
  long received =
      plat::ReceiveNow(connection.socket, connection.buffer, size_t(connection.bufferSize));
  // Nothing there (a report from before the last request was read): idle and parked again,
  // its idle time running on from where it was.
  if (received == 0) {
    if (!EnterIdleState(connection)) {
      HandBack(record, kParkEnded);
      return;
    }
    connection.idleSinceMs.store(idleSince);
    record.state.store(kParked);
    return;
  }
  if (received < 0) {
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
      record.state.store(kParked);
      return;
    case kParkedBuffered:
    case kParkedRead:
      HandBack(record, kParkBuffered);
      return;
    case kParkedEnded:
      HandBack(record, kParkEnded);
      return;
  }
}

void RunnerThread(int runner) {
  void* tokens[kReportsPerWait];
  while (runnersActive.load()) {
    int count = Set(runner).Wait(tokens, kReportsPerWait, -1);
    if (count < 0) break;
    // A round of answers is one request for a reload: it waits for the round, and a round
    // that begins during a reload waits for it.
    RequestPass pass;
    // The common-log records of one round go out in one write, after its answers.
    CommonLogBatch batch;
    for (int i = 0; i < count; ++i) TakeReport(*static_cast<ParkRecord*>(tokens[i]), runner);
  }
}

}  // namespace

void SetParkedIdleTime(int milliseconds) { parkedIdleTimeMs.store(milliseconds); }

int RunnerCount(unsigned cores) { return int(std::clamp(cores / 2, 1u, unsigned(kMaxRunners))); }

void StartRunners() {
  if (runnersActive.load()) return;
  int count = RunnerCount(std::thread::hardware_concurrency());
  for (int i = 0; i < count; ++i)
    if (!Set(i).valid() && Set(i).Open() != 0) return;
  for (int i = 0; i < count; ++i) Set(i).Calm();
  runnerCount.store(count);
  runnersActive.store(true);
  for (int i = 0; i < count; ++i) runners.emplace_back(RunnerThread, i);
}

void StopRunners() {
  if (!runnersActive.load()) return;
  runnersActive.store(false);
  int count = runnerCount.load();
  for (int i = 0; i < count; ++i) Set(i).Wake();
  for (std::thread& runner : runners) runner.join();
  runners.clear();
  for (int i = 0; i < count; ++i) Set(i).Calm();
}

long ParkUntilRequest(Connection& connection) {
  // A request that a runner would only hand back costs a wake more than a wait in the
  // process's own receive. So do records that rewrite files: one runner would write them
  // one after another where processes write them side by side.
  if (!runnersActive.load() || !connection.runnerMayAnswerNext || !AccessRecordsAreQuick())
    return kParkUnavailable;
  if (connection.parkRecord.load() == nullptr) connection.parkRecord.store(AcquireRecord());
  ParkRecord& record = *connection.parkRecord.load();
  record.connection = &connection;
  const int runner = int(nextRunner.fetch_add(1) % unsigned(runnerCount.load()));
  record.runner.store(runner);
  // Parked before it is added: a report may come at once.
  record.state.store(kParked);
  if (Set(runner).Add(connection.socket, &record) != 0) {
    int expected = kParked;
    if (record.state.compare_exchange_strong(expected, kFree)) return kParkUnavailable;
    // A report fetched for this record before it served this connection holds it; the
    // runner hands it back, or parks it again and the idle limit ends it.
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
      (void)Set(runner).Remove(connection.socket);
      (void)LeaveIdleState(connection);
      return kParkEnded;
    }
    // Still parked, or its runner holds it and hands it back in a moment.
  }
}

void UnparkForGood(Connection& connection) {
  // Every way out of ParkUntilRequest took the socket out of its set already.
  if (ParkRecord* record = connection.parkRecord.exchange(nullptr)) ReleaseRecord(record);
}

void WakeParked(Connection& connection) {
  if (ParkRecord* record = connection.parkRecord.load()) record->wake.Raise();
}

}  // namespace olb
