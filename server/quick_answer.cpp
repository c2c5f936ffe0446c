// Quick answers and the runner threads that give them. Each runner has a readiness set of
// its own, and a parked connection stays in its runner's set while the runner answers its
// requests: a request then costs no call to the set. Each record's state says who holds
// the connection:
//   kFree       the process (not parked), or the record is unused;
//   kParked     in a runner's set, nobody acts on it;
//   kRunner     its runner took it on a report;
//   kHandedBack the runner took it out of the set: `handedOver` tells the process why.
// Records are never freed (they go back to a free list): a report that a runner fetched
// before the connection ended finds a record that is free, or that serves another
// connection, and either way only compares its state and its runner.
#include "server/quick_answer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "config/mappings.h"
#include "http/dispatch.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ready_set.h"
#include "platform/threads.h"
#include "server/connection_loop.h"
#include "server/idle_list.h"
#include "server/request_gate.h"

namespace olb {

// An answer begun without waiting that the socket did not take whole.
struct HeldAnswer {
  PreparedFile file;
  uint64_t sent = 0;  // header and body bytes that went out
};

struct QuickRecord {
  std::atomic<int> state{0};
  // While not kFree: the connection, and its process's request record and configuration,
  // with which a runner answers in the process's stead.
  ServedConnection* served = nullptr;
  HttpRequest* request = nullptr;
  const PinnedConfiguration* configuration = nullptr;
  std::atomic<int> runner{0};  // whose set holds it, while parked
  HandOver handedOver = HandOver::kDeclined;  // with kHandedBack
  int readResult = kReadFailed;               // with kHandedBack and kRequestRead
  plat::Event wake;
  std::unique_ptr<HeldAnswer> held;  // the process's, after kPartlySent
  QuickRecord* nextFree = nullptr;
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
// A header deadline that has passed: a receive fails at once.
constexpr int64_t kDeadlinePassed = 1;

std::atomic<int> parkedIdleTimeMs{kParkedIdleTimeMs};

// The sets and the runners' end events live as long as the program: a process that
// outlives a stop may still take its connection out of a set.
plat::ReadySet& Set(int runner) {
  static plat::ReadySet* sets = new plat::ReadySet[kMaxRunners];
  return sets[runner];
}
plat::Event& RunnerEnded(int runner) {
  static plat::Event* events = new plat::Event[kMaxRunners];
  return events[runner];
}
std::atomic<bool> runnersActive{false};
std::atomic<int> runnerCount{0};
std::atomic<unsigned> nextRunner{0};
int startedRunners = 0;  // main thread only

std::mutex freeLock;
QuickRecord* freeRecords = nullptr;

QuickRecord* AcquireRecord() {
  {
    std::lock_guard<std::mutex> lock(freeLock);
    if (freeRecords != nullptr) {
      QuickRecord* record = freeRecords;
      freeRecords = record->nextFree;
      return record;
    }
  }
  return new QuickRecord;  // never freed, see above
}

void ReleaseRecord(QuickRecord* record) {
  record->held.reset();
  record->served = nullptr;
  record->request = nullptr;
  record->configuration = nullptr;
  record->state.store(kFree);
  std::lock_guard<std::mutex> lock(freeLock);
  record->nextFree = freeRecords;
  freeRecords = record;
}

// The connection's record, taken when it first needs one.
QuickRecord& RecordOf(ServedConnection& served) {
  QuickRecord* record = served.quick.load();
  if (record == nullptr) {
    record = AcquireRecord();
    served.quick.store(record);
  }
  return *record;
}

// Prepares the answer to a request that is answered without waiting: a GET or HEAD of a
// static file (no script, image map or directory) mapped without a credentials check,
// held in the small-file cache or small enough to be read whole. False for any other
// request, before anything was sent or logged: its process answers it.
bool PrepareQuickAnswer(HttpRequest& request, const Connection& connection,
                        PreparedFile* out) {
  RoutedRequest route;
  MapAsker asker = MapAskerOf(request, connection);
  RouteRequest(&route, request, asker, kMapWithoutCredentials);
  if (route.target != RequestTarget::kStaticFile) return false;
  return PrepareCachedFile(request, route.localPath, out) == Prepared::kReady ||
         PrepareReadWholeFile(request, route.localPath, out) == Prepared::kReady;
}

// Keeps what the socket did not take of an answer, for the process to finish.
void HoldAnswer(ServedConnection& served, PreparedFile&& file, uint64_t sent) {
  // A version read for this answer alone goes on from its open file: a client that reads
  // slowly then holds no copy of it.
  if (file.bytes && file.descriptor.valid())
    file.bytes = nullptr;
  else
    file.descriptor.Close();
  RecordOf(served).held.reset(new HeldAnswer{std::move(file), sent});
}

// Runner, holding the record: takes the connection out of the set and gives it back to its
// process. The records of the requests the runner answered are written first: the
// process's come after them.
void HandBack(QuickRecord& record, HandOver handOver) {
  CommonLogBatch::WriteHeld();
  (void)Set(record.runner.load()).Remove(record.served->connection.socket);
  record.handedOver = handOver;
  record.state.store(kHandedBack);
  record.wake.Raise();
}

// Runner `runner`: one report of its set.
void TakeReport(QuickRecord& record, int runner) {
  int expected = kParked;
  // Another runner's record: a report fetched before the connection ended and the record
  // served another; that runner's own set reports it.
  if (record.runner.load() != runner || !record.state.compare_exchange_strong(expected, kRunner))
    return;
  ServedConnection& served = *record.served;
  Connection& connection = served.connection;
  // Busy again before its bytes are taken: the pool, which leaves an idle connection with
  // bytes waiting alone, never ends one whose request was taken.
  const int64_t idleSince = served.idleSinceMs.load();
  if (!LeaveIdleState(served)) {
    HandBack(record, HandOver::kEnded);
    return;
  }
  long received =
      plat::ReceiveNow(connection.socket, connection.buffer, size_t(connection.bufferSize));
  // Nothing there (a report from before the last request was read): idle and parked again,
  // its idle time running on from where it was.
  if (received == 0) {
    if (!EnterIdleState(served)) {
      HandBack(record, HandOver::kEnded);
      return;
    }
    served.idleSinceMs.store(idleSince);
    record.state.store(kParked);
    return;
  }
  if (received < 0) {
    HandBack(record, HandOver::kPeerClosed);
    return;
  }
  connection.filled = int32_t(received);
  connection.position = 0;
  HandOver handOver =
      AnswerReadyRequest(served, *record.request, *record.configuration, &record.readResult);
  if (handOver != HandOver::kAnswered) {
    HandBack(record, handOver);
    return;
  }
  if (!EnterIdleState(served)) {
    HandBack(record, HandOver::kEnded);
    return;
  }
  record.state.store(kParked);
}

void RunnerThread(void* argument) {
  const int runner = int(reinterpret_cast<intptr_t>(argument));
  void* tokens[kReportsPerWait];
  while (runnersActive.load()) {
    int count = Set(runner).Wait(tokens, kReportsPerWait, -1);
    if (count < 0) break;
    // A round of answers is one request for a reload: it waits for the round, and a round
    // that begins during a reload waits for it.
    RequestPass pass;
    // The common-log records of one round go out in one write, after its answers.
    CommonLogBatch batch;
    for (int i = 0; i < count; ++i) TakeReport(*static_cast<QuickRecord*>(tokens[i]), runner);
  }
  RunnerEnded(runner).Raise();
}

}  // namespace

void SetParkedIdleTime(int milliseconds) { parkedIdleTimeMs.store(milliseconds); }

int RunnerCount(unsigned cores) { return int(std::clamp(cores / 2, 1u, unsigned(kMaxRunners))); }

void StartRunners() {
  if (runnersActive.load()) return;
  int count = RunnerCount(std::thread::hardware_concurrency());
  for (int i = 0; i < count; ++i)
    if (!Set(i).valid() && Set(i).Open() != 0) return;
  for (int i = 0; i < count; ++i) {
    Set(i).Calm();
    RunnerEnded(i).Lower();
  }
  runnerCount.store(count);
  runnersActive.store(true);
  startedRunners = 0;
  while (startedRunners < count &&
         plat::StartThread(RunnerThread, reinterpret_cast<void*>(intptr_t(startedRunners)),
                           plat::kWorkerStackBytes) == 0)
    ++startedRunners;
  // Runners that could not start are given no connection.
  if (startedRunners < count) runnerCount.store(std::max(startedRunners, 1));
  if (startedRunners == 0) runnersActive.store(false);
}

void StopRunners() {
  if (!runnersActive.load()) return;
  runnersActive.store(false);
  for (int i = 0; i < startedRunners; ++i) Set(i).Wake();
  for (int i = 0; i < startedRunners; ++i) RunnerEnded(i).Wait();
  for (int i = 0; i < startedRunners; ++i) Set(i).Calm();
  startedRunners = 0;
}

HandOver AnswerReadyRequest(ServedConnection& served, HttpRequest& request,
                            const PinnedConfiguration& configuration, int* readResult) {
  Connection& connection = served.connection;
  if (!BodilessRequestBuffered(connection.buffer + connection.position,
                               connection.filled - connection.position))
    return HandOver::kDeclined;
  // After a reload the connection's process takes the new configuration and reads the
  // request itself.
  if (!configuration.IsCurrent()) return HandOver::kDeclined;
  AdoptedConfiguration adopted(configuration);
  // A reverse look-up waits on the network, and count and reference files are rewritten
  // whole: those records are the process's to write.
  if (!AccessRecordsAreQuick()) return HandOver::kDeclined;
  RequestErrorScope errorScope(ErrorContextOf(connection, request));
  // The whole header block is buffered: a receive would be a fault, and fails at once.
  connection.headerDeadlineMs = kDeadlinePassed;
  int result = ReadRequest(request, connection);
  connection.headerDeadlineMs = 0;
  PreparedFile prepared;
  if (result != kReadFull || !PrepareQuickAnswer(request, connection, &prepared)) {
    *readResult = result;
    return HandOver::kRequestRead;
  }
  uint64_t sent = 0;
  if (SendPreparedFile(connection, prepared, 0, &sent) == plat::kSendWouldWait) {
    HoldAnswer(served, std::move(prepared), sent);
    return HandOver::kPartlySent;
  }
  EndPreparedFile(request, connection, prepared, sent);
  ReleaseRequest(request);
  if (connection.keepAlive != 1 || StopAsked(served)) return HandOver::kEnded;
  return connection.position < connection.filled ? HandOver::kDeclined : HandOver::kAnswered;
}

HandOver ParkUntilRequest(ServedConnection& served, HttpRequest& request,
                          const PinnedConfiguration& configuration, AnswerKind lastAnswer,
                          int* readResult) {
  Connection& connection = served.connection;
  // Only a connection whose last answer a runner could have given is likely to send one it
  // answers next: any other would cost a wake more than a wait in the process's own
  // receive. So do records that rewrite files: one runner would write them one after
  // another where processes write them side by side.
  if (connection.position < connection.filled || lastAnswer != AnswerKind::kSmallFile ||
      !runnersActive.load() || !AccessRecordsAreQuick())
    return HandOver::kDeclined;
  if (!EnterIdleState(served)) return HandOver::kEnded;
  QuickRecord& record = RecordOf(served);
  record.served = &served;
  record.request = &request;
  record.configuration = &configuration;
  const int runner = int(nextRunner.fetch_add(1) % unsigned(runnerCount.load()));
  record.runner.store(runner);
  // Parked before it is added: a report may come at once.
  record.state.store(kParked);
  if (Set(runner).Add(connection.socket, &record) != 0) {
    int expected = kParked;
    // Not parked: busy again, it waits in its own receive.
    if (record.state.compare_exchange_strong(expected, kFree))
      return LeaveIdleState(served) ? HandOver::kDeclined : HandOver::kEnded;
    // A report fetched for this record before it served this connection holds it; the
    // runner hands it back, or parks it again and the idle limit ends it.
  }
  // Runners that answer requests move the idle start on: the limit is read afresh.
  auto idleLeftMs = [&served] {
    return served.idleSinceMs.load() + parkedIdleTimeMs.load() - plat::MonotonicMs();
  };
  for (;;) {
    (void)record.wake.WaitFor(int(std::max<int64_t>(idleLeftMs(), kRecheckMs)));
    if (record.state.load() == kHandedBack) {
      record.state.store(kFree);
      *readResult = record.readResult;
      return record.handedOver;
    }
    bool over = IdleConnectionEnded(served) || idleLeftMs() <= 0;
    int expected = kParked;
    if (over && record.state.compare_exchange_strong(expected, kFree)) {
      (void)Set(runner).Remove(connection.socket);
      (void)LeaveIdleState(served);
      return HandOver::kEnded;
    }
    // Still parked, or its runner holds it and hands it back in a moment.
  }
}

void FinishHeldAnswer(ServedConnection& served, const HttpRequest& request) {
  QuickRecord* record = served.quick.load();
  if (record == nullptr || !record->held) return;
  std::unique_ptr<HeldAnswer> held = std::move(record->held);
  uint64_t sent = held->sent;
  (void)SendPreparedFile(served.connection, held->file, kNetworkTimeoutMs, &sent);
  EndPreparedFile(request, served.connection, held->file, sent);
}

void LeaveQuickAnswers(ServedConnection& served) {
  // Every way out of ParkUntilRequest took the socket out of its set already.
  if (QuickRecord* record = served.quick.exchange(nullptr)) ReleaseRecord(record);
}

void WakeParked(ServedConnection& served) {
  if (QuickRecord* record = served.quick.load()) record->wake.Raise();
}

}  // namespace olb
