// The request record and the reader that fills it from a connection, with the token
// helpers shared by the credentials check, CGI headers and image maps.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "config/users.h"
#include "net/connection.h"
#include "platform/files.h"

namespace olb {

constexpr int kMaxExtraHeaders = 50;
// The largest body the server accepts; a longer Content-Length is refused.
constexpr uint32_t kMaxRequestBody = 64u * 1024u * 1024u;

struct HeaderPair {
  char* name = nullptr;   // upper-cased, one trailing colon removed; owned
  char* value = nullptr;  // owned
};

struct HttpRequest {
  FixedText<24> method;
  FixedText<512> url;
  FixedText<24> version;
  FixedText<48> date;
  FixedText<24> mimeVersion;
  FixedText<128> pragma;
  FixedText<512> authorization;
  FixedText<128> from;
  FixedText<48> ifModifiedSince;
  FixedText<512> referer;
  FixedText<256> userAgent;
  FixedText<128> contentEncoding;
  FixedText<128> contentType;
  FixedText<48> contentLength;
  FixedText<512> accept;
  FixedText<48> acceptLanguage;
  FixedText<24> connection;
  uint32_t bodyLength = 0;
  // bodyLength bytes, owned by the connection loop's record: in `body`, or for a long body
  // in `bodyFile` (http/request_body.h reaches either).
  uint8_t* body = nullptr;
  plat::FileHandle bodyFile;
  FixedText<kRemoteUserSize> remoteUser;
  FixedText<512> pathInfo;
  FixedText<512> pathTranslated;
  FixedText<512> scriptName;
  // CGI: the local folder of the mapping that serves the script.
  FixedText<512> documentRoot;
  int32_t extraHeaderCount = 0;
  HeaderPair extraHeaders[kMaxExtraHeaders];
};

// Results of ReadRequest.
enum ReadResult : int {
  kReadFailed = -1,        // connection failed, or the request was refused and answered
  kReadBadVersion = 0,     // "HTTP/" but not "HTTP/1."
  kReadSimple = 1,         // HTTP/0.9
  kReadFull = 2,           // HTTP/1.x with headers and body
  kReadBodyTooLarge = 3,   // Content-Length above kMaxRequestBody (or negative): refused
  kReadBodyNotStored = 4,  // the body could not be kept (its file failed): refused
  kReadUriTooLong = 5,     // a request line of 300 characters or more
  kReadHeaderTooLarge = 6, // a header line over 8 KiB, or a header block over 64 KiB
  kReadBadContentLength = 7,  // a Content-Length that is not decimal digits, or two that differ
  kReadBadTransferEncoding = 8,  // chunked together with Content-Length, or a spelling not read
  kReadUnknownTransferCoding = 9,  // a transfer coding other than chunked
  kReadBadChunkedBody = 10,        // chunked framing that cannot be read
  kReadHeaderHoldsZero = 11,       // a zero byte in the header block
};

// What a refused request is answered with: the status, the page's title and its message.
struct Refusal {
  int status = 0;
  const char* title = nullptr;
  const char* message = nullptr;
};
// The answer for one of the results above that refuses the request, or null for one that
// does not (kReadFailed, kReadSimple, kReadFull).
const Refusal* RefusalOf(int readResult);

// What one Content-Length value announces.
enum class ContentLength { kValid, kMalformed, kTooLarge };
// Reads a Content-Length value: decimal digits only, with blanks allowed around them
// (no sign, no other base, nothing between the digits). kValid with the number in
// `length`; kTooLarge when the digits count more than kMaxRequestBody, however many there
// are; kMalformed for anything else, an empty value included.
ContentLength ParseContentLength(std::string_view value, uint32_t* length);

// Clears the record and reads one request from the connection.
int ReadRequest(HttpRequest& request, Connection& connection);
// True when `bytes` begin with the whole header block (up to its empty line) of a GET or
// HEAD request with no Content-Length line: ReadRequest then reads it from the buffer
// without a receive.
bool BodilessRequestBuffered(const char* bytes, int32_t count);
// Frees the body (a body file goes with it) and the extra headers (last to first); the count ends at 0.
void ReleaseRequest(HttpRequest& request);

// Copies the token at `start` (up to a blank or the end) into `out`, then skips the
// blanks after it; `next` receives the index of the first non-blank. `out` must hold
// the token: callers give it the line's room.
void NextToken(int& next, int start, const char* line, char* out);
// Copies the run of non-blanks that ends the line into `out`; `start` receives its index.
void LastToken(int& start, const char* line, char* out);
void TrimTrailingBlanks(char* text);

}  // namespace olb
