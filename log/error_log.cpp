// ERROR.TXT: short failure records without timestamps, appended whole from any thread.
#include "log/error_log.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/text.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/syserror.h"

namespace olb {
namespace {

constexpr size_t kErrorLogPathSize = 260 + 11;  // the run directory and "/ERROR.TXT"
constexpr const char* kErrorLogName = "ERROR.TXT";

std::mutex gAppendMutex;
FixedText<kErrorLogPathSize> gPath;
std::atomic<bool> gCritical{false};
std::atomic<bool> gQuiet{false};

constexpr int kNoRequest = -1;
constexpr const char* kRequestLinesDropped = "Further errors of this request are not logged";
// Lines the current request of this thread has written, or kNoRequest outside a request.
thread_local int requestErrorLines = kNoRequest;

// One record is written whole before the next starts; a failure loses it silently.
void AppendRecord(const std::string& record) {
  std::lock_guard<std::mutex> lock(gAppendMutex);
  if (gPath.empty()) return;
  (void)plat::AppendToFile(gPath.c_str(), record.data(), record.size());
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
RequestErrorScope::~RequestErrorScope() { requestErrorLines = kNoRequest; }

void LogError(const char* text) {
  if (requestErrorLines != kNoRequest) {
    if (requestErrorLines > kMaxRequestErrorLines) return;
    if (requestErrorLines++ == kMaxRequestErrorLines) text = kRequestLinesDropped;
  }
  std::string record = "Error: ";
  record += text;
  record += "\r\n";
  AppendRecord(record);
}

void LogCriticalError(const char* text) {
  // Taken first: any later call may change it.
  unsigned lastError = unsigned(plat::GetLastError());
  std::string record = "Critical Error: ";
  record += text;
  record += "\r\nLast Error = 0x";
  AppendHex(record, lastError);
  record += "\r\n";
  AppendRecord(record);
  if (gQuiet.load()) {
    gCritical.store(true);
    return;
  }

  std::string box = "Critical Error: ";
  box += text;
  box += "\nOlbrek will be shut down.";
  plat::ConsoleMessageBox("Olbrek Server", box.c_str());
  plat::PostMessage(plat::WM_DESTROY, 0, 0);
  gCritical.store(true);
}

void CloseErrorLog() { AppendRecord("-\r\n"); }

bool HadCriticalError() { return gCritical.load(); }

void SetCriticalErrorsQuiet(bool quiet) {
  gQuiet.store(quiet);
}

}  // namespace olb
