// The keep-alive loop that serves one accepted connection, and the count of connections
// being served that the tray tooltip shows.
#include "net/connection.h"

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
#include "server/parking.h"
#include "server/request_gate.h"

namespace olb {

namespace {

// The tray lock: the count and every tooltip text built from it, so the tooltip always
// shows a count that was current when it was written. UpdateTrayTip runs under it and must
// not take it again.
std::mutex trayLock;
int32_t activeCount = 0;
std::atomic<int> headerBlockTimeMs{kHeaderBlockTimeMs};
// A header deadline that has passed: a receive fails at once.
constexpr int64_t kDeadlinePassed = 1;
constexpr int kStatusBodyTooLarge = 413;

// A request answered before it was read to its end: the connection ends, and what is left
// of the request is read and dropped first, so the client reads the answer, not a reset. A
// body refused for its length is read to its end, within the time the longest body gets.
// Meanwhile the process has no work for the client: a full pool may end the connection.
void RefuseRequest(const HttpRequest& request, Connection& connection, const char* message,
                   const char* title, int status) {
  SendErrorResponse(request, connection, message, title, status);
  connection.keepAlive = 0;
  EnterReadingState(connection);
  DiscardUnreadRequest(connection,
                       status == kStatusBodyTooLarge ? BodyTimeMs(kMaxRequestBody) : 0);
  (void)LeaveReadingState(connection);
}

// The client and request line that the error log names beside this request's lines.
RequestErrorContext ErrorContextOf(const Connection& connection, const HttpRequest& request) {
  RequestErrorContext context;
  context.clientAddress = connection.clientAddress.address;
  context.method = request.method.c_str();
  context.url = request.url.c_str();
  context.version = request.version.c_str();
  return context;
}

}  // namespace

void SetHeaderBlockTime(int milliseconds) { headerBlockTimeMs.store(milliseconds); }

void ServeConnection(int32_t processNumber, char* buffer, int32_t clientAddressLength,
                     const plat::SockAddrIn& clientAddress, plat::Socket socket,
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
  connection.generation = generation;
  // One request record for the whole connection, cleared by ReadRequest each time.
  HttpRequest request;
  connection.request = &request;
  connection.configuration = &*configuration;
  JoinServedConnections(connection);

  do {
    // Bounds what this request writes to ERROR.TXT, and names it on standard error.
    RequestErrorScope errorScope(ErrorContextOf(connection, request));
    // Idle until the first byte of a request: a stop or a full pool may end the
    // connection here. From that byte on the header block has its time limit.
    if (AwaitNextRequest(connection) != 0) break;
    // A runner may have read the request already.
    int result = std::exchange(connection.readResult, kNoReadResult);
    if (result == kNoReadResult) {
      // Each request reads the configuration current at its first byte; it keeps that one
      // to its end, whatever a reload does meanwhile.
      if (!configuration->IsCurrent()) {
        RequestPass pass;
        configuration.reset();
        configuration.emplace();
      }
      connection.headerDeadlineMs = plat::MonotonicMs() + headerBlockTimeMs.load();
      EnterReadingState(connection);
      result = ReadRequest(request, connection);
      connection.headerDeadlineMs = 0;
      // A full pool ended the connection while its request arrived: nothing is answered,
      // not even what the part that arrived would get.
      if (!LeaveReadingState(connection)) result = kReadFailed;
    }
    // From here to its log records the request holds off a reload, and a reload under way
    // holds it here. Reading it did not: a client that sends slowly never delays a reload.
    RequestPass pass;
    connection.runnerMayAnswerNext = false;
    switch (result) {
      case kReadFailed:
        connection.keepAlive = 0;
        break;
      case kReadBadVersion:
        RefuseRequest(request, connection, "Only 0.9 and 1.X requests supported",
                      "HTTP Version not supported", 400);
        break;
      case kReadSimple:
        ServeSimpleRequest(request, connection);
        connection.keepAlive = 0;
        break;
      case kReadFull:
        DispatchRequest(request, connection);
        break;
      case kFinishUnsent:
        FinishUnsentAnswer(request, connection);
        break;
      case kReadUriTooLong:
        // The line reader logged "TCP buffer overflow"; the rest of the line is unread.
        RefuseRequest(request, connection, "Request-URI too long", "Request-URI Too Long", 414);
        break;
      case kReadHeaderTooLarge:
        RefuseRequest(request, connection, "Request header too large", "Bad Request", 400);
        break;
      case kReadBadContentLength:
        RefuseRequest(request, connection, "Invalid Content-Length", "Bad Request", 400);
        break;
      case kReadBodyTooLarge:
        // The unread body would be taken for the next request: the connection ends.
        RefuseRequest(request, connection, "Request body too large", "Request Entity Too Large",
                      kStatusBodyTooLarge);
        break;
      case kReadBodyNotStored:
        RefuseRequest(request, connection, "Failure to store request body",
                      "Internal Server Error", 500);
        break;
      default:
        break;
    }
    ReleaseRequest(request);
    // Once a stop is asked for, the current request is the last.
  } while (connection.keepAlive == 1 && !StopAsked(connection));

  UnparkForGood(connection);
  DropUnsentAnswer(connection);
  LeaveServedConnections(connection);
  CloseClientSocket(&connection.socket);
  DecrementActiveCount();
}

ParkedOutcome ServeParkedRequest(Connection& connection) {
  if (!BodilessRequestBuffered(connection.buffer + connection.position,
                               connection.filled - connection.position))
    return kParkedBuffered;
  // After a reload the connection's process takes the new configuration and reads the
  // request itself.
  if (!connection.configuration->IsCurrent()) return kParkedBuffered;
  AdoptedConfiguration configuration(*connection.configuration);
  // A reverse look-up waits on the network, and count and reference files are rewritten
  // whole: those records are the process's to write.
  if (!AccessRecordsAreQuick()) return kParkedBuffered;
  HttpRequest& request = *connection.request;
  RequestErrorScope errorScope(ErrorContextOf(connection, request));
  // The whole header block is buffered: a receive would be a fault, and fails at once.
  connection.headerDeadlineMs = kDeadlinePassed;
  int result = ReadRequest(request, connection);
  connection.headerDeadlineMs = 0;
  if (result != kReadFull || !DispatchReadyRequest(request, connection)) {
    connection.readResult = result;
    return kParkedRead;
  }
  if (connection.unsent != nullptr) {
    connection.readResult = kFinishUnsent;
    return kParkedRead;
  }
  ReleaseRequest(request);
  if (connection.keepAlive != 1 || StopAsked(connection)) return kParkedEnded;
  return connection.position < connection.filled ? kParkedBuffered : kParkedServed;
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
