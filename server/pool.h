// The process pool. A "process" is a thread that serves one request at a time: it is
// taken when a connection's request begins to arrive and given back at the end of its
// answer, while the event loop holds the connection between requests. "Max Processes"
// bounds the open connections (each a slot) and so the processes; the pool grows on
// demand, keeps "Free Processes" idle and ends the surplus on the time-to-live timer.
//
// The server's threads and locks:
//   main thread   the message loop (lifecycle.cpp): accepting, the timers, stop and reload,
//                 the pool's table, evictions; it shuts sockets down but never closes one
//                 it does not hold.
//   event loop    (event_loop.cpp) every connection that waits for a request, the idle
//                 limit, quick answers (quick_answer.cpp); queues ready connections here.
//   processes     (connection_loop.cpp) one request at a time, then the connection goes
//                 back to the loop or is closed.
//   tableLock     (event_loop.cpp) every connection's state and links, the open count, the
//                 serving generation; a socket is shut down or closed only under it.
//   poolLock      (pool.cpp) the table of processes, the ready queue and the counts.
//   the gate      (request_gate.cpp) requests against a configuration change.
// No lock is taken while another is held, except the tray tip's under tableLock.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sockets.h"
#include "platform/tls.h"

namespace olb {

constexpr int32_t kFirstProcessNumber = 1000;
constexpr int32_t kLastProcessNumber = 1998;
constexpr int kStopIdleWaitMs = 120000;  // a stop waits this long for busy processes
constexpr int kStopAckWaitMs = 30000;    // then this long for every process to end

// The two waits of a stop, in milliseconds; the defaults are the constants above. Tests
// shorten them so that a stop with a busy process takes seconds.
struct StopLimits {
  int idleWaitMs = kStopIdleWaitMs;
  int ackWaitMs = kStopAckWaitMs;
};
void SetStopLimits(const StopLimits& limits);

// The settings the pool reads, copied by StartServer.
struct PoolSnapshot {
  int32_t initialProcesses = 0;
  int32_t maxProcesses = 0;
  int32_t freeProcesses = 0;
  int32_t processTimeToLive = 0;
  int32_t timeToLiveChecking = 0;
};

// The HTTPS port's listening socket and the context its connections are served under.
struct SecureListener {
  const plat::Socket* socket = nullptr;
  std::shared_ptr<const plat::TlsServerContext> context;
};

// Main thread. StartProcessPool creates the table (room for maxProcesses) and the
// initial processes and marks the pool running. Both listening sockets share the slots.
void StartProcessPool(const PoolSnapshot& snapshot, const plat::Socket* listener,
                      SecureListener secure = {});
bool PoolRunning();
// The listening socket has connections to accept: they are taken while a slot is free
// ("Max Processes" open connections at most); beyond that the connection waiting is held
// back in the queue, and the connection idle longest gives its slot up.
void AcceptConnections();
void OnListenEvent(uintptr_t socket, intptr_t eventWord);
void OnSecureListenEvent(uintptr_t socket, intptr_t eventWord);
// The same for a connection waiting on `listener`, a listening socket about to close, taken
// whether or not a slot is free. False when it could not be accepted for lack of
// descriptors: it stays queued, and accepting pauses until ResumeAccepting. `secure`: the
// socket was the HTTPS port's, and the connection is served under the pool's context.
bool DispatchConnectionFrom(const plat::Socket& listener, bool secure = false);
// The same for a connection accepted already (from a listening socket that has closed).
void DispatchAcceptedConnection(plat::Socket client, const plat::SocketAddress& address,
                                bool secure = false);
// The pause after a shortage is over (ACCEPT_PAUSE_TIMER_ID), or a held-back client looks
// for a slot again (HELD_BACK_TIMER_ID): the listening socket is watched again.
void ResumeAccepting();
void AddProcess();
void CheckTimeToLive();
void StopAllProcesses();
// Main thread, at a reload: takes every process out of the pool without waiting for any.
// Idle ones end; busy ones end when their request does. The pool is then not running.
void RetireAllProcesses();

// For tests and the console: the pool's counts.
int32_t PoolProcessCount();
int32_t PoolIdleCount();
int32_t PoolProcessNumberAt(int32_t index);

// The time-to-live arithmetic: how many idle processes one check ends.
int32_t ProcessesToExpire(int32_t idleLowWater, int32_t freeProcesses, int32_t divisor);

}  // namespace olb
