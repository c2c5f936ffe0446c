// The error log ERROR.TXT in the run directory, and the critical error that shuts the
// server down.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

namespace olb {

// Fixes the path of ERROR.TXT from the current directory. Opens nothing.
void OpenErrorLog();
// Appends "Error: " + text + CR LF. A file that cannot be opened loses the record silently.
void LogError(const char* text);
// Appends the critical record with the thread's last error, shows the message box, posts
// the shutdown and sets the critical-error flag.
void LogCriticalError(const char* text);
// What the standard-error copy of a request's error lines names: the client and the
// request line. The texts are those of the connection loop's request record, read only on
// the thread that made the scope, as they are when the line is written (empty before the
// request line is read).
struct RequestErrorContext {
  plat::SocketAddress clientAddress = {};
  const char* method = nullptr;
  const char* url = nullptr;
  const char* version = nullptr;
};
// The error-log lines one request may write. Beyond them its further lines are dropped,
// after one line saying so: a single request cannot fill the disk with records.
constexpr int kMaxRequestErrorLines = 16;
// While one is alive, the LogError calls of the thread that made it count against
// kMaxRequestErrorLines (the connection loop makes one per request). Critical errors are
// always written.
// Each line written to ERROR.TXT also goes to standard error with the time and, within a
// scope that has a context, the client and the request line.
class RequestErrorScope {
 public:
  RequestErrorScope();
  explicit RequestErrorScope(const RequestErrorContext& context);
  ~RequestErrorScope();
  RequestErrorScope(const RequestErrorScope&) = delete;
  RequestErrorScope& operator=(const RequestErrorScope&) = delete;
};
// What a critical error asks of the server after its message box: the shutdown. The server
// installs it at start; null (the default) asks nothing.
using ShutdownRequest = void (*)();
void SetCriticalErrorShutdown(ShutdownRequest request);
// Appends the separator line "-".
void CloseErrorLog();
// True once any critical error was reported; never cleared.
bool HadCriticalError();
// How many critical errors were reported so far: a check that runs more than once in one
// process (the configuration editor) tells its own from earlier ones.
unsigned long CriticalErrorCount();
// For a configuration check that serves nothing: a critical error still sets the flag (and
// is written when a path is open) but shows no message box and posts no shutdown.
void SetCriticalErrorsQuiet(bool quiet);

}  // namespace olb
