// The response writers: a static file, an error page, a redirect and the 401 challenge.
// Each builds its whole header, sends it, sets the connection's keepAlive and then writes
// its access-log records.
#include "http/response.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "config/mime.h"
#include "config/settings.h"
#include "http/dates.h"
#include "http/file_cache.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace olb {
namespace {

constexpr size_t kResponseHeaderSize = kFileHeaderSize;  // file, error and 401 headers
constexpr size_t kBuiltInPageSize = 512;     // the built-in error and 401 pages
constexpr size_t kRedirectHeaderSize = 500;  // the 301 header
// The longest location the redirect header holds; a longer one is refused, never cut.
constexpr size_t kMaxRedirectLocation = 377;
constexpr size_t kErrorPagePathSize = 300;  // the error directory, the status and ".HTML"
constexpr size_t kNumberTextSize = 24;

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kServerLine = "Server: Olbrek 2.0\r\n";
constexpr std::string_view kKeepAliveLines =
    "Connection: Keep-Alive\r\n"
    "Keep-Alive: timeout=180\r\n";
constexpr std::string_view kDefaultMimeType = "application/octet-stream";
constexpr const char* kHeadMethod = "HEAD";

// A header or page under construction in a fixed buffer; `fits` turns false when any piece
// was cut, and a cut header is never sent.
template <size_t N>
struct ResponseText {
  FixedText<N> text;
  bool fits = true;

  void Add(std::string_view piece) { fits = text.append(piece) && fits; }
  // A value from outside the writers' own constants: a CR or LF in it could start a header
  // line of its own, so each becomes a blank.
  void AddValue(std::string_view value) {
    size_t start = 0;
    while (start <= value.size()) {
      size_t brk = value.find_first_of("\r\n", start);
      if (brk == std::string_view::npos) {
        Add(value.substr(start));
        return;
      }
      Add(value.substr(start, brk - start));
      Add(" ");
      start = brk + 1;
    }
  }
  void AddNumber(uint64_t value) {
    char digits[kNumberTextSize];
    Add(std::string_view(digits, FormatUnsigned(value, digits)));
  }
  // Ends a header with its empty line. A header that was cut (only an overlong caller text
  // can do that) still ends with a whole line and the empty line.
  void Finish() {
    Add(kLineEnd);
    if (fits) return;
    text.truncate(FixedText<N>::kCapacity - 2 * kLineEnd.size());
    fits = text.append(kLineEnd) && text.append(kLineEnd);
  }
  const char* c_str() const { return text.c_str(); }
  size_t size() const { return text.size(); }
};

// The status code as decimal text.
void FormatStatus(int status, char* out) {
  if (status < 0) {
    out[0] = '-';
    FormatUnsigned(0ULL - static_cast<unsigned long long>(status), out + 1);
  } else {
    FormatUnsigned(static_cast<uint64_t>(status), out);
  }
}

// The keep-alive rule: the whole Connection value is "Keep-Alive" in any letter case.
bool KeepAliveRequested(const HttpRequest& request) {
  return EqualsNoCase(request.connection.view(), "Keep-Alive");
}

bool IsHead(const HttpRequest& request) {
  return request.method.view() == kHeadMethod;
}

// Opens a custom page: a regular file that can be read. Any other is no custom page, and
// the built-in page is sent instead.
bool OpenCustomPage(const char* path, plat::FileHandle* page, uint64_t* size) {
  plat::FileInfo info;
  if (plat::OpenRegularFile(path, page, &info) != 0) return false;
  *size = info.size;
  return true;
}

// Sends an error or 401 header with its custom page (open) or built-in page, as the HEAD
// rule says.
void SendHeaderAndPage(const HttpRequest& request, Connection& connection, const char* header,
                       size_t headerLength, const plat::FileHandle& customPage,
                       uint64_t customLength, const char* page, size_t pageLength) {
  bool head = IsHead(request);
  if (customPage.valid() && !head) {
    uint64_t sent = 0;
    (void)SendHeaderAndOpenFile(connection, header, long(headerLength), customPage, customLength,
                                &sent);
    return;
  }
  (void)WriteSocket(connection, header, long(headerLength));
  if (!customPage.valid() && !head) (void)WriteSocket(connection, page, long(pageLength));
}

void LogCommon(const HttpRequest& request, const Connection& connection, uint64_t byteCount,
               const char* status, const char* logDate) {
  WriteCommonLogEntry(byteCount, status, request.url.c_str(), request.method.c_str(), logDate,
                      request.remoteUser.c_str(), connection.clientAddressLength,
                      connection.clientAddress);
}

}  // namespace

void CurrentLogDate(char* out) {
  plat::CivilTime now;
  plat::LocalTimeNow(&now);
  FormatLogDate(out, now);
}

void SendFileResponse(const HttpRequest& request, Connection& connection, const char* path) {
  if (SendCachedFileResponse(request, connection, path)) return;
  plat::FileHandle file;
  plat::FileInfo info;
  plat::OpenError openError = plat::OpenError::kNone;
  if (plat::OpenRegularFile(path, &file, &info, &openError) != 0) {
    SendFileOpenFailure(request, connection, openError);
    return;
  }
  (void)SendOpenedFileResponse(request, connection, path, file, info);
}

void SendFileOpenFailure(const HttpRequest& request, Connection& connection,
                         plat::OpenError openError) {
  switch (openError) {
    case plat::OpenError::kMissing:
    case plat::OpenError::kNotRegular:  // a FIFO or device is never read
      SendErrorResponse(request, connection, "Could not find the requested element",
                        "File Not Found", 404);
      return;
    case plat::OpenError::kDenied:
      LogError("File IO Error");
      SendErrorResponse(request, connection, "You do not have access to this resource",
                        "Forbidden", 403);
      return;
    case plat::OpenError::kNone:
    case plat::OpenError::kOther:
      break;
  }
  LogError("File IO Error");
  SendErrorResponse(request, connection, "Failure to open requested file",
                    "Internal Server Error", 500);
}

namespace {

// Formats the 200 header of a file of `size` bytes last written at `modifiedUnix` into
// `out`, with the size and whether the request is a HEAD.
Prepared FormatFileHeader(const HttpRequest& request, const char* path, uint64_t size,
                          int64_t modifiedUnix, PreparedFile* out) {
  plat::CivilTime modified;
  if (plat::UnixTimeToCivilTime(modifiedUnix, &modified) != 0) return Prepared::kFileTime;
  char lastModified[kRfc1123DateSize];
  FormatRfc1123Date(lastModified, modified);
  const char* mimeType = LookupMimeType(path);

  ResponseText<kResponseHeaderSize> header;
  header.Add("HTTP/1.0 200 OK\r\n");
  header.Add(kServerLine);
  if (KeepAliveRequested(request)) header.Add(kKeepAliveLines);
  header.Add("Last-Modified: ");
  header.Add(lastModified);
  header.Add(kLineEnd);
  header.Add("Content-Type: ");
  header.AddValue(mimeType ? std::string_view(mimeType) : kDefaultMimeType);
  header.Add(kLineEnd);
  header.Add("Content-Length: ");
  header.AddNumber(size);
  header.Add(kLineEnd);
  header.Add(kLineEnd);
  // Only a MIME type longer than the table allows does not fit.
  if (!header.fits) return Prepared::kHeaderLong;
  out->header = header.text;
  out->size = size;
  out->head = IsHead(request);
  return Prepared::kReady;
}

// The error page for a file answer that could not be prepared.
void SendPrepareFailure(const HttpRequest& request, Connection& connection, Prepared failure) {
  if (failure == Prepared::kFileTime) {
    LogError("Couldn't convert file times");
    SendErrorResponse(request, connection, "Failure to convert file time",
                      "Internal Server Error", 500);
    return;
  }
  SendErrorResponse(request, connection, "Failure to open requested file",
                    "Internal Server Error", 500);
}

// The file response's records, once `logged` bytes of the file count as sent.
void LogFileResponse(const HttpRequest& request, const Connection& connection, uint64_t logged) {
  char logDate[kLogDateSize];
  CurrentLogDate(logDate);
  LogCommon(request, connection, logged, "200", logDate);
  CountRequest(logged, logDate, request.url.c_str());
  WriteReferenceEntry(logDate, request.referer.c_str(), request.url.c_str());
}

// Sets keepAlive for a file response of `size` bytes of which `sent` went out: fewer bytes
// than announced (the file shrank, the client left) leave the client unable to tell where
// this response ends, so the connection ends with it.
void SetFileKeepAlive(const HttpRequest& request, Connection& connection, uint64_t size,
                      uint64_t sent) {
  connection.keepAlive = KeepAliveRequested(request) && sent >= size ? 1 : 0;
}

// The rest of a prepared answer whose body goes out from its open file: what is left of
// the header, then the file from where the sends before stopped.
int SendRestFromDescriptor(Connection& connection, const PreparedFile& file, int timeoutMs,
                           uint64_t* sent) {
  const size_t headerSize = file.header.size();
  if (*sent < headerSize) {
    if (SendToClient(connection, file.header.c_str() + *sent, size_t(headerSize - *sent),
                     timeoutMs, true) != 0)
      return -1;
    *sent = headerSize;
  }
  uint64_t offset = *sent - headerSize;
  uint64_t more = 0;
  int result = SendFileToClient(connection, file.descriptor, offset, file.size - offset,
                                timeoutMs, &more);
  *sent += more;
  return result;
}

}  // namespace

Prepared PrepareCachedFile(const HttpRequest& request, const char* path, PreparedFile* out) {
  CachedFileRef cached = FindCachedFile(path);
  if (!cached) return Prepared::kNone;
  Prepared result =
      FormatFileHeader(request, path, cached->stamp.size, cached->modifiedUnix, out);
  if (result == Prepared::kReady && !out->head) out->bytes = std::move(cached);
  return result;
}

Prepared PrepareReadWholeFile(const HttpRequest& request, const char* path, PreparedFile* out) {
  plat::FileHandle file;
  plat::FileInfo info;
  plat::OpenError openError = plat::OpenError::kNone;
  if (plat::OpenRegularFile(path, &file, &info, &openError) != 0) return Prepared::kNone;
  // A small file is read into the cache instead; a large one is sent from its descriptor.
  if (info.size <= kCachedFileMaxBytes || info.size > kReadWholeMaxBytes) return Prepared::kNone;
  Prepared result = FormatFileHeader(request, path, info.size, info.modifiedUnix, out);
  if (result != Prepared::kReady) return result;
  if (!out->head) {
    out->bytes = ReadWholeFile(file, info, kReadWholeMaxBytes);
    if (!out->bytes) return Prepared::kNone;  // changed while it was read
  }
  out->descriptor = std::move(file);
  return Prepared::kReady;
}

int SendPreparedFile(Connection& connection, const PreparedFile& file, int timeoutMs,
                     uint64_t* sent) {
  if (!file.head && !file.bytes && file.descriptor.valid())
    return SendRestFromDescriptor(connection, file, timeoutMs, sent);
  const CachedFile* body = file.head ? nullptr : file.bytes.get();
  plat::SendPiece pieces[] = {{file.header.c_str(), file.header.size()},
                              {body ? body->bytes.get() : nullptr,
                               body ? size_t(body->stamp.size) : 0}};
  uint64_t skip = *sent;
  for (plat::SendPiece& piece : pieces) {
    size_t step = skip < piece.length ? size_t(skip) : piece.length;
    piece.data = static_cast<const char*>(piece.data) + step;
    piece.length -= step;
    skip -= step;
  }
  uint64_t more = 0;
  int result = SendPiecesToClient(connection, pieces, std::size(pieces), timeoutMs, &more);
  *sent += more;
  return result;
}

void EndPreparedFile(const HttpRequest& request, Connection& connection, const PreparedFile& file,
                     uint64_t sent) {
  const size_t headerSize = file.header.size();
  // HEAD logs the size it announced.
  uint64_t logged = file.head ? file.size : (sent > headerSize ? sent - headerSize : 0);
  SetFileKeepAlive(request, connection, file.size, logged);
  LogFileResponse(request, connection, logged);
}

bool SendCachedFileResponse(const HttpRequest& request, Connection& connection,
                            const char* path) {
  PreparedFile prepared;
  Prepared result = PrepareCachedFile(request, path, &prepared);
  if (result == Prepared::kNone) return false;
  if (result != Prepared::kReady) {
    SendPrepareFailure(request, connection, result);
    return true;
  }
  uint64_t sent = 0;
  (void)SendPreparedFile(connection, prepared, kNetworkTimeoutMs, &sent);
  EndPreparedFile(request, connection, prepared, sent);
  return true;
}

AnswerKind SendOpenedFileResponse(const HttpRequest& request, Connection& connection,
                                  const char* path, const plat::FileHandle& file,
                                  const plat::FileInfo& info) {
  uint64_t size = info.size;
  PreparedFile prepared;
  Prepared result = FormatFileHeader(request, path, size, info.modifiedUnix, &prepared);
  if (result != Prepared::kReady) {
    SendPrepareFailure(request, connection, result);
    return AnswerKind::kOther;
  }
  const size_t headerSize = prepared.header.size();
  uint64_t logged = size;  // HEAD logs the size it announced
  // A file that can be read whole for each answer; a small one once it is cached.
  AnswerKind kind = size > kCachedFileMaxBytes && size <= kReadWholeMaxBytes
                        ? AnswerKind::kSmallFile
                        : AnswerKind::kOther;
  if (prepared.head) {
    // HEAD reads no body, so it never fills the cache.
    (void)WriteSocket(connection, prepared.header.c_str(), long(headerSize));
  } else if (CachedFileRef cached = CacheOpenedFile(path, file, info)) {
    kind = AnswerKind::kSmallFile;
    prepared.bytes = std::move(cached);
    uint64_t sent = 0;
    (void)SendPreparedFile(connection, prepared, kNetworkTimeoutMs, &sent);
    logged = sent > headerSize ? sent - headerSize : 0;
  } else {
    (void)SendHeaderAndOpenFile(connection, prepared.header.c_str(), long(headerSize), file,
                                size, &logged);
  }
  SetFileKeepAlive(request, connection, size, logged);
  LogFileResponse(request, connection, logged);
  return kind;
}

void SendErrorResponse(const HttpRequest& request, Connection& connection, const char* message,
                       const char* title, int status) {
  std::string_view messageText = message ? message : "";
  std::string_view titleText = title ? title : "";
  char statusText[kNumberTextSize];
  FormatStatus(status, statusText);

  FixedText<kErrorPagePathSize> customPath;
  bool custom = customPath.assign(Settings().errorPath.view()) && customPath.append(statusText) &&
                customPath.append(".HTML");
  uint64_t bodyLength = 0;
  plat::FileHandle customPage;
  custom = custom && OpenCustomPage(customPath.c_str(), &customPage, &bodyLength);

  ResponseText<kBuiltInPageSize> page;
  if (!custom) {
    page.Add("<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY>\n");
    page.Add("<H1>Error ");
    page.Add(statusText);
    page.Add(": ");
    page.Add(titleText);
    page.Add("</H1>\n");
    page.Add(messageText);
    page.Add("\n</BODY></HTML>");
    bodyLength = page.size();  // a page cut to its buffer is sent as cut
  }

  ResponseText<kResponseHeaderSize> header;
  header.Add("HTTP/1.0 ");
  header.Add(statusText);
  header.Add(" ");
  header.AddValue(messageText);
  header.Add(kLineEnd);
  header.Add(kServerLine);
  header.Add("Content-Type: text/html\r\n");
  header.Add("Content-Length: ");
  header.AddNumber(bodyLength);
  header.Add(kLineEnd);
  // The messages are the callers' constants and always fit.
  header.Finish();

  connection.keepAlive = 0;
  SendHeaderAndPage(request, connection, header.c_str(), header.size(), customPage, bodyLength,
                    page.c_str(), page.size());

  char logDate[kLogDateSize];
  CurrentLogDate(logDate);
  LogCommon(request, connection, header.size() + bodyLength, statusText,
            logDate);
  WriteReferenceEntry(logDate, request.referer.c_str(), request.url.c_str());
}

std::string_view ServerHostPart(std::string_view serverName) {
  size_t colon = serverName.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return serverName;
  std::string_view port = serverName.substr(colon + 1);
  for (char c : port)
    if (c < '0' || c > '9') return serverName;
  std::string_view host = serverName.substr(0, colon);
  // "::1" unbracketed is an address, not a host and a port.
  if (host.find(':') != std::string_view::npos && host.back() != ']') return serverName;
  return host;
}

std::string SecureSiteOrigin() {
  constexpr uint16_t kHttpsDefaultPort = 443;
  const ServerSettings& s = Settings();
  std::string origin = "https://";
  origin += ServerHostPart(s.serverName.view());
  if (s.httpsPort != kHttpsDefaultPort) origin += ":" + std::to_string(s.httpsPort);
  return origin;
}

std::string SiteOrigin(const Connection& connection) {
  if (connection.tls != nullptr) return SecureSiteOrigin();
  return "http://" + std::string(Settings().serverName.view());
}

void SendMovedResponse(const HttpRequest& request, Connection& connection, const char* location) {
  std::string_view locationText = location ? location : "";
  if (locationText.size() > kMaxRedirectLocation) {
    // Cutting it would send the client somewhere else; the redirect is refused instead.
    SendErrorResponse(request, connection, "Redirect location too long", "Request-URI Too Long",
                      414);
    return;
  }
  bool keepAlive = KeepAliveRequested(request);
  ResponseText<kRedirectHeaderSize> header;
  header.Add("HTTP/1.0 301 Moved\r\n");
  header.Add(kServerLine);
  header.Add("Location: ");
  header.AddValue(locationText);
  header.Add(kLineEnd);
  if (keepAlive) header.Add(kKeepAliveLines);
  header.Add("Content-Length: 0\r\n");
  header.Finish();  // with the location bounded above, the header always fits

  connection.keepAlive = keepAlive ? 1 : 0;
  (void)WriteSocket(connection, header.c_str(), long(header.size()));

  char logDate[kLogDateSize];
  CurrentLogDate(logDate);
  LogCommon(request, connection, header.size(), "301", logDate);
}

void SendAccessDeniedResponse(const HttpRequest& request, Connection& connection,
                              const char* realm) {
  std::string_view realmText = realm ? realm : "";
  FixedText<kErrorPagePathSize> customPath;
  bool custom = customPath.assign(Settings().errorPath.view()) && customPath.append("401.HTML");
  uint64_t bodyLength = 0;
  plat::FileHandle customPage;
  custom = custom && OpenCustomPage(customPath.c_str(), &customPage, &bodyLength);

  ResponseText<kBuiltInPageSize> page;
  if (!custom) {
    page.Add("<HTML><HEAD><TITLE>Access Denied</TITLE></HEAD><BODY>\n");
    page.Add("<H1>ACCESS DENIED</H1>\n");
    page.Add("You do not have access to ");
    page.Add(realmText);
    page.Add("\n</BODY></HTML>");
    bodyLength = page.size();
  }

  ResponseText<kResponseHeaderSize> header;
  header.Add("HTTP/1.0 401 Access Denied\r\n");
  header.Add(kServerLine);
  header.Add("WWW-Authenticate: Basic realm=\"");
  header.AddValue(realmText);
  header.Add("\"\r\n");
  header.Add("Content-Type: text/html\r\n");
  header.Add("Content-Length: ");
  header.AddNumber(bodyLength);
  header.Add(kLineEnd);
  header.Finish();  // a realm is a URL prefix of at most 259 characters: the header fits

  connection.keepAlive = 0;
  SendHeaderAndPage(request, connection, header.c_str(), header.size(), customPage, bodyLength,
                    page.c_str(), page.size());

  char logDate[kLogDateSize];
  CurrentLogDate(logDate);
  LogCommon(request, connection, header.size() + bodyLength, "401", logDate);
}

}  // namespace olb
