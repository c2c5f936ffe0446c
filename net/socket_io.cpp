// The client primitives: write a buffer, send a header and a file, receive, cut lines out
// of the connection's receive buffer, close. Every network wait ends after 180 s.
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
    // The header goes out even so, as it always has for a file that cannot be opened.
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

namespace {

// Refills the buffer for the line reader: one receive, within the header block's deadline
// when one is set.
long ReceiveLineBytes(Connection& connection) {
  int timeoutMs = ReceiveWait(connection.headerDeadlineMs);
  if (timeoutMs < 0) return -1;
  long count = plat::ReceiveSome(connection.socket, connection.buffer,
                                 size_t(connection.bufferSize), timeoutMs);
  return count > 0 ? count : -1;
}

// Cuts the next line out of the buffer: its first `room` - 1 characters go into `line`,
// carriage returns are dropped wherever they stand, a line feed ends it. kLineTooLong once
// the line reaches `limit` characters (the rest stays unread); `bytes`, when given, counts
// every byte taken; `zero`, when given, is set when the line holds a zero byte.
int ScanLine(Connection& connection, int32_t& filled, int32_t& position, char* line, int room,
             int limit, int32_t* bytes, bool* zero) {
  int length = 0;
  int kept = 0;
  for (;;) {
    // A failed receive leaves filled at -1; the next call receives again rather than
    // reading stale bytes.
    if (position >= filled) {
      long received = ReceiveLineBytes(connection);
      filled = int32_t(received);
      if (received < 0) {
        line[kept] = '\0';
        return -1;
      }
      position = 0;
    }
    char c = connection.buffer[position++];
    if (bytes != nullptr) ++*bytes;
    if (c == '\n') break;
    if (c == '\r') continue;  // dropped wherever it stands
    if (c == '\0' && zero != nullptr) *zero = true;
    if (kept < room - 1) line[kept++] = c;
    if (++length >= limit) {
      line[kept] = '\0';
      return kLineTooLong;
    }
  }
  line[kept] = '\0';
  return 0;
}

}  // namespace

int ReadSocketLine(Connection& connection, int32_t& filled, int32_t& position, char* line) {
  int result = ScanLine(connection, filled, position, line, kLineSize, kLineSize, nullptr, nullptr);
  if (result == kLineTooLong) LogError("TCP buffer overflow");
  return result;
}

int ReadHeaderLine(Connection& connection, int32_t& filled, int32_t& position, char* line,
                   int32_t* bytes) {
  bool zero = false;
  int result = ScanLine(connection, filled, position, line, kHeaderLineSize,
                        kMaxHeaderLineLength + 1, bytes, &zero);
  return result == 0 && zero ? kLineHoldsZero : result;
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
