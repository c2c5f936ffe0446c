// The client primitives: write a buffer, send a header and a file, receive into a buffer
// or refill the connection's receive buffer, close. Every network wait ends after 180 s.
#include <cstddef>
#include <cstdint>

#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace olb {

int WriteSocket(Connection& connection, const void* data, long length) {
  if (length <= 0) return 0;
  return plat::SendAll(connection.socket, data, size_t(length), kNetworkTimeoutMs) == 0 ? 0 : -1;
}

int SendHeaderAndFile(Connection& connection, const char* header, long headerLength,
                      const char* fileName) {
  plat::FileHandle file;
  uint64_t size = 0;
  if (plat::OpenFileRead(fileName, &file, &size) != 0) {
    // The header goes out even so for a file that cannot be opened; the answer then fails.
    if (WriteSocket(connection, header, headerLength) != 0) return -1;
    LogError("File I/O error");
    return -1;
  }
  uint64_t sent = 0;
  return SendHeaderAndOpenFile(connection, header, headerLength, file, size, &sent);
}

int SendHeaderAndOpenFile(Connection& connection, const char* header, long headerLength,
                          const plat::FileHandle& file, uint64_t length, uint64_t* sent) {
  *sent = 0;
  // When the file follows, header and file share packets.
  if (headerLength > 0 && plat::SendAll(connection.socket, header, size_t(headerLength),
                                        kNetworkTimeoutMs, length > 0) != 0)
    return -1;
  // An empty file is an I/O error after its header has gone out: a file of no bytes has
  // nothing to map, and callers rely on that result.
  if (length == 0) {
    LogError("File I/O error");
    return -1;
  }
  return plat::SendFileRange(connection.socket, file, 0, length, kNetworkTimeoutMs, sent) == 0
             ? 0
             : -1;
}

namespace {

// The wait for one receive: 180 seconds, or less when `deadlineMs` (0 for none) comes
// first; -1 once it has passed.
int ReceiveWait(int64_t deadlineMs) {
  if (deadlineMs == 0) return kNetworkTimeoutMs;
  int64_t left = deadlineMs - plat::MonotonicMs();
  if (left <= 0) return -1;
  return left < kNetworkTimeoutMs ? int(left) : kNetworkTimeoutMs;
}

}  // namespace

// Within the body's deadline when one is set.
long ReadSocket(Connection& connection, void* destination, long capacity) {
  int timeoutMs = ReceiveWait(connection.bodyDeadlineMs);
  if (capacity <= 0 || timeoutMs < 0) return -1;
  long count = plat::ReceiveSome(connection.socket, destination, size_t(capacity), timeoutMs);
  return count > 0 ? count : -1;
}

bool WaitForRequestBytes(Connection& connection) {
  return plat::AwaitBytes(connection.socket, kNetworkTimeoutMs);
}

long RefillRequestBuffer(Connection& connection) {
  int timeoutMs = ReceiveWait(connection.headerDeadlineMs);
  long count = timeoutMs < 0 ? -1
                             : plat::ReceiveSome(connection.socket, connection.buffer,
                                                 size_t(connection.bufferSize), timeoutMs);
  connection.filled = count > 0 ? int32_t(count) : 0;
  connection.position = 0;
  return count > 0 ? count : -1;
}

void DiscardUnreadRequest(Connection& connection, int64_t longestMs) {
  // Bounded in time, and by default in bytes: a client that keeps sending gets the reset
  // after all.
  constexpr int kDiscardTimeMs = 1000;
  constexpr long kDiscardBytes = 1024 * 1024;
  const bool toTheEnd = longestMs > 0;
  connection.socket.FinishSending();
  int64_t deadline = plat::MonotonicMs() + (toTheEnd ? longestMs : kDiscardTimeMs);
  long discarded = 0;
  while (toTheEnd || discarded < kDiscardBytes) {
    int64_t left = deadline - plat::MonotonicMs();
    if (left <= 0) break;
    // Read to the end, a pause of the short while ends the drain.
    if (toTheEnd && left > kDiscardTimeMs) left = kDiscardTimeMs;
    long count = plat::ReceiveSome(connection.socket, connection.buffer,
                                   size_t(connection.bufferSize), int(left));
    if (count <= 0) break;
    if (!toTheEnd) discarded += count;
  }
  connection.filled = 0;
  connection.position = 0;
}

void CloseClientSocket(plat::Socket* socket) {
  socket->Close();
}

}  // namespace olb
