// The keep-alive loop that serves one accepted connection, and the count of connections
// being served that the tray tooltip shows.
#include "server/connection_loop.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/published.h"
#include "base/text.h"
#include "console/tray.h"
#include "http/dispatch.h"
#include "http/request.h"
#include "http/request_body.h"
#include "http/response.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "server/idle_list.h"
#include "server/quick_answer.h"
#include "server/request_gate.h"
#include "server/served_connection.h"

namespace olb {

namespace {

// The tray lock: the count and every tooltip text built from it, so the tooltip always
// shows a count that was current when it was written. UpdateTrayTip runs under it and must
// not take it again.
std::mutex trayLock;
int32_t activeCount = 0;
std::atomic<int> headerBlockTimeMs{kHeaderBlockTimeMs};
constexpr int kStatusBodyTooLarge = 413;

// A request answered before it was read to its end: the connection ends, and what is left
// of the request is read and dropped first, so the client reads the answer, not a reset. A
// body refused for its length is read to its end, within the time the longest body gets.
// Meanwhile the process has no work for the client: a full pool may end the connection.
void RefuseRequest(const HttpRequest& request, ServedConnection& served, const char* message,
                   const char* title, int status) {
  Connection& connection = served.connection;
  SendErrorResponse(request, connection, message, title, status);
  connection.keepAlive = 0;
  EnterReadingState(served);
  DiscardUnreadRequest(connection,
                       status == kStatusBodyTooLarge ? BodyTimeMs(kMaxRequestBody) : 0);
  (void)LeaveReadingState(served);
}

// Answers a request as its reader's `result` calls for; `lastAnswer` receives what the
// answer was.
void ServeReadRequest(HttpRequest& request, ServedConnection& served, int result,
                      AnswerKind* lastAnswer) {
  Connection& connection = served.connection;
  switch (result) {
    case kReadFailed:
      connection.keepAlive = 0;
      break;
    case kReadSimple:
      ServeSimpleRequest(request, connection);
      connection.keepAlive = 0;
      break;
    case kReadFull:
      *lastAnswer = DispatchRequest(request, connection);
      break;
    default:
      // A refused request (a body refused for its length among them: its unread body would
      // be taken for the next request) ends the connection.
      if (const Refusal* refusal = RefusalOf(result))
        RefuseRequest(request, served, refusal->message, refusal->title, refusal->status);
      break;
  }
}

}  // namespace

RequestErrorContext ErrorContextOf(const Connection& connection, const HttpRequest& request) {
  RequestErrorContext context;
  context.clientAddress = connection.clientAddress;
  context.method = request.method.c_str();
  context.url = request.url.c_str();
  context.version = request.version.c_str();
  return context;
}

void SetHeaderBlockTime(int milliseconds) { headerBlockTimeMs.store(milliseconds); }

void ServeConnection(int32_t processNumber, char* buffer, int32_t clientAddressLength,
                     const plat::SocketAddress& clientAddress, plat::Socket socket,
                     uint32_t generation) {
  IncrementActiveCount();
  // The configuration of the connection's request under way; taken whole, never while a
  // reload replaces it, and taken anew by the first request after a reload.
  std::optional<PinnedConfiguration> configuration;
  {
    RequestPass pass;
    configuration.emplace();
  }
  // The fill state of the receive buffer starts empty here and is kept from one request
  // to the next of this connection.
  Connection connection;
  connection.processNumber = processNumber;
  connection.buffer = buffer;
  connection.bufferSize = kReceiveBufferSize;
  connection.socket = std::move(socket);
  connection.clientAddress = clientAddress;
  connection.clientAddressLength = clientAddressLength;
  connection.reachedAddressPending = true;
  connection.keepAlive = 0;
  connection.filled = 0;
  connection.position = 0;
  ServedConnection served(connection);
  served.generation = generation;
  // One request record for the whole connection, cleared by ReadRequest each time.
  HttpRequest request;
  JoinServedConnections(served);
  // What the last answer was: after a small file the connection waits for its next request
  // parked, where a runner may answer it.
  AnswerKind lastAnswer = AnswerKind::kOther;

  do {
    // Bounds what this request writes to ERROR.TXT, and names it on standard error.
    RequestErrorScope errorScope(ErrorContextOf(connection, request));
    // Idle until the first byte of a request: a stop or a full pool may end the
    // connection here. From that byte on the header block has its time limit.
    int result = kReadFailed;
    HandOver handOver = ParkUntilRequest(served, request, *configuration, lastAnswer, &result);
    if (handOver == HandOver::kEnded || handOver == HandOver::kPeerClosed) break;
    if (handOver == HandOver::kDeclined) {
      if (AwaitNextRequest(served) != 0) break;
      // Each request reads the configuration current at its first byte; it keeps that one
      // to its end, whatever a reload does meanwhile.
      if (!configuration->IsCurrent()) {
        RequestPass pass;
        configuration.reset();
        configuration.emplace();
      }
      connection.headerDeadlineMs = plat::MonotonicMs() + headerBlockTimeMs.load();
      EnterReadingState(served);
      result = ReadRequest(request, connection);
      connection.headerDeadlineMs = 0;
      // A full pool ended the connection while its request arrived: nothing is answered,
      // not even what the part that arrived would get.
      if (!LeaveReadingState(served)) result = kReadFailed;
    }
    // From here to its log records the request holds off a reload, and a reload under way
    // holds it here. Reading it did not: a client that sends slowly never delays a reload.
    RequestPass pass;
    lastAnswer = AnswerKind::kOther;
    if (handOver == HandOver::kPartlySent) {
      // A runner began the answer: the rest goes out from here.
      FinishHeldAnswer(served, request);
    } else {
      ServeReadRequest(request, served, result, &lastAnswer);
    }
    ReleaseRequest(request);
    // Once a stop is asked for, the current request is the last.
  } while (connection.keepAlive == 1 && !StopAsked(served));

  LeaveQuickAnswers(served);
  LeaveServedConnections(served);
  CloseClientSocket(&connection.socket);
  DecrementActiveCount();
}

void IncrementActiveCount() {
  std::lock_guard<std::mutex> lock(trayLock);
  ++activeCount;
  UpdateTrayTip(activeCount);
}

void DecrementActiveCount() {
  std::lock_guard<std::mutex> lock(trayLock);
  --activeCount;
  UpdateTrayTip(activeCount);
}

int32_t ActiveCount() {
  std::lock_guard<std::mutex> lock(trayLock);
  return activeCount;
}

void FormatActiveTip(char* out, size_t size) {
  std::lock_guard<std::mutex> lock(trayLock);
  char number[24];
  FormatUnsigned(uint64_t(activeCount < 0 ? 0 : activeCount), number);
  CopyText(out, size, "Olbrek: ");
  AppendText(out, size, number);
  AppendText(out, size, " Processes Active");
}

}  // namespace olb
