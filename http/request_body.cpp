// Receiving the request body into memory or a temporary file, and reading it back.
#include "http/request_body.h"

#include <atomic>
#include <cstring>
#include <new>

#include "config/settings.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"

namespace olb {
namespace {

// The piece of a file body that is copied at a time; on the worker's stack.
constexpr size_t kBodyChunkSize = 16384;

std::atomic<int> bodyTimeMs{kBodyTimeMs};

// Takes up to `capacity` bytes that the receive buffer holds past its position.
uint32_t TakeBuffered(Connection& connection, uint8_t* destination, uint32_t capacity) {
  if (connection.filled <= connection.position) return 0;
  uint32_t buffered = uint32_t(connection.filled - connection.position);
  uint32_t count = buffered < capacity ? buffered : capacity;
  std::memcpy(destination, connection.buffer + connection.position, count);
  connection.position += int32_t(count);
  return count;
}

int ReceiveIntoMemory(HttpRequest& request, Connection& connection, uint32_t length) {
  request.body = new (std::nothrow) uint8_t[length];
  if (request.body == nullptr) return kReadBodyTooLarge;
  request.bodyLength = length;
  uint32_t received = TakeBuffered(connection, request.body, length);
  while (received < length) {
    long count = ReadSocket(connection, request.body + received, long(length - received));
    if (count < 0) return kReadFailed;  // the body is freed by ReleaseRequest
    received += uint32_t(count);
  }
  return kReadFull;
}

// The receive buffer carries the body on its way to the file: it holds nothing else while
// the body is read, and is empty afterwards.
int ReceiveIntoFile(HttpRequest& request, Connection& connection, uint32_t length) {
  if (plat::CreateTemporaryFile(Settings().cgiPipesPath.c_str(), &request.bodyFile) != 0) {
    LogError("Failure to create request body file");
    return kReadBodyNotStored;
  }
  request.bodyLength = length;
  uint32_t received = 0;
  for (;;) {
    uint32_t held = 0;
    if (connection.filled > connection.position) {
      held = uint32_t(connection.filled - connection.position);
      if (held > length - received) held = length - received;
      if (plat::WriteFileAll(request.bodyFile, connection.buffer + connection.position, held) !=
          0) {
        LogError("Failure to write request body file");
        return kReadBodyNotStored;
      }
      connection.position += int32_t(held);
      received += held;
    }
    if (received == length) return kReadFull;
    uint32_t room = uint32_t(connection.bufferSize);
    long count = ReadSocket(connection, connection.buffer,
                            long(length - received < room ? length - received : room));
    if (count < 0) {
      connection.filled = 0;
      connection.position = 0;
      return kReadFailed;
    }
    connection.filled = int32_t(count);
    connection.position = 0;
  }
}

}  // namespace

void SetBodyTime(int milliseconds) { bodyTimeMs.store(milliseconds); }

int64_t BodyTimeMs(uint32_t length) {
  const int64_t base = bodyTimeMs.load();
  const int64_t blocks = int64_t((length + kBodyTimeBlockBytes - 1) / kBodyTimeBlockBytes);
  return base + blocks * base * kBodyTimePerBlockMs / kBodyTimeMs;
}

int ReceiveRequestBody(HttpRequest& request, Connection& connection, uint32_t length) {
  // A client that trickles its body holds the process no longer than the limit.
  connection.bodyDeadlineMs = plat::MonotonicMs() + BodyTimeMs(length);
  int result = length <= kMaxMemoryBody ? ReceiveIntoMemory(request, connection, length)
                                        : ReceiveIntoFile(request, connection, length);
  connection.bodyDeadlineMs = 0;
  return result;
}

int CopyRequestBody(const HttpRequest& request, const plat::FileHandle& destination) {
  if (!request.bodyFile.valid())
    return request.bodyLength == 0
               ? 0
               : plat::WriteFileAll(destination, request.body, request.bodyLength);
  uint8_t chunk[kBodyChunkSize];
  uint64_t offset = 0;
  while (offset < request.bodyLength) {
    long count = ReadRequestBody(request, offset, chunk, sizeof chunk);
    if (count <= 0) return -1;  // the file ended early
    if (plat::WriteFileAll(destination, chunk, size_t(count)) != 0) return -1;
    offset += uint64_t(count);
  }
  return 0;
}

long ReadRequestBody(const HttpRequest& request, uint64_t offset, void* destination,
                     size_t capacity) {
  if (offset >= request.bodyLength) return 0;
  uint64_t left = request.bodyLength - offset;
  size_t count = left < capacity ? size_t(left) : capacity;
  if (request.bodyFile.valid()) return plat::ReadFileAt(request.bodyFile, offset, destination, count);
  std::memcpy(destination, request.body + offset, count);
  return long(count);
}

}  // namespace olb
