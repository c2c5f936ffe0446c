// One client connection: its context record and the keep-alive loop that serves it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sockets.h"

namespace olb {

struct ParkRecord;
struct HttpRequest;
struct UnsentAnswer;
class PinnedConfiguration;

constexpr int kReceiveBufferSize = 16384;
// A request's header block must arrive whole within this time from its first byte, so a
// client that trickles bytes holds a process no longer. Tests shorten it.
constexpr int kHeaderBlockTimeMs = 30000;
// Connection::readResult when no request waits read, and when a runner began an answer
// that the process must finish (Connection::unsent).
constexpr int32_t kNoReadResult = -100;
constexpr int32_t kFinishUnsent = -101;
// A request's body must arrive whole within this time from the end of its header block,
// and kBodyTimePerBlockMs more for each kBodyTimeBlockBytes it announces (begun blocks
// count whole): a client that trickles its body holds a process no longer, and 64 MiB is
// given a little over 17 minutes. Tests shorten the base; the time per block shrinks with
// it in the same ratio.
constexpr int kBodyTimeMs = 30000;
constexpr int kBodyTimePerBlockMs = 1000;
constexpr uint32_t kBodyTimeBlockBytes = 64u * 1024u;

struct Connection {
  int32_t processNumber = 0;
  char* buffer = nullptr;  // the process's receive buffer, kReceiveBufferSize bytes
  int32_t bufferSize = 0;
  plat::Socket socket;
  plat::SockAddrIn clientAddress = {};
  int32_t clientAddressLength = 0;
  // The address of this machine that the client connected to (network byte order), which
  // the location classes compare the client with; 0 when it could not be told. Asked of
  // the socket only when a location class first needs it (reachedAddressPending).
  uint32_t reachedAddress = 0;
  bool reachedAddressPending = false;
  int32_t keepAlive = 0;
  // Bytes of the receive buffer that belong to this connection and are not read yet:
  // they are kept from one request to the next, so pipelined requests are not lost.
  int32_t filled = 0;
  int32_t position = 0;
  // The serving generation the connection started in (a stop begins a new one).
  uint32_t generation = 0;
  // While the header block is read: the monotonic time by which it must be complete;
  // 0 otherwise.
  int64_t headerDeadlineMs = 0;
  // While the body is read: the monotonic time by which it must be complete; 0 otherwise.
  int64_t bodyDeadlineMs = 0;
  // The idle list's marks (server/idle_list.cpp): the connection's place in the list of
  // served connections, and whether it waits for its next request.
  Connection* servedPrev = nullptr;
  Connection* servedNext = nullptr;
  std::atomic<int> idleState{0};
  std::atomic<int64_t> idleSinceMs{0};
  // While a request arrives (its header block or its body) or a refused one is drained:
  // since when. The pool ends the connection that has spent longest so when it needs a
  // process and none is idle.
  std::atomic<int64_t> readingSinceMs{0};
  // When the connection joined the list, and whether a request of it began to arrive: a
  // connection still waiting for its first request is left alone for a moment, as its
  // request may be on its way.
  int64_t joinedMs = 0;
  std::atomic<bool> requestBegun{false};
  // While the connection has been parked once (server/parking.cpp): its park record.
  std::atomic<ParkRecord*> parkRecord{nullptr};
  // The connection loop's request record and configuration, with which a runner answers a
  // request of the parked connection in its process's stead.
  HttpRequest* request = nullptr;
  const PinnedConfiguration* configuration = nullptr;
  // The reader's result for a request a runner read and left to the process, else
  // kNoReadResult.
  int32_t readResult = kNoReadResult;
  // An answer a runner could not send whole without waiting, for the process to finish;
  // owned (see http/response.h).
  UnsentAnswer* unsent = nullptr;
  // Whether the last answer was a whole static file that a runner could give (from the
  // small-file cache, or read whole: at most kReadWholeMaxBytes): the next request is then
  // likely one a runner answers, and the connection waits for it parked. Otherwise (a new
  // connection too) its process waits for it in its own receive.
  bool runnerMayAnswerNext = false;
};

// Serves one accepted connection until it ends, then closes the socket. `generation` is the
// serving generation when the connection was handed over: a stop that came after ends it
// as an idle connection, however late the process starts on it.
void ServeConnection(int32_t processNumber, char* buffer, int32_t clientAddressLength,
                     const plat::SockAddrIn& clientAddress, plat::Socket socket,
                     uint32_t generation);

// What a runner did with the bytes that woke a parked connection.
enum ParkedOutcome : int {
  kParkedServed,    // answered with keep-alive; nothing else buffered: park it again
  kParkedBuffered,  // bytes in the buffer for the process to read
  kParkedRead,      // a request read (readResult) for the process to answer or finish
  kParkedEnded,     // answered, and the connection ends
};
// Runner: answers the request at the start of the parked connection's buffer when it can
// be answered without waiting on the network (a small cached file), on the connection's
// configuration, with the same reader, dispatch and log as its process.
ParkedOutcome ServeParkedRequest(Connection& connection);

// The header block's time limit in milliseconds (kHeaderBlockTimeMs unless changed).
void SetHeaderBlockTime(int milliseconds);

void IncrementActiveCount();
void DecrementActiveCount();
int32_t ActiveCount();
// The tray tooltip text: "Olbrek: N Processes Active", built under the same lock as the count.
void FormatActiveTip(char* out, size_t size);

}  // namespace olb
