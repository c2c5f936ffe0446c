// What a process does with a connection whose request's first bytes have arrived.
#include "server/connection_loop.h"

#include <atomic>
#include <optional>

#include "base/published.h"
#include "http/dispatch.h"
#include "http/request.h"
#include "http/request_body.h"
#include "http/response.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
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

}  // namespace

void SetHeaderBlockTime(int milliseconds) {
  headerBlockTimeMs.store(milliseconds);
}

void ServeConnection(OpenConnection& open, int32_t processNumber) {
  Connection& connection = open.connection;
  connection.processNumber = processNumber;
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
    if (connection.position >= connection.filled) {
      ReturnToLoop(open);
      return;
    }
  }
  CloseConnection(open);
}

}  // namespace olb
