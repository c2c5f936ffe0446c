// The parser of a request's head (request line and header lines) over bytes: fed whatever
// arrived, split anywhere, it fills the request record and says when the head is complete,
// how many bytes it took and how the body that follows is framed, or why it is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/request.h"

namespace olb {

// A line buffer of the request line: 299 characters and the NUL. A request line of 300
// characters or more (carriage returns not counted) is refused.
constexpr int kLineSize = 300;
// Header lines that browsers send pass 299 characters (cookies): such a line is read to its
// end up to this many characters, and a whole header block up to this many bytes.
constexpr int kMaxHeaderLineLength = 8 * 1024;
constexpr int kMaxHeaderBlockBytes = 64 * 1024;
// A header line buffer: the longest header line and the NUL.
constexpr int kHeaderLineSize = kMaxHeaderLineLength + 1;

// How the body after a complete HTTP/1.x head is framed.
enum class BodyFraming : uint8_t {
  kNone,     // no body: the next byte begins the next request
  kLength,   // `bodyLength` bytes
  kChunked,  // Transfer-Encoding: chunked
};

// The body that the header block announces, over all its Content-Length and
// Transfer-Encoding lines.
struct AnnouncedBody {
  bool given = false;
  bool refused = false;  // a value that is not digits, two that differ, or a line unreadable
  uint32_t length = 0;   // above kMaxRequestBody for a value past the limit
  bool codingGiven = false;
  bool codingRefused = false;  // a Transfer-Encoding spelling that is not read as the field
  std::string codings;         // every Transfer-Encoding value, joined with ","
};

// The parse state of one request's head; a value-initialised record starts a request. It
// holds the line being scanned and the line before it, which is handled only once the next
// line has shown whether it continues it.
struct RequestHeadParser {
  enum class Stage : uint8_t {
    kRequestLine,       // the request line's own bytes
    kRequestLineAhead,  // the line after it, which may continue it
    kHeaderLines,       // header lines up to the empty one
    kDone,              // complete or refused: nothing more is taken
  };
  Stage stage = Stage::kRequestLine;
  Stage refusedAt = Stage::kDone;  // once refused: the stage the refusal came in
  // The line being scanned, NUL-terminated at `kept` characters: carriage returns dropped,
  // characters past the room counted but not kept. After a request line refused as too
  // long it holds the request line's first 299 characters.
  char line[kHeaderLineSize] = {};
  int32_t kept = 0;
  int32_t length = 0;  // characters of the line so far, carriage returns not counted
  bool holdsZero = false;
  // The line waiting for its continuation lines: the request line, then each header line.
  char current[kHeaderLineSize] = {};
  // Bytes of the header lines so far (the request line not counted), line ends included.
  int32_t blockBytes = 0;
  AnnouncedBody announced;
  // Once the head is complete with kReadFull: the framing of the body, and its length.
  BodyFraming framing = BodyFraming::kNone;
  uint32_t bodyLength = 0;
};

enum class HeadProgress : uint8_t {
  kNeedMore,  // every byte given was taken; the head goes on in the next bytes
  kComplete,  // the head ended `consumed` bytes into this feed
  kRefused,   // refused `consumed` bytes into this feed; the rest of the request is unread
};

struct HeadResult {
  HeadProgress progress = HeadProgress::kNeedMore;
  // With kComplete: kReadFull (an HTTP/1.x head; the parser's framing tells the body) or
  // kReadSimple (HTTP/0.9). With kRefused: kReadBadVersion, kReadUriTooLong,
  // kReadHeaderTooLarge, kReadHeaderHoldsZero, kReadBadContentLength,
  // kReadBadTransferEncoding, kReadUnknownTransferCoding or kReadBodyTooLarge.
  int readResult = kReadFailed;
  // Bytes of this feed that the head took: what follows is the body or the next request.
  size_t consumed = 0;
  // With kRefused: the ERROR.TXT line the refusal writes ("TCP buffer overflow" for a
  // request line too long), or null. A static text.
  const char* logLine = nullptr;
};

// Feeds `count` bytes to the head of the request that `parser` reads into `request` (a
// cleared record at the start of the request). Fields that a header line cuts are
// reported with LogError as the line is handled. Once the result is not kNeedMore, further
// feeds take nothing and repeat it.
HeadResult ParseRequestHead(RequestHeadParser& parser, HttpRequest& request, const char* bytes,
                            size_t count);

// The reader's result when no more bytes will come for a head that needs more (the peer
// closed, a receive failed, the time ran out): kReadHeaderTooLarge when the header lines
// have already passed kMaxHeaderBlockBytes, kReadFailed otherwise.
int EndRequestHead(const RequestHeadParser& parser);

}  // namespace olb
