// The request reader: request line, header fields and body of one request, read through
// the connection's receive buffer into the request record; and the token helpers.
#include "http/request.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "http/request_body.h"
#include "log/error_log.h"
#include "net/socket_layer.h"

namespace olb {

namespace {

// A header name token longer than this cannot be held; such a header is dropped.
constexpr size_t kMaxHeaderName = 127;
constexpr size_t kNumberTextSize = 24;

constexpr std::string_view kHttpPrefix = "HTTP/";
constexpr std::string_view kHttp1Prefix = "HTTP/1.";
constexpr std::string_view kAcceptName = "ACCEPT:";
constexpr const char* kAcceptTruncated = "Acceptance field truncated";
constexpr const char* kUserAgentName = "USER-AGENT:";
// An Accept field that already holds this many characters takes no further value.
constexpr size_t kAcceptJoinLimit = 503;
constexpr std::string_view kAcceptSeparator = ", ";

bool StartsWith(const char* text, std::string_view prefix) {
  return std::string_view(text).substr(0, prefix.size()) == prefix;
}

// The reader's two lines: the one being handled and the one read ahead of it, and the
// bytes of the header block read so far.
struct LinePair {
  char current[kHeaderLineSize] = {};
  char lookAhead[kHeaderLineSize] = {};
  int32_t blockBytes = 0;
};

// Reads the next line into the look-ahead and joins every continuation line (one that
// begins with a blank) to the current line, leading blanks included. A header line is kept
// whole; a joined line is cut at `joinRoom` - 1 characters (the request line's 299, a
// header line's 8 KiB) without a message: the request stays readable and the field it
// belongs to holds what fit. 0; kReadFailed when the connection failed;
// kReadHeaderTooLarge for a line over 8 KiB or a block over 64 KiB; kReadHeaderHoldsZero
// for a line that holds a zero byte, which would cut its value where the client's does
// not end.
int ReadAhead(Connection& connection, LinePair& lines, size_t joinRoom) {
  for (;;) {
    int result = ReadHeaderLine(connection, connection.filled, connection.position,
                                lines.lookAhead, &lines.blockBytes);
    if (result == kLineTooLong || lines.blockBytes > kMaxHeaderBlockBytes)
      return kReadHeaderTooLarge;
    if (result == kLineHoldsZero) return kReadHeaderHoldsZero;
    if (result != 0) return kReadFailed;
    if (!IsBlank(lines.lookAhead[0])) return 0;
    AppendText(lines.current, joinRoom, lines.lookAhead);
  }
}

constexpr std::string_view kContentLengthName = "CONTENT-LENGTH";
constexpr std::string_view kContentLengthToken = "CONTENT-LENGTH:";

constexpr std::string_view kTransferEncodingName = "TRANSFER-ENCODING";
constexpr std::string_view kTransferEncodingToken = "TRANSFER-ENCODING:";
constexpr std::string_view kChunkedCoding = "chunked";
constexpr const char* kContentLengthTruncated = "Content Length field truncated";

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

// Adds one Transfer-Encoding value to those of the block: lines that repeat the field
// join their lists, as one list.
void StoreTransferEncoding(AnnouncedBody& announced, std::string_view value) {
  if (announced.codingGiven) announced.codings.push_back(',');
  announced.codingGiven = true;
  announced.codings.append(value);
}

// The codings name chunked alone (in any case, blanks around it).
bool NamesChunkedAlone(std::string_view codings) {
  size_t start = 0;
  while (start < codings.size() && IsBlank(codings[start])) ++start;
  size_t end = codings.size();
  while (end > start && IsBlank(codings[end - 1])) --end;
  return EqualsNoCase(codings.substr(start, end - start), kChunkedCoding);
}

// Two lines that announce different lengths, or one that cannot be read, refuse the
// request: taking either length would leave the body's end to the client's word and the
// rest to be read as the next request.
void StoreContentLength(HttpRequest& request, AnnouncedBody& announced, std::string_view value) {
  // A value longer than the field is reported as for any field; the length is read from
  // the whole of it all the same.
  if (value.size() > request.contentLength.kCapacity) LogError(kContentLengthTruncated);
  uint32_t length = 0;
  ContentLength kind = ParseContentLength(value, &length);
  if (kind == ContentLength::kMalformed || (announced.given && announced.length != length)) {
    announced.refused = true;
    return;
  }
  announced.given = true;
  announced.length = length;
  // The field holds the number in its plain form ("007" is "7"); past the limit it stays empty.
  if (kind == ContentLength::kValid) {
    char number[kNumberTextSize];
    (void)request.contentLength.assign(std::string_view(number, FormatUnsigned(length, number)));
  }
}

// A name token that begins as Content-Length does but is not "CONTENT-LENGTH:" followed
// by a blank (a blank before the colon, or the value right after it).
bool IsIrregularContentLength(std::string_view name) {
  return name == kContentLengthName ||
         (name.size() > kContentLengthToken.size() && name.starts_with(kContentLengthToken));
}
bool IsIrregularTransferEncoding(std::string_view name) {
  return name == kTransferEncodingName || (name.size() > kTransferEncodingToken.size() &&
                                           name.starts_with(kTransferEncodingToken));
}

struct RecognisedField {
  std::string_view name;
  char* data;
  size_t size;
  const char* message;
};

template <size_t N>
RecognisedField Field(std::string_view name, FixedText<N>& text, const char* message) {
  return {name, text.data, N, message};
}

void StoreAccept(HttpRequest& request, std::string_view value) {
  size_t held = request.accept.size();
  if (held == 0) {
    if (!request.accept.assign(value)) LogError(kAcceptTruncated);
    return;
  }
  if (held >= kAcceptJoinLimit) {
    LogError(kAcceptTruncated);
    return;
  }
  bool fit = request.accept.append(kAcceptSeparator);
  fit = request.accept.append(value) && fit;
  if (!fit) LogError(kAcceptTruncated);
}

void StoreExtraHeader(HttpRequest& request, const char* name, size_t nameLength,
                      std::string_view value) {
  // Beyond the 50 slots further unrecognised headers are dropped; the recognised ones that
  // follow are still read.
  if (request.extraHeaderCount >= kMaxExtraHeaders) return;
  if (nameLength > 0 && name[nameLength - 1] == ':') --nameLength;
  char* nameCopy = new (std::nothrow) char[nameLength + 1];
  char* valueCopy = new (std::nothrow) char[value.size() + 1];
  if (nameCopy == nullptr || valueCopy == nullptr) {
    delete[] nameCopy;
    delete[] valueCopy;
    return;
  }
  CopyText(nameCopy, nameLength + 1, name, nameLength);
  CopyText(valueCopy, value.size() + 1, value);
  HeaderPair& pair = request.extraHeaders[request.extraHeaderCount++];
  pair.name = nameCopy;
  pair.value = valueCopy;
}

void HandleHeaderLine(HttpRequest& request, AnnouncedBody& announced, const char* line) {
  char name[kHeaderLineSize];
  int valueStart = 0;
  NextToken(valueStart, 0, line, name);
  UpperInPlace(name);
  std::string_view value(line + valueStart);
  size_t nameLength = std::strlen(name);

  if (name == kAcceptName) {
    StoreAccept(request, value);
    return;
  }
  if (name == kContentLengthToken) {
    // A line that filled the line buffer may have been cut, and its digits with it: a
    // length read from the part that was kept would not be the one sent.
    if (std::strlen(line) >= size_t(kHeaderLineSize - 1))
      announced.refused = true;
    else
      StoreContentLength(request, announced, value);
    return;
  }
  if (IsIrregularContentLength(name)) {
    announced.refused = true;
    return;
  }
  // The framing of the body: read here, never passed on as a header of the request.
  if (name == kTransferEncodingToken) {
    if (std::strlen(line) >= size_t(kHeaderLineSize - 1))
      announced.codingRefused = true;
    else
      StoreTransferEncoding(announced, value);
    return;
  }
  if (IsIrregularTransferEncoding(name)) {
    announced.codingRefused = true;
    return;
  }
  const RecognisedField fields[] = {
      Field("DATE:", request.date, "Date field truncated"),
      Field(kUserAgentName, request.userAgent, "User Agent field truncated, value follows"),
      Field("CONNECTION:", request.connection, "Connection field truncated"),
      Field("ACCEPT-LANGUAGE:", request.acceptLanguage, "Accept-Language field truncated"),
      Field("REFERER:", request.referer, "Referer field truncated"),
      Field("IF-MODIFIED-SINCE:", request.ifModifiedSince, "If Modified Since field truncated"),
      Field("FROM:", request.from, "From field truncated"),
      Field("MIME-VERSION:", request.mimeVersion, "MIME Version field truncated"),
      Field("PRAGMA:", request.pragma, "Pragma field truncated"),
      Field("AUTHORIZATION:", request.authorization, "Authorization field truncated"),
      Field("CONTENT-TYPE:", request.contentType, "Content Type field truncated"),
      Field("CONTENT-ENCODING:", request.contentEncoding, "Content Encoding field truncated"),
  };
  for (const RecognisedField& field : fields) {
    if (field.name != name) continue;
    // The last occurrence wins; a longer value is cut and reported.
    if (!CopyText(field.data, field.size, value)) {
      LogError(field.message);
      if (field.name == kUserAgentName) LogError(field.data);
    }
    return;
  }
  // A name token the record cannot hold is not kept at all, rather than kept cut into a
  // different name.
  if (nameLength > kMaxHeaderName) return;
  StoreExtraHeader(request, name, nameLength, value);
}

// Copies a token into a field of the record; a method or version too long for its field is
// cut to it without a message (the version test is made on the whole token first).
template <size_t N>
void StoreToken(FixedText<N>& field, const char* token) {
  (void)field.assign(token);
}

// HTTP/0.9: the first token, the last token and everything after the first token.
int FinishSimpleRequest(HttpRequest& request, const char* line) {
  char token[kLineSize];
  int urlStart = 0;
  NextToken(urlStart, 0, line, token);
  UpperInPlace(token);
  StoreToken(request.method, token);
  int versionStart = 0;
  LastToken(versionStart, line, token);
  UpperInPlace(token);
  StoreToken(request.version, token);
  (void)request.url.assign(line + urlStart);
  return kReadSimple;
}

// The method and the URL of a request line that is refused before it was read to its end,
// so that the refusal's log line still names what was asked: the URL runs to the version
// when the line has one, and otherwise as far as the line was kept. The version is left
// empty, so the refusal is answered as before.
void KeepMethodAndUrl(HttpRequest& request, const char* line) {
  char token[kLineSize];
  int urlStart = 0;
  NextToken(urlStart, 0, line, token);
  UpperInPlace(token);
  StoreToken(request.method, token);
  int versionStart = 0;
  LastToken(versionStart, line, token);
  UpperInPlace(token);
  std::string_view url(line + urlStart);
  if (StartsWith(token, kHttpPrefix) && versionStart > urlStart)
    url = url.substr(0, size_t(versionStart - urlStart));
  (void)request.url.assign(url);
  TrimTrailingBlanks(request.url.data);
}

// Reads the body announced by Content-Length, or sent in chunks. A Transfer-Encoding beside
// a Content-Length is refused: the two would disagree on where the body ends, and a server
// or proxy on the way that believed the other would take the rest as a request.
int ReadBody(HttpRequest& request, Connection& connection, const AnnouncedBody& announced) {
  if (announced.codingRefused || (announced.codingGiven && (announced.given || announced.refused)))
    return kReadBadTransferEncoding;
  if (announced.codingGiven) {
    if (!NamesChunkedAlone(announced.codings)) return kReadUnknownTransferCoding;
    return ReceiveChunkedBody(request, connection);
  }
  if (announced.refused) return kReadBadContentLength;
  if (announced.length == 0) return kReadFull;
  if (announced.length > kMaxRequestBody) return kReadBodyTooLarge;
  return ReceiveRequestBody(request, connection, announced.length);
}

}  // namespace

int ReadRequest(HttpRequest& request, Connection& connection) {
  request = HttpRequest{};
  // The buffer's fill count and position live in the connection: bytes after the end of
  // the previous request (a pipelined request) are read now instead of being lost.
  LinePair lines;
  char token[kLineSize];
  int first = ReadSocketLine(connection, connection.filled, connection.position, lines.current);
  if (first == kLineTooLong) {
    KeepMethodAndUrl(request, lines.current);
    return kReadUriTooLong;
  }
  if (first != 0) return kReadFailed;

  int versionStart = 0;
  LastToken(versionStart, lines.current, token);
  UpperInPlace(token);
  if (!StartsWith(token, kHttpPrefix)) return FinishSimpleRequest(request, lines.current);

  if (int ahead = ReadAhead(connection, lines, kLineSize); ahead != 0) {
    KeepMethodAndUrl(request, lines.current);
    return ahead;
  }
  int urlStart = 0;
  NextToken(urlStart, 0, lines.current, token);
  UpperInPlace(token);
  StoreToken(request.method, token);
  LastToken(versionStart, lines.current, token);
  UpperInPlace(token);
  StoreToken(request.version, token);
  // A continuation line may have changed the last token.
  if (!StartsWith(token, kHttpPrefix)) return FinishSimpleRequest(request, lines.current);

  if (versionStart > urlStart) {
    (void)request.url.assign(
        std::string_view(lines.current + urlStart, size_t(versionStart - urlStart)));
    TrimTrailingBlanks(request.url.data);
  }
  if (!StartsWith(token, kHttp1Prefix)) return kReadBadVersion;

  AnnouncedBody announced;
  std::memcpy(lines.current, lines.lookAhead, kHeaderLineSize);
  while (lines.current[0] != '\0') {
    if (int ahead = ReadAhead(connection, lines, kHeaderLineSize); ahead != 0) return ahead;
    HandleHeaderLine(request, announced, lines.current);
    std::memcpy(lines.current, lines.lookAhead, kHeaderLineSize);
  }
  return ReadBody(request, connection, announced);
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
