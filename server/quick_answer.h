// Quick answers: requests answered without a process waiting on the network for them. A
// keep-alive connection whose last answer was a small file waits for its next request
// parked in a readiness set that runner threads watch, instead of in a receive of its own;
// a runner answers each request that needs no wait (a small static file, cached or read
// whole) in its process's stead, and hands the connection back for anything else. The
// process stays with its connection meanwhile (counted busy as before) and sleeps on the
// connection's wake. Everything of it lives here: the runners, their sets, the park
// records, and an answer a runner could not send whole.
#pragma once

#include "base/published.h"
#include "http/request.h"
#include "http/response.h"
#include "server/served_connection.h"

namespace olb {

// What the quick answers did with a connection that had bytes ready, or that waited parked.
enum class HandOver {
  // Answered whole, kept alive, and nothing else buffered: it may wait parked again.
  kAnswered,
  // Answered in part, as far as the socket took it at once: the rest is held here for the
  // process to finish (FinishHeldAnswer).
  kPartlySent,
  // Not answered and nothing read (or answered, and more bytes follow in the buffer): what
  // is buffered is the process's to read; with nothing buffered it waits for bytes itself.
  kDeclined,
  // Read into the process's request record but not answered: the process answers it with
  // the reader's result given beside.
  kRequestRead,
  // The peer closed the connection (or a receive failed): it is over.
  kPeerClosed,
  // The connection ends: answered without keep-alive or after a stop was asked, or ended by
  // a stop, by the pool or by its idle time while it waited parked.
  kEnded,
};

// How long a parked connection may wait for its next request: the same 180 s as a wait in
// a receive. Tests shorten it.
constexpr int kParkedIdleTimeMs = 180 * 1000;
void SetParkedIdleTime(int milliseconds);

// How many runner threads a machine of `cores` cores gets.
int RunnerCount(unsigned cores);

// Main thread: StartRunners with the server (0 runners when the set cannot be made: every
// connection then waits in its own receive), StopRunners once no process parks any more.
void StartRunners();
void StopRunners();

// Any thread, for a connection whose buffer holds bytes at `position`: answers the request
// they begin with when it is answered without waiting on the network, on `configuration`
// (current, else kDeclined), with the same reader, answer and log records as its process.
// `readResult` receives the reader's result with kRequestRead. Never kPeerClosed.
HandOver AnswerReadyRequest(ServedConnection& served, HttpRequest& request,
                            const PinnedConfiguration& configuration, int* readResult);

// Worker, between requests: when the buffer is empty, runners are running and `lastAnswer`
// was a small file, parks the connection (marked idle in the served list) until runners
// hand it back, answering meanwhile what they can. kDeclined at once when it is not
// parked. Never kAnswered.
HandOver ParkUntilRequest(ServedConnection& served, HttpRequest& request,
                          const PinnedConfiguration& configuration, AnswerKind lastAnswer,
                          int* readResult);

// Worker, after kPartlySent: sends the rest of the held answer, waiting as any answer
// does, and ends it (keep-alive, log records).
void FinishHeldAnswer(ServedConnection& served, const HttpRequest& request);

// Worker, before the connection's socket is closed: it leaves the quick answers for good
// (an answer still held is dropped).
void LeaveQuickAnswers(ServedConnection& served);

// Main thread, under the served list's lock: wakes the process of a parked connection
// that was just shut down, so that it ends the connection at once.
void WakeParked(ServedConnection& served);

}  // namespace olb
