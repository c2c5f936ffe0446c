// ERROR.TXT: short failure records without timestamps, appended whole from any thread.
#include "log/error_log.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/syserror.h"

namespace olb {
namespace {

std::atomic<ShutdownRequest> gShutdownRequest{nullptr};

constexpr size_t kErrorLogPathSize = 260 + 11;  // the run directory and "/ERROR.TXT"
constexpr const char* kErrorLogName = "ERROR.TXT";
constexpr std::string_view kRecordEnd = "\r\n";

std::mutex gAppendMutex;
FixedText<kErrorLogPathSize> gPath;
std::atomic<bool> gCritical{false};
std::atomic<unsigned long> gCriticalCount{0};
std::atomic<bool> gQuiet{false};

constexpr int kNoRequest = -1;
constexpr const char* kRequestLinesDropped = "Further errors of this request are not logged";
// Lines the current request of this thread has written, or kNoRequest outside a request.
thread_local int requestErrorLines = kNoRequest;
// The request this thread serves, for the standard-error copy of its lines.
thread_local RequestErrorContext requestContext;
thread_local bool requestContextSet = false;

void AppendTwoDigits(std::string& out, unsigned value) {
  out += char('0' + value / 10 % 10);
  out += char('0' + value % 10);
}

// The standard-error copy of an error record: the local time, the client and the request
// line when the thread serves one, then the record as ERROR.TXT has it.
void ReportErrorRecord(const std::string& record) {
  plat::CivilTime now;
  plat::LocalTimeNow(&now);
  std::string line;
  char year[24];
  line.append(year, FormatUnsigned(now.wYear, year));
  line += '-';
  AppendTwoDigits(line, now.wMonth);
  line += '-';
  AppendTwoDigits(line, now.wDay);
  line += ' ';
  AppendTwoDigits(line, now.wHour);
  line += ':';
  AppendTwoDigits(line, now.wMinute);
  line += ':';
  AppendTwoDigits(line, now.wSecond);
  if (requestContextSet) {
    char address[plat::kAddressTextSize];
    plat::FormatAddress(requestContext.clientAddress, address);
    line += ' ';
    line += address;
    const char* method = requestContext.method;
    if (method != nullptr && method[0] != '\0') {
      // Bytes from the client: control bytes are made visible, never passed to a terminal.
      line += " \"";
      AppendPrintable(line, method);
      if (requestContext.url != nullptr) {
        line += ' ';
        AppendPrintable(line, requestContext.url);
      }
      if (requestContext.version != nullptr && requestContext.version[0] != '\0') {
        line += ' ';
        AppendPrintable(line, requestContext.version);
      }
      line += '"';
    }
  }
  line += ' ';
  line.append(record, 0, record.size() - kRecordEnd.size());
  plat::ConsoleReportError(line.c_str());
}

// One record is written whole before the next starts; a failure loses it silently. False
// when no error log is open (a configuration check), so nothing is written at all.
bool AppendRecord(const std::string& record) {
  std::lock_guard<std::mutex> lock(gAppendMutex);
  if (gPath.empty()) return false;
  (void)plat::AppendToFile(gPath.c_str(), record.data(), record.size());
  return true;
}

void AppendHex(std::string& out, unsigned value) {
  static const char kDigits[] = "0123456789abcdef";
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.push_back(tmp[--n]);
}

}  // namespace

void OpenErrorLog() {
  char dir[260];
  std::lock_guard<std::mutex> lock(gAppendMutex);
  gPath.clear();
  if (plat::GetCurrentDir(dir, sizeof dir) != 0) return;
  if (!gPath.assign(dir)) return;
  char sep[2] = {plat::kPathSeparator, '\0'};
  (void)gPath.append(sep);
  if (!gPath.append(kErrorLogName)) gPath.clear();
}

RequestErrorScope::RequestErrorScope() { requestErrorLines = 0; }
RequestErrorScope::RequestErrorScope(const RequestErrorContext& context) {
  requestErrorLines = 0;
  requestContext = context;
  requestContextSet = true;
}
RequestErrorScope::~RequestErrorScope() {
  requestErrorLines = kNoRequest;
  requestContextSet = false;
}

void LogError(const char* text) {
  if (requestErrorLines != kNoRequest) {
    if (requestErrorLines > kMaxRequestErrorLines) return;
    if (requestErrorLines++ == kMaxRequestErrorLines) text = kRequestLinesDropped;
  }
  std::string record = "Error: ";
  record += text;
  record += kRecordEnd;
  if (AppendRecord(record)) ReportErrorRecord(record);
}

void LogCriticalError(const char* text) {
  // Taken first: any later call may change it.
  unsigned lastError = unsigned(plat::LastSystemError());
  std::string record = "Critical Error: ";
  record += text;
  record += "\r\nLast Error = 0x";
  AppendHex(record, lastError);
  record += "\r\n";
  AppendRecord(record);
  ++gCriticalCount;
  if (gQuiet.load()) {
    gCritical.store(true);
    return;
  }

  std::string box = "Critical Error: ";
  box += text;
  box += "\nOlbrek will be shut down.";
  plat::ConsoleMessageBox("Olbrek Server", box.c_str());
  if (ShutdownRequest request = gShutdownRequest.load()) request();
  gCritical.store(true);
}

void SetCriticalErrorShutdown(ShutdownRequest request) { gShutdownRequest.store(request); }

void CloseErrorLog() { AppendRecord("-\r\n"); }

bool HadCriticalError() { return gCritical.load(); }

unsigned long CriticalErrorCount() { return gCriticalCount.load(); }

void SetCriticalErrorsQuiet(bool quiet) {
  gQuiet.store(quiet);
}

}  // namespace olb
