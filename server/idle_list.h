// Connections that wait for the first byte of their next request. A stop ends them at once
// and lets busy ones finish only their current request; when every process is taken, the
// pool ends the one that has waited longest, so idle clients never hold the server, and
// when none waits, the one whose request has been arriving longest, so slow clients do not
// either.
#pragma once

#include <cstdint>

#include "server/served_connection.h"

namespace olb {

// The serving generation a connection starts in; every stop begins a new one.
uint32_t CurrentServingGeneration();
// True when a stop was asked for after the connection started: it ends after its current
// request.
bool StopAsked(const ServedConnection& served);

// Worker: the connection joins the served list when it starts and leaves it before its
// socket is closed.
void JoinServedConnections(ServedConnection& served);
void LeaveServedConnections(ServedConnection& served);

// Worker: when the connection's buffer holds no byte of a request, waits in its own
// receive for the first bytes as an idle connection that a stop or the pool may end. 0 once bytes are buffered;
// -1 when the connection is over (peer closed, time-out, ended by a stop or by the pool).
int AwaitNextRequest(ServedConnection& served);

// Worker or runner: the connection waits for its next request from now on. False when a
// stop was asked for (the connection is busy again and must end).
bool EnterIdleState(ServedConnection& served);
// Worker or runner: the connection that was idle is busy again. False when the main
// thread ended it first (its shutdown is then complete, so the socket may be closed).
bool LeaveIdleState(ServedConnection& served);
// True when a stop or the pool ended the idle connection.
bool IdleConnectionEnded(const ServedConnection& served);

// Worker, for a busy connection: a request begins to arrive (or a refused one is drained);
// until LeaveReadingState the pool may end the connection for a waiting client.
void EnterReadingState(ServedConnection& served);
// Worker: the request has arrived (or the drain is over); the connection is busy again.
// False when the pool ended it first: the request must not be answered (the socket is shut
// down, and the shutdown is complete).
bool LeaveReadingState(ServedConnection& served);

// Main thread, at the start of a stop: shuts every idle connection down and marks the busy
// ones to end after their current request.
void EndIdleConnections();
// Main thread, when a connection waits for a process and none is idle: shuts down the
// connection that has been idle longest, leaving out one whose next request has arrived
// and one handed over a moment ago that has not sent its first; when no idle connection
// can go, the one whose request has been arriving longest. False when none can go.
bool EvictForWaitingClient();

}  // namespace olb
