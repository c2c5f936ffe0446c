// The client primitives: write a buffer, send a header and a file, receive into a buffer
// or refill the connection's receive buffer, close. Every network wait ends after 180 s.
// A connection with a TLS session sends and receives through it: a file is read and
// written in chunks, since the system cannot send it encrypted by itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace olb {

namespace {

// A file sent through TLS goes in pieces of this size (one TLS record's worth).
constexpr size_t kSecureFileChunk = 16384;

// Waits for what the session's last step asked for, until `deadlineMs`. False when the time
// ran out or the step failed.
bool WaitForSession(const Connection& connection, plat::TlsStatus status, int64_t deadlineMs) {
  if (status != plat::TlsStatus::kWantRead && status != plat::TlsStatus::kWantWrite) return false;
  int64_t left = deadlineMs - plat::MonotonicMs();
  if (left <= 0) return false;
  return plat::WaitSocketReady(connection.socket, status == plat::TlsStatus::kWantWrite,
                               int(left));
}

// Writes all bytes through the connection's session, each wait at most `timeoutMs`.
int SecureWriteAll(Connection& connection, const void* data, size_t length, int timeoutMs) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    size_t count = 0;
    plat::TlsStatus status = connection.tls->Write(next, length, &count);
    if (status == plat::TlsStatus::kDone) {
      next += count;
      length -= count;
      continue;
    }
    if (!WaitForSession(connection, status, plat::MonotonicMs() + timeoutMs)) return -1;
  }
  return 0;
}

// Reads some decrypted bytes, waiting at most `timeoutMs` in all: the count, or -1.
long SecureReceiveSome(Connection& connection, void* destination, size_t capacity,
                       int timeoutMs) {
  const int64_t deadline = plat::MonotonicMs() + timeoutMs;
  for (;;) {
    size_t count = 0;
    plat::TlsStatus status = connection.tls->Read(destination, capacity, &count);
    if (status == plat::TlsStatus::kDone) return long(count);
    if (!WaitForSession(connection, status, deadline)) return -1;
  }
}

// Sends `length` bytes of `file` from `offset` through the session in chunks.
int SecureSendFile(Connection& connection, const plat::FileHandle& file, uint64_t offset,
                   uint64_t length, int timeoutMs, uint64_t* sent) {
  auto chunk = std::make_unique_for_overwrite<char[]>(kSecureFileChunk);
  while (length > 0) {
    size_t want = length < kSecureFileChunk ? size_t(length) : kSecureFileChunk;
    long got = plat::ReadFileAt(file, offset, chunk.get(), want);
    if (got <= 0) return -1;  // the file ended early, or cannot be read
    if (SecureWriteAll(connection, chunk.get(), size_t(got), timeoutMs) != 0) return -1;
    offset += uint64_t(got);
    length -= uint64_t(got);
    if (sent != nullptr) *sent += uint64_t(got);
  }
  return 0;
}

// Sends the pieces through the session gathered into records of up to kSecureFileChunk
// bytes: a header and a small body go out as one record in one send, not one of each.
int SecureSendGathered(Connection& connection, const plat::SendPiece* pieces, size_t count,
                       int timeoutMs, uint64_t* sent) {
  std::unique_ptr<char[]> gathered;
  size_t held = 0;
  auto flush = [&]() {
    if (held == 0) return 0;
    if (SecureWriteAll(connection, gathered.get(), held, timeoutMs) != 0) return -1;
    if (sent != nullptr) *sent += held;
    held = 0;
    return 0;
  };
  for (size_t i = 0; i < count; ++i) {
    const char* next = static_cast<const char*>(pieces[i].data);
    size_t left = pieces[i].length;
    while (left > 0) {
      if (!gathered) gathered = std::make_unique_for_overwrite<char[]>(kSecureFileChunk);
      size_t step = left < kSecureFileChunk - held ? left : kSecureFileChunk - held;
      std::memcpy(gathered.get() + held, next, step);
      held += step;
      next += step;
      left -= step;
      if (held == kSecureFileChunk && flush() != 0) return -1;
    }
  }
  return flush();
}

}  // namespace

int WriteSocket(Connection& connection, const void* data, long length) {
  if (length <= 0) return 0;
  if (connection.tls != nullptr)
    return SecureWriteAll(connection, data, size_t(length), kNetworkTimeoutMs);
  return plat::SendAll(connection.socket, data, size_t(length), kNetworkTimeoutMs) == 0 ? 0 : -1;
}

int WriteSocketUnencrypted(Connection& connection, const void* data, long length) {
  if (length <= 0) return 0;
  return plat::SendAll(connection.socket, data, size_t(length), kNetworkTimeoutMs) == 0 ? 0 : -1;
}

int SendToClient(Connection& connection, const void* data, size_t length, int timeoutMs,
                 bool moreFollows) {
  if (connection.tls != nullptr) return SecureWriteAll(connection, data, length, timeoutMs);
  return plat::SendAll(connection.socket, data, length, timeoutMs, moreFollows);
}

int SendPiecesToClient(Connection& connection, const plat::SendPiece* pieces, size_t count,
                       int timeoutMs, uint64_t* sent) {
  if (connection.tls == nullptr)
    return plat::SendAllGathered(connection.socket, pieces, count, timeoutMs, sent);
  if (sent != nullptr) *sent = 0;
  return SecureSendGathered(connection, pieces, count, timeoutMs, sent);
}

int SendFileToClient(Connection& connection, const plat::FileHandle& file, uint64_t offset,
                     uint64_t length, int timeoutMs, uint64_t* sent) {
  if (connection.tls == nullptr)
    return plat::SendFileRange(connection.socket, file, offset, length, timeoutMs, sent);
  if (sent != nullptr) *sent = 0;
  return SecureSendFile(connection, file, offset, length, timeoutMs, sent);
}

long ReceiveSecureNow(Connection& connection) {
  size_t count = 0;
  switch (connection.tls->Read(connection.buffer, size_t(connection.bufferSize), &count)) {
    case plat::TlsStatus::kDone:
      return long(count);
    case plat::TlsStatus::kWantRead:
    case plat::TlsStatus::kWantWrite:
      return 0;
    case plat::TlsStatus::kClosed:
    case plat::TlsStatus::kFailed:
      break;
  }
  return -1;
}

int SecureHandshake(Connection& connection, int64_t deadlineMs) {
  for (;;) {
    plat::TlsStatus status = connection.tls->Handshake();
    if (status == plat::TlsStatus::kDone) {
      connection.tlsReady = true;
      return 0;
    }
    if (!WaitForSession(connection, status, deadlineMs)) return -1;
  }
}

bool RequestBytesBuffered(const Connection& connection) {
  return connection.position < connection.filled ||
         (connection.tls != nullptr && connection.tls->HasBuffered());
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
  if (headerLength > 0 && SendToClient(connection, header, size_t(headerLength),
                                       kNetworkTimeoutMs, length > 0) != 0)
    return -1;
  // An empty file is an I/O error after its header has gone out: a file of no bytes has
  // nothing to map, and callers rely on that result.
  if (length == 0) {
    LogError("File I/O error");
    return -1;
  }
  return SendFileToClient(connection, file, 0, length, kNetworkTimeoutMs, sent) == 0 ? 0 : -1;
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
  long count = connection.tls != nullptr
                   ? SecureReceiveSome(connection, destination, size_t(capacity), timeoutMs)
                   : plat::ReceiveSome(connection.socket, destination, size_t(capacity), timeoutMs);
  return count > 0 ? count : -1;
}

bool WaitForRequestBytes(Connection& connection) {
  if (connection.tls != nullptr && connection.tls->HasBuffered()) return true;
  return plat::AwaitBytes(connection.socket, kNetworkTimeoutMs);
}

long RefillRequestBuffer(Connection& connection) {
  int timeoutMs = ReceiveWait(connection.headerDeadlineMs);
  long count = timeoutMs < 0                 ? -1
               : connection.tls != nullptr ? SecureReceiveSome(connection, connection.buffer,
                                                               size_t(connection.bufferSize),
                                                               timeoutMs)
                                           : plat::ReceiveSome(connection.socket, connection.buffer,
                                                               size_t(connection.bufferSize),
                                                               timeoutMs);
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
