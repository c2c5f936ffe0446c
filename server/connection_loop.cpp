// What a process does with a connection whose request's first bytes have arrived.
#include "server/connection_loop.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "base/published.h"
#include "http/dispatch.h"
#include "http/request.h"
#include "http/request_body.h"
#include "http/response.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "server/quick_answer.h"
#include "server/request_gate.h"

namespace olb {

namespace {

std::atomic<int> headerBlockTimeMs{kHeaderBlockTimeMs};
constexpr int kStatusBodyTooLarge = 413;

// A request answered before it was read to its end: the connection ends, and what is left
// of the request is read and dropped first, so the client reads the answer, not a reset. A
// body refused for its length is read to its end, within the time the longest body gets.
// Meanwhile the process has no work for the client: a full pool may end the connection.
void RefuseRequest(const HttpRequest& request, OpenConnection& open, const char* message,
                   const char* title, int status) {
  Connection& connection = open.connection;
  SendErrorResponse(request, connection, message, title, status);
  connection.keepAlive = 0;
  EnterReading(open);
  DiscardUnreadRequest(connection, status == kStatusBodyTooLarge ? BodyTimeMs(kMaxRequestBody) : 0);
  (void)LeaveReading(open);
}

// Answers a request as its reader's `result` calls for.
void ServeReadRequest(HttpRequest& request, OpenConnection& open, int result) {
  Connection& connection = open.connection;
  switch (result) {
    case kReadFailed:
      connection.keepAlive = 0;
      break;
    case kReadSimple:
      ServeSimpleRequest(request, connection);
      connection.keepAlive = 0;
      break;
    case kReadFull:
      (void)DispatchRequest(request, connection);
      break;
    default:
      // A refused request (a body refused for its length among them: its unread body would
      // be taken for the next request) ends the connection.
      if (const Refusal* refusal = RefusalOf(result))
        RefuseRequest(request, open, refusal->message, refusal->title, refusal->status);
      break;
  }
}

// The answer to a plain HTTP request on the HTTPS port, sent unencrypted.
constexpr std::string_view kPlainOnSecureBody =
    "<HTML><HEAD><TITLE>Bad Request</TITLE></HEAD><BODY>\n"
    "<H1>Error 400: Bad Request</H1>\n"
    "This port speaks HTTPS only.\n"
    "</BODY></HTML>";
// How many of the first bytes are looked at to tell a plain request from a handshake.
constexpr size_t kFirstBytesLooked = 8;

// True when the first bytes look like the method of a plain HTTP request (upper-case
// letters, then a space when it came): a TLS handshake begins with a byte no letter has.
bool LooksLikePlainRequest(const char* bytes, long count) {
  long i = 0;
  while (i < count && bytes[i] >= 'A' && bytes[i] <= 'Z') ++i;
  return i > 0 && (i == count || bytes[i] == ' ');
}

// A connection on the HTTPS port whose first bytes have arrived: the handshake, run by the
// process within the header block's time, counting like a header block for the pool. A
// plain request gets the short plain 400 page; anything else that is not a handshake
// ends the connection. True when the session is set up.
bool OpenSecureSession(OpenConnection& open) {
  Connection& connection = open.connection;
  const int64_t deadline = plat::MonotonicMs() + headerBlockTimeMs.load();
  EnterReading(open);
  char first[kFirstBytesLooked];
  long looked = plat::PeekNow(connection.socket, first, sizeof first);
  bool ready = false;
  if (looked > 0 && LooksLikePlainRequest(first, looked)) {
    static const std::string kAnswer =
        "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " +
        std::to_string(kPlainOnSecureBody.size()) + "\r\n\r\n" + std::string(kPlainOnSecureBody);
    (void)WriteSocketUnencrypted(connection, kAnswer.data(), long(kAnswer.size()));
    DiscardUnreadRequest(connection);
  } else if (looked > 0) {
    ready = SecureHandshake(connection, deadline) == 0;
  }
  return LeaveReading(open) && ready;
}

}  // namespace

void SetHeaderBlockTime(int milliseconds) {
  headerBlockTimeMs.store(milliseconds);
}

void ServeConnection(OpenConnection& open, int32_t processNumber) {
  Connection& connection = open.connection;
  connection.processNumber = processNumber;
  if (connection.tls != nullptr && !connection.tlsReady) {
    if (!OpenSecureSession(open)) {
      CloseConnection(open);
      return;
    }
    // A client that sends its request later waits for it in the loop like any other.
    if (!RequestBytesBuffered(connection) && !plat::BytesWaiting(connection.socket)) {
      ReturnToLoop(open);
      return;
    }
  }
  HttpRequest own;
  // Once a stop is asked for, the current request is the last: a connection whose bytes
  // arrived after it is not served. One the loop read or began to answer is finished.
  while (open.request != nullptr || !StopAsked(open)) {
    const bool handed = open.request != nullptr;
    HttpRequest& request = handed ? *open.request : own;
    // Each request reads the configuration current at its first byte, and keeps it to its
    // end whatever a reload does meanwhile.
    std::optional<PinnedConfiguration> configuration;
    {
      RequestPass pass;
      configuration.emplace();
    }
    // Bounds what this request writes to ERROR.TXT, and names it on standard error.
    RequestErrorScope errorScope(ErrorContextOf(connection, request));
    int result = open.readResult;
    if (!handed) {
      // From the first byte the header block has its time limit.
      connection.headerDeadlineMs = plat::MonotonicMs() + headerBlockTimeMs.load();
      EnterReading(open);
      result = ReadRequest(request, connection);
      connection.headerDeadlineMs = 0;
      // A full pool ended the connection while its request arrived: nothing is answered,
      // not even what the part that arrived would get.
      if (!LeaveReading(open)) result = kReadFailed;
    }
    {
      // From here to its log records the request holds off a reload, and a reload under
      // way holds it here. Reading it did not: a client that sends slowly never delays a
      // reload.
      RequestPass pass;
      if (open.held != nullptr)
        FinishHeldAnswer(open);
      else
        ServeReadRequest(request, open, result);
      ReleaseRequest(request);
    }
    open.request.reset();
    if (connection.keepAlive != 1) break;
    // A pipelined request is read at once; otherwise the loop waits for the next.
    if (!RequestBytesBuffered(connection)) {
      ReturnToLoop(open);
      return;
    }
  }
  CloseConnection(open);
}

}  // namespace olb
