// The request reader: the head of one request parsed from what the connection's receive
// buffer holds, refilled as it needs, then the body it announces; and the token helpers.
#include "http/request.h"

#include <cstring>
#include <string_view>

#include "http/request_body.h"
#include "http/request_parser.h"
#include "log/error_log.h"
#include "net/socket_layer.h"

namespace olb {

namespace {

// Reads the body that the head announced.
int ReadBody(HttpRequest& request, Connection& connection, const RequestHeadParser& parser) {
  switch (parser.framing) {
    case BodyFraming::kChunked:
      return ReceiveChunkedBody(request, connection);
    case BodyFraming::kLength:
      return ReceiveRequestBody(request, connection, parser.bodyLength);
    case BodyFraming::kNone:
      break;
  }
  return kReadFull;
}

constexpr Refusal kBadVersion = {400, "HTTP Version not supported",
                                 "Only 0.9 and 1.X requests supported"};
constexpr Refusal kUriTooLong = {414, "Request-URI Too Long", "Request-URI too long"};
constexpr Refusal kHeaderTooLarge = {400, "Bad Request", "Request header too large"};
constexpr Refusal kBadContentLength = {400, "Bad Request", "Invalid Content-Length"};
constexpr Refusal kBadTransferEncoding = {400, "Bad Request", "Invalid Transfer-Encoding"};
constexpr Refusal kUnknownTransferCoding = {501, "Not Implemented",
                                            "Transfer coding not supported"};
constexpr Refusal kBadChunkedBody = {400, "Bad Request", "Invalid chunked body"};
constexpr Refusal kHeaderHoldsZero = {400, "Bad Request", "Request header holds a zero byte"};
constexpr Refusal kBodyTooLarge = {413, "Request Entity Too Large", "Request body too large"};
constexpr Refusal kBodyNotStored = {500, "Internal Server Error",
                                    "Failure to store request body"};

}  // namespace

int ReadRequest(HttpRequest& request, Connection& connection) {
  request = HttpRequest{};
  // The buffer's fill count and position live in the connection: bytes after the end of
  // the previous request (a pipelined request) are read now instead of being lost, and
  // bytes after this head stay there for its body or the next request.
  RequestHeadParser parser;
  for (;;) {
    if (connection.position >= connection.filled && RefillRequestBuffer(connection) < 0)
      return EndRequestHead(parser);
    HeadResult head = ParseRequestHead(parser, request, connection.buffer + connection.position,
                                       size_t(connection.filled - connection.position));
    connection.position += int32_t(head.consumed);
    if (head.progress == HeadProgress::kNeedMore) continue;
    if (head.progress == HeadProgress::kRefused) {
      if (head.logLine != nullptr) LogError(head.logLine);
      return head.readResult;
    }
    if (head.readResult != kReadFull) return head.readResult;
    return ReadBody(request, connection, parser);
  }
}

const Refusal* RefusalOf(int readResult) {
  switch (readResult) {
    case kReadBadVersion:
      return &kBadVersion;
    case kReadUriTooLong:
      return &kUriTooLong;
    case kReadHeaderTooLarge:
      return &kHeaderTooLarge;
    case kReadBadContentLength:
      return &kBadContentLength;
    case kReadBadTransferEncoding:
      return &kBadTransferEncoding;
    case kReadUnknownTransferCoding:
      return &kUnknownTransferCoding;
    case kReadBadChunkedBody:
      return &kBadChunkedBody;
    case kReadHeaderHoldsZero:
      return &kHeaderHoldsZero;
    case kReadBodyTooLarge:
      return &kBodyTooLarge;
    case kReadBodyNotStored:
      return &kBodyNotStored;
    default:
      return nullptr;
  }
}

namespace {

// Whether the line begins with `name`, compared without regard to case and skipping the
// carriage returns that the line reader drops wherever they stand.
bool LineStartsWithName(std::string_view line, std::string_view name) {
  size_t matched = 0;
  for (char c : line) {
    if (matched == name.size()) break;
    if (c == '\r') continue;
    char lower = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (lower != name[matched]) return false;
    ++matched;
  }
  return matched == name.size();
}

}  // namespace

ContentLength ParseContentLength(std::string_view value, uint32_t* length) {
  size_t start = 0;
  while (start < value.size() && IsBlank(value[start])) ++start;
  size_t end = value.size();
  while (end > start && IsBlank(value[end - 1])) --end;
  if (start == end) return ContentLength::kMalformed;
  // Every character is checked, so a long run of digits past the limit followed by a letter
  // is malformed, not too large; the value stops growing once past the limit.
  uint32_t number = 0;
  for (size_t i = start; i < end; ++i) {
    char c = value[i];
    if (c < '0' || c > '9') return ContentLength::kMalformed;
    if (number <= kMaxRequestBody) number = number * 10 + uint32_t(c - '0');
  }
  *length = number;
  return number > kMaxRequestBody ? ContentLength::kTooLarge : ContentLength::kValid;
}

bool BodilessRequestBuffered(const char* bytes, int32_t count) {
  std::string_view all(bytes, count > 0 ? size_t(count) : 0);
  if (!all.starts_with("GET ") && !all.starts_with("HEAD ")) return false;
  size_t start = all.find('\n');  // the request line
  while (start != std::string_view::npos) {
    ++start;
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) return false;
    std::string_view line = all.substr(start, end - start);
    if (line.find_first_not_of('\r') == std::string_view::npos) return true;  // the empty line
    if (LineStartsWithName(line, "content-length")) return false;
    if (LineStartsWithName(line, "transfer-encoding")) return false;
    start = end;
  }
  return false;
}

void ReleaseRequest(HttpRequest& request) {
  delete[] request.body;
  request.body = nullptr;
  request.bodyFile.Close();
  request.bodyLength = 0;
  while (request.extraHeaderCount > 0) {
    --request.extraHeaderCount;
    HeaderPair& pair = request.extraHeaders[request.extraHeaderCount];
    delete[] pair.name;
    delete[] pair.value;
    pair.name = nullptr;
    pair.value = nullptr;
  }
}

void NextToken(int& next, int start, const char* line, char* out) {
  int i = start;
  int n = 0;
  while (line[i] != '\0' && !IsBlank(line[i])) out[n++] = line[i++];
  out[n] = '\0';
  while (IsBlank(line[i])) ++i;
  next = i;
}

void LastToken(int& start, const char* line, char* out) {
  size_t length = std::strlen(line);
  size_t i = length;
  while (i > 0 && !IsBlank(line[i - 1])) --i;
  CopyText(out, length - i + 1, line + i, length - i);
  start = int(i);
}

void TrimTrailingBlanks(char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && IsBlank(text[length - 1])) --length;
  text[length] = '\0';
}

}  // namespace olb
