// The three access logs: the common log with its activity-list copy, and the count and
// reference logs in INI form. Each file has its own lock. The common log stays open between
// records and is opened again at each start, and when its name no longer leads to it.
#include "log/access_log.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/published.h"
#include "log/error_log.h"
#include "log/ini_file.h"
#include "log/log_text.h"
#include "log/write_watch.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/syserror.h"

namespace olb {
namespace {

std::atomic<ActivitySink> activitySink{nullptr};

constexpr size_t kHostNameSize = 1025;      // a reverse-lookup answer and its NUL
constexpr size_t kConnectsBufferSize = 33;  // the counters of the Totals section
constexpr size_t kEntryBufferSize = 100;    // a "count date" value of Commands or a URL
constexpr uint32_t kBytesPerKilobyte = 1024;

constexpr const char* kTotalsSection = "Totals";
constexpr const char* kCommandsSection = "Commands";
constexpr const char* kConnectsKey = "Connects";
constexpr const char* kFilesSentKey = "FilesSentOK";
constexpr const char* kKBytesSentKey = "KBytesSent";
constexpr const char* kDirectReferer = "Direct";
constexpr const char* kMissingCounter = "0";

// Each INI log is kept in memory and rewritten whole at every record, so the URLs and
// referring pages that clients invent must not grow it without end: past this many keys a
// new URL (or referring page) is not added, while the keys already there go on counting.
constexpr size_t kMaxIniLogKeys = 10000;

// The common log file of one start, kept open in append mode. Guarded by gCommonLock:
// records are appended under its shared side (each append is one write in append mode,
// which the system keeps whole and in order), and the handle is checked, opened or closed
// under its exclusive side.
struct CommonLogFile {
  plat::FileHandle file;
  plat::FileIdentity identity;
  std::atomic<int64_t> checkedMs{0};  // when the name was last found to lead to `file`
};

// What the logs of one start write to: set by OpenAccessLogsWith before any record is
// written. A connection pins the state of its start, so a process that outlives a stop
// never writes through a state the reload replaced.
struct AccessLogState {
  AccessLogConfig config;
  // Made anew at each start, so a start or reload always opens the file again.
  std::shared_ptr<CommonLogFile> commonLog;
  // The count and reference files, each with its own lock. When both logs name the same
  // file they share one copy and one lock, so neither overwrites the other's updates.
  std::shared_ptr<SharedIniFile> countLog;
  std::shared_ptr<SharedIniFile> referenceLog;
};
Published<AccessLogState>& publishedLogs = *new Published<AccessLogState>;

std::shared_mutex gCommonLock;
std::atomic<int> gCommonCheckMs{kCommonLogCheckMs};
LogWriteWatch gCommonWatch;
// Whether this start has already said that a log is full (one ERROR.TXT line each).
std::atomic<bool> gCountFullTold{false};
std::atomic<bool> gReferenceFullTold{false};

std::string_view TextOf(const char* text) {
  return text ? std::string_view(text) : "";
}

// Counters are 64-bit on every system (a long has 32 bits on some): connections and
// kilobytes pass 2^32 on a busy server.
void AppendSigned(std::string& out, int64_t value) {
  char digits[24];
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (value < 0) {
    out += '-';
    magnitude = 0ULL - magnitude;
  }
  size_t n = FormatUnsigned(magnitude, digits);
  out.append(digits, n);
}

// Reads a stored counter as atol reads a number (blanks, a sign, the digits up to the first
// other character), in 64 bits. Wraps instead of overflowing.
int64_t CounterValue(const char* s) {
  s = SkipAtolSpace(s);
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  uint64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) value = value * 10 + unsigned(*s - '0');
  return static_cast<int64_t>(negative ? 0ULL - value : value);
}

// Adds `amount` to a counter read as atol reads it; a missing key counts from 0. Wraps
// instead of overflowing, as the stored text would.
int64_t IncrementedCounter(const IniFile& file, std::string_view section, std::string_view key,
                           char* buffer, size_t size, uint64_t amount) {
  file.GetString(section, key, kMissingCounter, buffer, size);
  return static_cast<int64_t>(static_cast<uint64_t>(CounterValue(buffer)) + amount);
}

// Writes the counter back as decimal text.
void StoreCounter(IniFile& file, std::string_view section, std::string_view key, int64_t value) {
  std::string text;
  AppendSigned(text, value);
  (void)file.SetString(section, key, text);
}

// Writes "count date": the entries of Commands and of the reference log.
void StoreEntry(IniFile& file, std::string_view section, std::string_view key, int64_t value,
                const char* logDate) {
  std::string text;
  AppendSigned(text, value);
  text += ' ';
  text += TextOf(logDate);
  // A date is a formatter's text; one that could break the layout is not stored.
  (void)file.SetString(section, key, text);
}

void ClientHost(const plat::SocketAddress& address, char* out, size_t size) {
  if (publishedLogs.Get().config.commonReverseDns && plat::ReverseLookup(address, out, size) == 0 &&
      out[0] != '\0')
    return;
  char text[plat::kAddressTextSize];
  plat::FormatAddress(address, text);
  CopyText(out, size, text);
}

// The shared file of an enabled log, read again from disk at its next record.
std::shared_ptr<SharedIniFile> OpenIniLog(bool enabled, const char* path) {
  if (!enabled) return nullptr;
  std::shared_ptr<SharedIniFile> log = AcquireSharedIniFile(path);
  std::lock_guard<std::mutex> hold(log->lock);
  if (log->appliedUpdates == log->settledUpdates) log->file.Forget();
  return log;
}

// Appends one line to the open common log, under gCommonLock. A log moved away or removed
// (rotation) is noticed within the check interval and a new file is made under the name;
// until then records go on into the moved file, so none is lost or written twice. 0, or -1
// with the system's error kept.
int AppendCommonLine(CommonLogFile& log, const char* path, const std::string& line) {
  int64_t now = plat::MonotonicMs();
  if (log.file.valid() && now - log.checkedMs.load() >= gCommonCheckMs.load()) {
    log.checkedMs.store(now);
    plat::FileIdentity named;
    if (plat::GetFileIdentity(path, &named) != 0 || !(named == log.identity)) log.file.Close();
  }
  if (!log.file.valid()) {
    if (plat::OpenFileForAppend(path, &log.file, &log.identity) != 0) return -1;
    log.checkedMs.store(now);
  }
  if (plat::AppendToOpenFile(log.file, line.data(), line.size()) == 0) return 0;
  // Opened again at the next record, as a log that could not be written always was.
  int error = plat::LastSystemError();
  log.file.Close();
  plat::SetLastSystemError(error);
  return -1;
}

// True when a record may add `section`/`key`: it is there already, or the file has room.
// The common path of a record: the log is open and its name was checked lately, so the
// line is appended under the shared side of gCommonLock, beside other processes' appends.
// kAppendNotTried when the exclusive path must run instead.
constexpr int kAppendNotTried = 1;
int AppendCommonLineShared(CommonLogFile& log, const std::string& line) {
  std::shared_lock<std::shared_mutex> hold(gCommonLock);
  if (!log.file.valid() || plat::MonotonicMs() - log.checkedMs.load() >= gCommonCheckMs.load())
    return kAppendNotTried;
  return plat::AppendToOpenFile(log.file, line.data(), line.size()) == 0 ? 0 : -1;
}

// Appends `text` (whole records) to the common log, on the shared path when it can. True
// when written; `error` is set otherwise.
bool AppendCommonText(CommonLogFile& log, const char* path, const std::string& text,
                      int* error) {
  int shared = AppendCommonLineShared(log, text);
  if (shared == 0) return true;
  *error = plat::LastSystemError();
  std::lock_guard<std::shared_mutex> hold(gCommonLock);
  if (shared == kAppendNotTried) {
    if (AppendCommonLine(log, path, text) == 0) return true;
    *error = plat::LastSystemError();
    return false;
  }
  // Opened again at the next record, as a log that could not be written always was.
  log.file.Close();
  return false;
}

// The records a thread gathers while a CommonLogBatch of its own is open.
struct CommonBatchState {
  bool open = false;
  std::shared_ptr<CommonLogFile> log;
  std::string path;
  std::string text;

  void Flush() {
    if (text.empty()) return;
    int error = 0;
    bool written = AppendCommonText(*log, path.c_str(), text, &error);
    gCommonWatch.Note(path.c_str(), written, error);
    text.clear();
    log.reset();
  }
  void Add(const std::shared_ptr<CommonLogFile>& to, std::string_view toPath,
           const std::string& line) {
    // Records for another log (a reload came between) go after the earlier ones.
    if (!text.empty() && log != to) Flush();
    if (text.empty()) {
      log = to;
      path.assign(toPath);
    }
    text += line;
  }
};
thread_local CommonBatchState gBatch;

bool HasRoomFor(const IniFile& file, std::string_view section, std::string_view key) {
  return file.HasKey(section, key) || file.KeyCount() < kMaxIniLogKeys;
}

// Called with no lock held: the first refused key of a start is told once.
void TellFull(std::atomic<bool>& told, const char* message) {
  if (!told.exchange(true)) LogError(message);
}

}  // namespace

void SetActivitySink(ActivitySink sink) { activitySink.store(sink); }

void OpenAccessLogsWith(const AccessLogConfig& config) {
  AccessLogState& staged = publishedLogs.Staged();
  staged.config = config;
  staged.commonLog = config.commonEnabled ? std::make_shared<CommonLogFile>() : nullptr;
  gCountFullTold.store(false);
  gReferenceFullTold.store(false);
  staged.countLog = OpenIniLog(config.countEnabled, config.countPath.c_str());
  staged.referenceLog = OpenIniLog(config.referenceEnabled, config.referencePath.c_str());
  publishedLogs.PublishStaged();
}

void SetCommonLogCheckInterval(int milliseconds) { gCommonCheckMs.store(milliseconds); }

CommonLogBatch::CommonLogBatch() { gBatch.open = true; }

void CommonLogBatch::WriteHeld() { gBatch.Flush(); }

CommonLogBatch::~CommonLogBatch() {
  gBatch.open = false;
  gBatch.Flush();
}

void CloseAccessLogs() {
  publishedLogs.Clear();
}

void WriteCommonLogEntry(uint64_t byteCount, const char* status, const char* url,
                         const char* method, const char* logDate, const char* user,
                         int clientAddressLength, const plat::SocketAddress& clientAddress) {
  const AccessLogState& logs = publishedLogs.Get();
  // The record tells its family itself; the length is carried along as the socket gave it.
  (void)clientAddressLength;
  if (!logs.config.commonEnabled) return;

  // The look-up (a blocking name query when on) is made before the lock, once for both lines.
  char host[kHostNameSize];
  ClientHost(clientAddress, host, sizeof host);
  std::string_view hostText(host);
  std::string_view urlText = TextOf(url);
  std::string_view statusText = TextOf(status);
  std::string_view dateText = TextOf(logDate);
  std::string_view userText = TextOf(user);

  // Built without a length limit: a long host name and URL are written whole.
  std::string line;
  line.reserve(hostText.size() + urlText.size() + userText.size() + 96);
  line += hostText;
  line += " -";
  if (userText.empty()) {
    line += " -";
  } else {
    line += ' ';
    std::string user(userText);
    for (char& c : user)
      if (c == ' ' || c == '\t') c = '_';
    AppendLogText(line, user);
  }
  line += " [";
  line += dateText;
  line += "] \"";
  // Control bytes, quotes and backslashes from the request are written as \xHH: a log
  // reader's terminal must not take them as commands, no record may be split into two
  // lines, and the request field must end at its own closing quote.
  AppendLogText(line, TextOf(method));
  line += ' ';
  AppendLogText(line, urlText);
  line += "\" ";
  AppendPrintable(line, statusText);
  line += ' ';
  char count[24];
  line.append(count, FormatUnsigned(byteCount, count));
  line += "\r\n";

  // A log that cannot be written is skipped; the request is not affected.
  if (logs.commonLog != nullptr && !logs.config.commonPath.empty()) {
    if (gBatch.open) {
      gBatch.Add(logs.commonLog, logs.config.commonPath.view(), line);
    } else {
      int error = 0;
      bool written = AppendCommonText(*logs.commonLog, logs.config.commonPath.c_str(), line, &error);
      gCommonWatch.Note(logs.config.commonPath.c_str(), written, error);
    }
  } else if (!logs.config.commonPath.empty()) {
    gCommonWatch.Note(logs.config.commonPath.c_str(), false, plat::LastSystemError());
  }

  std::string activity;
  activity.reserve(dateText.size() + hostText.size() + urlText.size() + statusText.size() + 16);
  activity += dateText;
  activity += "     ";
  activity += hostText;
  activity += "      ";
  AppendLogText(activity, urlText);
  activity += "     ";
  AppendPrintable(activity, statusText);
  if (ActivitySink sink = activitySink.load(std::memory_order_relaxed)) sink(activity.c_str());
}

bool AccessRecordsAreQuick() {
  const AccessLogConfig& config = publishedLogs.Get().config;
  return !config.commonReverseDns && !config.countEnabled && !config.referenceEnabled;
}

void CountConnection() {
  const AccessLogState& logs = publishedLogs.Get();
  if (!logs.config.countEnabled || !logs.config.countConnects || !logs.countLog) return;
  // Called by the main thread for each accepted connection: it never waits for a write that
  // a process has under way (that write's writer writes this update next).
  UpdateSharedIniFileNoWait(*logs.countLog, [](IniFile& file) {
    char buffer[kConnectsBufferSize];
    int64_t connects =
        IncrementedCounter(file, kTotalsSection, kConnectsKey, buffer, sizeof buffer, 1);
    StoreCounter(file, kTotalsSection, kConnectsKey, connects);
  });
}

void CountRequest(uint64_t byteCount, const char* logDate, const char* url) {
  const AccessLogState& logs = publishedLogs.Get();
  if (!logs.config.countEnabled || !logs.countLog) return;
  // The URL is stored in the form the common log writes it: a reader of the file must not
  // meet a terminal's commands in it, and one URL has one form in all three logs.
  std::string urlText = LogText(TextOf(url));
  bool full = false;
  // One rewrite of the file carries the three updates of this response.
  UpdateSharedIniFile(*logs.countLog, [&](IniFile& file) {
    char entry[kEntryBufferSize];
    if (HasRoomFor(file, kCommandsSection, urlText)) {
      int64_t requests = IncrementedCounter(file, kCommandsSection, urlText, entry, sizeof entry, 1);
      StoreEntry(file, kCommandsSection, urlText, requests, logDate);
    } else {
      full = true;
    }
    char total[kConnectsBufferSize];
    if (logs.config.countFiles) {
      int64_t files = IncrementedCounter(file, kTotalsSection, kFilesSentKey, total, sizeof total, 1);
      StoreCounter(file, kTotalsSection, kFilesSentKey, files);
    }
    if (logs.config.countKBytes) {
      // Rounded down, but a response under a kilobyte still counts as one.
      uint64_t kilobytes = byteCount / kBytesPerKilobyte;
      if (kilobytes == 0) kilobytes = 1;
      int64_t sent =
          IncrementedCounter(file, kTotalsSection, kKBytesSentKey, total, sizeof total, kilobytes);
      StoreCounter(file, kTotalsSection, kKBytesSentKey, sent);
    }
  });
  if (full) TellFull(gCountFullTold, "Count log full: requests for new URLs are not counted");
}

void WriteReferenceEntry(const char* logDate, const char* referer, const char* url) {
  const AccessLogState& logs = publishedLogs.Get();
  if (!logs.config.referenceEnabled || !logs.referenceLog) return;
  // The URL and the referring page are stored as the common log writes text (see
  // CountRequest).
  std::string key = LogText(TextOf(referer));
  if (key.empty()) key = kDirectReferer;
  std::string section = LogText(TextOf(url));
  bool full = false;
  UpdateSharedIniFile(*logs.referenceLog, [&](IniFile& file) {
    if (!HasRoomFor(file, section, key)) {
      full = true;
      return;
    }
    char entry[kEntryBufferSize];
    int64_t requests = IncrementedCounter(file, section, key, entry, sizeof entry, 1);
    StoreEntry(file, section, key, requests, logDate);
  });
  if (full)
    TellFull(gReferenceFullTold,
             "Reference log full: new URLs and referring pages are not counted");
}

}  // namespace olb
