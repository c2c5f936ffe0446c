// The event loop: one thread that holds every open connection while it waits for the
// first bytes of a request (a new connection and a kept-alive one alike), in one readiness
// set, with the idle limit as its timer. A connection whose bytes arrive goes to a process
// (server/pool.h) for its request, and comes back here after the answer when it is kept
// alive. Each connection has one state, in its record, under the table's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sockets.h"
#include "platform/tls.h"
#include "server/open_connection.h"

namespace olb {

// How long a connection may wait for the first byte of its next request. Tests shorten it.
constexpr int kIdleTimeMs = 180 * 1000;
void SetIdleTime(int milliseconds);

// Main thread, once: the set and the loop's thread, which live as long as the program.
// `onReady` (called on the loop's thread) takes a connection whose buffer holds the first
// bytes of a request. 0, or -1.
int StartEventLoop(void (*onReady)(OpenConnection*));

// Main thread: an accepted connection is held by the loop from now on; with `tlsContext`
// it came to the HTTPS port and speaks TLS under that context. False when it could not be
// held (it is closed).
bool HoldConnection(plat::Socket socket, const plat::SocketAddress& address,
                    std::shared_ptr<const plat::TlsServerContext> tlsContext = nullptr);
// Open connections: what "N Processes Active" shows, and what "Max Processes" bounds.
int32_t OpenConnectionCount();

// Process: the request begins to be read (or a refused one is drained), and is read.
// LeaveReading is false when the pool ended the connection meanwhile: the request must not
// be answered.
void EnterReading(OpenConnection& open);
bool LeaveReading(OpenConnection& open);
// Process: the answer is over and the connection is kept alive with nothing buffered: it
// waits in the loop again (or is closed, when a stop came meanwhile).
void ReturnToLoop(OpenConnection& open);
// Any thread holding the connection: closes it and frees its record.
void CloseConnection(OpenConnection& open);

// True when a stop was asked for after the connection was accepted: its current request
// is its last.
bool StopAsked(const OpenConnection& open);

// Main thread, at the start of a stop: shuts every waiting connection down (the loop closes
// it) and marks the others to end after their current request.
void EndIdleConnections();
// Main thread, when a client waits while every slot is taken: shuts down the connection
// that has waited longest for its next request, leaving out one whose bytes have arrived
// and a new one in its first moment; when none can go, the one whose request has been
// arriving longest. False when none can go.
bool EvictForWaitingClient();

}  // namespace olb
