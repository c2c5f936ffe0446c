// Quick answers: a request that needs no wait (a GET or HEAD of a static file held in the
// small-file cache, mapped without a credentials check, whose records are one common-log
// line) is answered by the event loop itself, with the same headers and log lines as a
// process gives; any other request goes to a process.
#pragma once

#include "log/error_log.h"
#include "server/open_connection.h"

namespace olb {

// What the loop does with the connection after AnswerInLoop.
enum class LoopAnswer {
  kNotQuick,   // nothing was read: the buffered bytes go to a process
  kHandOver,   // read (`request`) or begun (`held`) here: a process goes on with it
  kKeptAlive,  // answered, kept alive, nothing more buffered: it waits again
  kEnds,       // answered without keep-alive: it is closed
};

// Loop thread, for a connection whose buffer holds the first bytes of a request, with the
// configuration pinned and a common-log batch open on the thread. Answers what it can of
// the requests buffered.
LoopAnswer AnswerInLoop(OpenConnection& open);

// The client and request line that the error log names beside a request's lines.
RequestErrorContext ErrorContextOf(const Connection& connection, const HttpRequest& request);

// Process, for a connection handed over with `held`: sends the rest of the answer, waiting
// as any answer does, and ends it (keep-alive, log records).
void FinishHeldAnswer(OpenConnection& open);

}  // namespace olb
