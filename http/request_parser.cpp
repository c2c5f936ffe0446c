// The request head parser: request line, header lines with their continuation lines, the
// line and block limits, the recognised fields with their truncation records, and the
// framing of the body that follows.
#include "http/request_parser.h"

#include <cstring>
#include <new>
#include <string_view>

#include "base/text.h"
#include "log/error_log.h"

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
constexpr const char* kRequestLineOverflow = "TCP buffer overflow";

constexpr std::string_view kContentLengthName = "CONTENT-LENGTH";
constexpr std::string_view kContentLengthToken = "CONTENT-LENGTH:";
constexpr std::string_view kTransferEncodingName = "TRANSFER-ENCODING";
constexpr std::string_view kTransferEncodingToken = "TRANSFER-ENCODING:";
constexpr std::string_view kChunkedCoding = "chunked";
constexpr const char* kContentLengthTruncated = "Content Length field truncated";

bool StartsWith(const char* text, std::string_view prefix) {
  return std::string_view(text).substr(0, prefix.size()) == prefix;
}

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
  return name == kTransferEncodingName ||
         (name.size() > kTransferEncodingToken.size() && name.starts_with(kTransferEncodingToken));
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
void FinishSimpleRequest(HttpRequest& request, const char* line) {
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
}

// The method and the URL of a request line that is refused before it was read to its end,
// so that the refusal's log line still names what was asked: the URL runs to the version
// when the line has one, and otherwise as far as the line was kept. The version is left
// empty, as for any request line refused before its version was read.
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

HeadResult Complete(RequestHeadParser& parser, int readResult, size_t consumed) {
  parser.stage = RequestHeadParser::Stage::kDone;
  return {HeadProgress::kComplete, readResult, consumed, nullptr};
}

HeadResult Refuse(RequestHeadParser& parser, int readResult, size_t consumed,
                  const char* logLine = nullptr) {
  parser.refusedAt = parser.stage;
  parser.stage = RequestHeadParser::Stage::kDone;
  return {HeadProgress::kRefused, readResult, consumed, logLine};
}

// The end of the header block: the body it announces. A Transfer-Encoding beside a
// Content-Length is refused: the two would disagree on where the body ends, and a server
// or proxy on the way that believed the other would take the rest as a request.
HeadResult FinishHead(RequestHeadParser& parser, size_t consumed) {
  const AnnouncedBody& announced = parser.announced;
  if (announced.codingRefused || (announced.codingGiven && (announced.given || announced.refused)))
    return Refuse(parser, kReadBadTransferEncoding, consumed);
  if (announced.codingGiven) {
    if (!NamesChunkedAlone(announced.codings))
      return Refuse(parser, kReadUnknownTransferCoding, consumed);
    parser.framing = BodyFraming::kChunked;
    return Complete(parser, kReadFull, consumed);
  }
  if (announced.refused) return Refuse(parser, kReadBadContentLength, consumed);
  if (announced.length == 0) return Complete(parser, kReadFull, consumed);
  if (announced.length > kMaxRequestBody) return Refuse(parser, kReadBodyTooLarge, consumed);
  parser.framing = BodyFraming::kLength;
  parser.bodyLength = announced.length;
  return Complete(parser, kReadFull, consumed);
}

// The request line joined with its continuation lines, once the line after them has
// begun another: method, URL and version. False when the request turned out HTTP/0.9 or
// of an unsupported version (`result` then tells which).
bool TakeRequestLine(RequestHeadParser& parser, HttpRequest& request, size_t consumed,
                     HeadResult* result) {
  char token[kLineSize];
  int urlStart = 0;
  NextToken(urlStart, 0, parser.current, token);
  UpperInPlace(token);
  StoreToken(request.method, token);
  int versionStart = 0;
  LastToken(versionStart, parser.current, token);
  UpperInPlace(token);
  StoreToken(request.version, token);
  // A continuation line may have changed the last token.
  if (!StartsWith(token, kHttpPrefix)) {
    FinishSimpleRequest(request, parser.current);
    *result = Complete(parser, kReadSimple, consumed);
    return false;
  }
  if (versionStart > urlStart) {
    (void)request.url.assign(
        std::string_view(parser.current + urlStart, size_t(versionStart - urlStart)));
    TrimTrailingBlanks(request.url.data);
  }
  if (!StartsWith(token, kHttp1Prefix)) {
    *result = Refuse(parser, kReadBadVersion, consumed);
    return false;
  }
  return true;
}

void StartLine(RequestHeadParser& parser) {
  parser.kept = 0;
  parser.length = 0;
  parser.holdsZero = false;
  parser.line[0] = '\0';
}

// A line after the request line has ended whole and within the limits. A continuation
// line joins the line before it, leading blanks included, cut at the request line's 299
// characters or a header line's 8 KiB without a message: the request stays readable and
// the field it belongs to holds what fit. Any other line first lets the line before it be
// handled. False when the head ended (`result` says how).
bool TakeLine(RequestHeadParser& parser, HttpRequest& request, size_t consumed,
              HeadResult* result) {
  using Stage = RequestHeadParser::Stage;
  if (IsBlank(parser.line[0])) {
    AppendText(parser.current,
               parser.stage == Stage::kRequestLineAhead ? kLineSize : kHeaderLineSize, parser.line);
    StartLine(parser);
    return true;
  }
  if (parser.stage == Stage::kRequestLineAhead) {
    if (!TakeRequestLine(parser, request, consumed, result)) return false;
    parser.stage = Stage::kHeaderLines;
  } else {
    HandleHeaderLine(request, parser.announced, parser.current);
  }
  // The empty line ends the header block; it is consumed with it.
  std::memcpy(parser.current, parser.line, size_t(parser.kept) + 1);
  StartLine(parser);
  if (parser.current[0] == '\0') {
    *result = FinishHead(parser, consumed);
    return false;
  }
  return true;
}

}  // namespace

namespace {

HeadResult ParseHeadBytes(RequestHeadParser& parser, HttpRequest& request, const char* bytes,
                          size_t count) {
  using Stage = RequestHeadParser::Stage;
  if (parser.stage == Stage::kDone) return {HeadProgress::kNeedMore, kReadFailed, 0, nullptr};
  for (size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    const size_t consumed = i + 1;
    if (parser.stage == Stage::kRequestLine) {
      if (c == '\n') {
        std::memcpy(parser.current, parser.line, size_t(parser.kept) + 1);
        char token[kLineSize];
        int versionStart = 0;
        LastToken(versionStart, parser.current, token);
        UpperInPlace(token);
        // HTTP/0.9 is decided on the request line alone: no further line is read.
        if (!StartsWith(token, kHttpPrefix)) {
          FinishSimpleRequest(request, parser.current);
          return Complete(parser, kReadSimple, consumed);
        }
        StartLine(parser);
        parser.stage = Stage::kRequestLineAhead;
        continue;
      }
      if (c == '\r') continue;  // dropped wherever it stands
      // A zero byte of the request line is kept: it ends the line's text there.
      if (parser.kept < kLineSize - 1) {
        parser.line[parser.kept++] = c;
        parser.line[parser.kept] = '\0';
      }
      if (++parser.length >= kLineSize)
        return Refuse(parser, kReadUriTooLong, consumed, kRequestLineOverflow);
      continue;
    }
    // A line after the request line: every byte counts towards the block.
    ++parser.blockBytes;
    if (c == '\n') {
      if (parser.blockBytes > kMaxHeaderBlockBytes)
        return Refuse(parser, kReadHeaderTooLarge, consumed);
      // A zero byte would cut the value it stands in where the client's does not end.
      if (parser.holdsZero) return Refuse(parser, kReadHeaderHoldsZero, consumed);
      HeadResult result;
      if (!TakeLine(parser, request, consumed, &result)) return result;
      continue;
    }
    if (c == '\r') continue;
    if (c == '\0') parser.holdsZero = true;
    if (parser.kept < kHeaderLineSize - 1) {
      parser.line[parser.kept++] = c;
      parser.line[parser.kept] = '\0';
    }
    if (++parser.length > kMaxHeaderLineLength)
      return Refuse(parser, kReadHeaderTooLarge, consumed);
  }
  return {HeadProgress::kNeedMore, kReadFailed, count, nullptr};
}

}  // namespace

HeadResult ParseRequestHead(RequestHeadParser& parser, HttpRequest& request, const char* bytes,
                            size_t count) {
  using Stage = RequestHeadParser::Stage;
  HeadResult result = ParseHeadBytes(parser, request, bytes, count);
  if (result.progress != HeadProgress::kRefused) return result;
  // A request line cut at its room, or one whose next line was refused, still names its
  // method and URL for the refusal's log line.
  if (parser.refusedAt == Stage::kRequestLine)
    KeepMethodAndUrl(request, parser.line);
  else if (parser.refusedAt == Stage::kRequestLineAhead)
    KeepMethodAndUrl(request, parser.current);
  return result;
}

int EndRequestHead(const RequestHeadParser& parser) {
  using Stage = RequestHeadParser::Stage;
  const bool headerLines =
      parser.stage == Stage::kRequestLineAhead || parser.stage == Stage::kHeaderLines;
  return headerLines && parser.blockBytes > kMaxHeaderBlockBytes ? kReadHeaderTooLarge
                                                                 : kReadFailed;
}

}  // namespace olb
