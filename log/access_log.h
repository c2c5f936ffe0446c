// The three access logs: the common log (with its activity-list copy), the count log and
// the reference log.
#pragma once

#include <cstdint>

#include "base/text.h"
#include "platform/sockets.h"

namespace olb {

constexpr size_t kLogFilePathSize = 260;  // a log file's full name: 259 characters and the NUL

// The log state that OpenAccessLogs takes from the settings. A path that does not fit is
// left empty: that log's records are then skipped like those of a file that cannot be opened.
struct AccessLogConfig {
  bool commonEnabled = false;
  bool commonReverseDns = false;
  FixedText<kLogFilePathSize> commonPath;
  bool countEnabled = false;
  bool countFiles = false;
  bool countConnects = false;
  bool countKBytes = false;
  FixedText<kLogFilePathSize> countPath;
  bool referenceEnabled = false;
  FixedText<kLogFilePathSize> referencePath;
};

// How often a record checks that the common log's name still leads to the open file.
constexpr int kCommonLogCheckMs = 1000;
// Tests shorten the check interval.
void SetCommonLogCheckInterval(int milliseconds);

// Builds the log state from Settings() and opens the logs with it.
void OpenAccessLogs();
// Opens the logs with the given state (the start sequence, and tests without settings).
// The count and reference files are read again at their next record.
void OpenAccessLogsWith(const AccessLogConfig& config);
// After the processes have stopped: every log is off until the next open.
void CloseAccessLogs();

// Where each common-log record's activity-list line goes: the server installs its console's
// list before the logs open. Null (the default) drops the lines.
using ActivitySink = void (*)(const char* line);
void SetActivitySink(ActivitySink sink);

// One common-log line and its activity-list line. `user` may be null or empty.
void WriteCommonLogEntry(uint64_t byteCount, const char* status, const char* url,
                         const char* method, const char* logDate, const char* user,
                         int clientAddressLength, const plat::SocketAddress& clientAddress);
// While one lives on a thread, that thread's common-log records are kept and written in one
// append when it ends (in their order; an ERROR.TXT note of a failed write comes then too).
// For a thread that answers several requests in a row.
class CommonLogBatch {
 public:
  CommonLogBatch();
  ~CommonLogBatch();
  CommonLogBatch(const CommonLogBatch&) = delete;
  CommonLogBatch& operator=(const CommonLogBatch&) = delete;
  // Writes what this thread's batch holds so far: before another thread may write records
  // that must follow them.
  static void WriteHeld();
};
// Counts one accepted connection (Totals/Connects).
void CountConnection();
// True when a response's records are one append to the common log and nothing more: no
// reverse look-up of the client (which waits on the network), and no count or reference
// file to rewrite.
bool AccessRecordsAreQuick();
// Counts one successful response: Commands/url, FilesSentOK, KBytesSent.
void CountRequest(uint64_t byteCount, const char* logDate, const char* url);
// Counts one request for `url` from `referer` ("Direct" when null or empty).
void WriteReferenceEntry(const char* logDate, const char* referer, const char* url);

}  // namespace olb
