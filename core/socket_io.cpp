// The client primitives: write a buffer, send a header and a file, receive, cut lines out
// of the connection's receive buffer, close. Every network wait ends after 180 s.
#include <cstddef>
#include <cstdint>

#include "core/socket_layer.h"
#include "log/error_log.h"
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

long ReadSocket(Connection& connection, void* destination, long capacity) {
  if (capacity <= 0) return -1;
  long count =
      plat::ReceiveSome(connection.socket, destination, size_t(capacity), kNetworkTimeoutMs);
  return count > 0 ? count : -1;
}

int ReadSocketLine(Connection& connection, int32_t& filled, int32_t& position, char* line) {
  int count = 0;
  for (;;) {
    // A failed receive leaves filled at -1; the next call receives again rather than
    // reading stale bytes.
    if (position >= filled) {
      long received = ReadSocket(connection, connection.buffer, connection.bufferSize);
      filled = int32_t(received);
      if (received < 0) {
        line[0] = '\0';
        return -1;
      }
      position = 0;
    }
    char c = connection.buffer[position++];
    if (c == '\n') break;
    if (c == '\r') continue;  // dropped wherever it stands
    line[count++] = c;
    if (count == kLineSize) {
      // The rest of the line stays unread.
      line[kLineSize - 1] = '\0';
      LogError("TCP buffer overflow");
      return -1;
    }
  }
  line[count] = '\0';
  return 0;
}

void CloseClientSocket(plat::Socket* socket) {
  socket->Close();
}

}  // namespace olb
