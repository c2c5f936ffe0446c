// A request body sent in chunks: decoded as it arrives into the body that handlers read,
// in memory or, past kMaxMemoryBody, in a temporary file, as a body of announced length.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "http/request_body.h"
#include "log/error_log.h"
#include "http/request_parser.h"
#include "net/socket_layer.h"
#include "platform/clock.h"

namespace olb {
namespace {

// A chunk-size line with its extensions, and a trailer line, are at most this long.
constexpr size_t kMaxChunkLineLength = kMaxHeaderLineLength;
// The trailer lines after the last chunk are read and dropped, up to this many bytes.
constexpr size_t kMaxTrailerBytes = kMaxHeaderBlockBytes;
// The first room of a body kept in memory; it doubles as the body grows.
constexpr size_t kFirstMemoryRoom = 4096;

// The decoded bytes: in memory up to kMaxMemoryBody, then in a nameless temporary file.
class DecodedBody {
 public:
  DecodedBody() = default;
  ~DecodedBody() { delete[] memory_; }
  DecodedBody(const DecodedBody&) = delete;
  DecodedBody& operator=(const DecodedBody&) = delete;

  uint64_t length() const { return length_; }

  // kReadFull; kReadBodyTooLarge when memory ran out; kReadBodyNotStored when the file
  // could not be made or written (logged).
  int Append(const uint8_t* data, size_t count) {
    if (count == 0) return kReadFull;
    if (!file_.valid() && length_ + count > kMaxMemoryBody) {
      if (plat::CreateTemporaryFile(Settings().cgiPipesPath.c_str(), &file_) != 0) {
        LogError("Failure to create request body file");
        return kReadBodyNotStored;
      }
      if (length_ > 0 && !Write(memory_, size_t(length_))) return kReadBodyNotStored;
      delete[] memory_;
      memory_ = nullptr;
      room_ = 0;
    }
    if (file_.valid()) {
      if (!Write(data, count)) return kReadBodyNotStored;
    } else {
      if (!Reserve(size_t(length_) + count)) return kReadBodyTooLarge;
      std::memcpy(memory_ + length_, data, count);
    }
    length_ += count;
    return kReadFull;
  }

  // Hands the body to the request.
  void Finish(HttpRequest& request) {
    request.bodyLength = uint32_t(length_);
    if (file_.valid()) {
      request.bodyFile = std::move(file_);
    } else if (length_ > 0) {
      request.body = memory_;
      memory_ = nullptr;
    }
  }

 private:
  bool Write(const void* data, size_t count) {
    if (plat::WriteFileAll(file_, data, count) == 0) return true;
    LogError("Failure to write request body file");
    return false;
  }
  bool Reserve(size_t needed) {
    if (needed <= room_) return true;
    size_t room = room_ == 0 ? kFirstMemoryRoom : room_;
    while (room < needed) room *= 2;
    if (room > kMaxMemoryBody) room = kMaxMemoryBody;
    uint8_t* grown = new (std::nothrow) uint8_t[room];
    if (grown == nullptr) return false;
    if (length_ > 0) std::memcpy(grown, memory_, size_t(length_));
    delete[] memory_;
    memory_ = grown;
    room_ = room;
    return true;
  }

  uint8_t* memory_ = nullptr;
  size_t room_ = 0;
  uint64_t length_ = 0;
  plat::FileHandle file_;
};

// The bytes of the body through the connection's receive buffer: what it holds first,
// then one receive at a time, within the body's deadline. Bytes after the body stay there
// for the next request.
class ChunkStream {
 public:
  explicit ChunkStream(Connection& connection) : connection_(connection) {}

  // Makes the buffer hold at least one unread byte. False when the connection failed.
  bool Fill() {
    if (connection_.position < connection_.filled) return true;
    long count = ReadSocket(connection_, connection_.buffer, long(connection_.bufferSize));
    connection_.position = 0;
    connection_.filled = count > 0 ? int32_t(count) : 0;
    return count > 0;
  }

  // One line of the framing, without its line end, into `line`: kReadFull; kReadFailed
  // when the connection failed; kReadBadChunkedBody for a line longer than `limit`, one
  // that holds a zero byte, or a carriage return not right before the line feed. `bytes`
  // grows by every byte the line took.
  int ReadLine(std::string* line, size_t limit, size_t* bytes) {
    line->clear();
    bool carriageReturn = false;
    for (;;) {
      if (!Fill()) return kReadFailed;
      char c = connection_.buffer[connection_.position++];
      ++*bytes;
      if (c == '\n') return kReadFull;
      if (c == '\r' && !carriageReturn) {
        carriageReturn = true;
        continue;
      }
      if (carriageReturn || c == '\0' || line->size() >= limit) return kReadBadChunkedBody;
      line->push_back(c);
    }
  }

  // Moves `count` bytes of chunk data into the body. kReadFull, kReadFailed, or the
  // body's own failure.
  int CopyData(uint32_t count, DecodedBody* body) {
    while (count > 0) {
      if (!Fill()) return kReadFailed;
      uint32_t held = uint32_t(connection_.filled - connection_.position);
      uint32_t take = held < count ? held : count;
      int stored =
          body->Append(reinterpret_cast<const uint8_t*>(connection_.buffer + connection_.position),
                       take);
      connection_.position += int32_t(take);
      if (stored != kReadFull) return stored;
      count -= take;
    }
    return kReadFull;
  }

 private:
  Connection& connection_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class ChunkSize { kValid, kMalformed, kTooLarge };

// A chunk-size line: hexadecimal digits, then blanks and extensions (";" and the rest,
// which are dropped). kTooLarge once the size passes `room`.
ChunkSize ParseChunkSize(std::string_view line, uint32_t room, uint32_t* size) {
  size_t at = 0;
  uint64_t number = 0;
  for (; at < line.size() && HexValue(line[at]) >= 0; ++at) {
    number = number * 16 + uint64_t(HexValue(line[at]));
    if (number > room) return ChunkSize::kTooLarge;
  }
  if (at == 0) return ChunkSize::kMalformed;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at < line.size() && line[at] != ';') return ChunkSize::kMalformed;
  *size = uint32_t(number);
  return ChunkSize::kValid;
}

int DecodeChunks(Connection& connection, int64_t startMs, DecodedBody* body) {
  ChunkStream stream(connection);
  std::string line;
  for (;;) {
    size_t lineBytes = 0;
    if (int read = stream.ReadLine(&line, kMaxChunkLineLength, &lineBytes); read != kReadFull)
      return read;
    uint32_t size = 0;
    uint32_t room = kMaxRequestBody - uint32_t(body->length());
    switch (ParseChunkSize(line, room, &size)) {
      case ChunkSize::kMalformed:
        return kReadBadChunkedBody;
      case ChunkSize::kTooLarge:
        return kReadBodyTooLarge;
      case ChunkSize::kValid:
        break;
    }
    if (size == 0) break;
    // The body's time grows with every chunk announced, as it would with its whole length.
    connection.bodyDeadlineMs = startMs + BodyTimeMs(uint32_t(body->length()) + size);
    if (int copied = stream.CopyData(size, body); copied != kReadFull) return copied;
    // The data's own line end follows it at once.
    if (int read = stream.ReadLine(&line, 0, &lineBytes); read != kReadFull) return read;
  }
  // Trailer lines up to the empty line: dropped, as a request's own headers they are not.
  size_t trailerBytes = 0;
  for (;;) {
    if (int read = stream.ReadLine(&line, kMaxChunkLineLength, &trailerBytes); read != kReadFull)
      return read;
    if (trailerBytes > kMaxTrailerBytes) return kReadBadChunkedBody;
    if (line.empty()) return kReadFull;
  }
}

}  // namespace

int ReceiveChunkedBody(HttpRequest& request, Connection& connection) {
  const int64_t startMs = plat::MonotonicMs();
  connection.bodyDeadlineMs = startMs + BodyTimeMs(0);
  DecodedBody body;
  int result = DecodeChunks(connection, startMs, &body);
  connection.bodyDeadlineMs = 0;
  if (result == kReadFull) body.Finish(request);
  return result;
}

}  // namespace olb
