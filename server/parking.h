// Parked connections: a connection that waits for its next request with an empty buffer
// waits in a readiness set instead of in a receive of its own; runner threads watch the
// set, receive what arrives into the connection's buffer and hand the connection back to
// its process. The process stays with its connection meanwhile (counted busy as before)
// and sleeps on the connection's wake.
#pragma once

#include <cstdint>

#include "net/connection.h"

namespace olb {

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

// What ParkUntilRequest reports.
constexpr long kParkEnded = -1;        // the connection is over (closed, time-out, ended)
constexpr long kParkUnavailable = 0;   // not parked: wait in the connection's own receive
constexpr long kParkBuffered = 1;      // busy again: bytes in the buffer, or a request read

// Worker, for an idle connection (marked idle in the served list) with an empty buffer:
// parks it until bytes arrive, it is ended by a stop or the pool, or its idle time runs
// out. Meanwhile runners answer the requests they can (ServeParkedRequest). One of the
// results above.
long ParkUntilRequest(Connection& connection);

// Worker, before the connection's socket is closed: takes it out of the set for good.
void UnparkForGood(Connection& connection);

// Main thread, under the served list's lock: wakes the process of a parked connection
// that was just shut down, so that it ends the connection at once.
void WakeParked(Connection& connection);

}  // namespace olb
