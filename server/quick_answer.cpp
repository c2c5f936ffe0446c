// Quick answers in the event loop.
#include "server/quick_answer.h"

#include <utility>

#include "http/dispatch.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"

namespace olb {
namespace {

// A header deadline that has passed: the whole header block is buffered, so a receive
// would be a fault, and fails at once.
constexpr int64_t kDeadlinePassed = 1;

// The answer to a request that is answered without waiting: a static file (no script,
// image map or directory) mapped without a credentials check and held in the small-file
// cache. False for any other request, before anything was sent or logged.
bool PrepareQuickAnswer(HttpRequest& request, const Connection& connection, PreparedFile* out) {
  RoutedRequest route;
  MapAsker asker = MapAskerOf(request, connection);
  RouteRequest(&route, request, asker, kMapWithoutCredentials);
  return route.target == RequestTarget::kStaticFile &&
         PrepareCachedFile(request, route.localPath, out) == Prepared::kReady;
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

LoopAnswer AnswerInLoop(OpenConnection& open) {
  Connection& connection = open.connection;
  // A reverse look-up waits on the network, and count and reference files are rewritten
  // whole: those records are a process's to write.
  if (!AccessRecordsAreQuick()) return LoopAnswer::kNotQuick;
  bool answered = false;
  while (BodilessRequestBuffered(connection.buffer + connection.position,
                                 connection.filled - connection.position)) {
    auto request = std::make_unique<HttpRequest>();
    RequestErrorScope errorScope(ErrorContextOf(connection, *request));
    connection.headerDeadlineMs = kDeadlinePassed;
    int result = ReadRequest(*request, connection);
    connection.headerDeadlineMs = 0;
    PreparedFile prepared;
    if (result != kReadFull || !PrepareQuickAnswer(*request, connection, &prepared)) {
      open.request = std::move(request);
      open.readResult = result;
      return LoopAnswer::kHandOver;
    }
    uint64_t sent = 0;
    if (SendPreparedFile(connection, prepared, 0, &sent) == plat::kSendWouldWait) {
      // A slow reader's answer goes on from a process.
      open.request = std::move(request);
      open.readResult = result;
      open.held.reset(new HeldAnswer{std::move(prepared), sent});
      return LoopAnswer::kHandOver;
    }
    EndPreparedFile(*request, connection, prepared, sent);
    ReleaseRequest(*request);
    answered = true;
    if (connection.keepAlive != 1) return LoopAnswer::kEnds;
  }
  if (!answered) return LoopAnswer::kNotQuick;
  // What is buffered after the answers begins a request of another kind.
  return connection.position < connection.filled ? LoopAnswer::kNotQuick : LoopAnswer::kKeptAlive;
}

void FinishHeldAnswer(OpenConnection& open) {
  std::unique_ptr<HeldAnswer> held = std::move(open.held);
  uint64_t sent = held->sent;
  (void)SendPreparedFile(open.connection, held->file, kNetworkTimeoutMs, &sent);
  EndPreparedFile(*open.request, open.connection, held->file, sent);
}

}  // namespace olb
