// Stand-ins that let both programs link and serve headless on Windows until the window, the
// console, the processes and the password scheme of this backend arrive: a message queue
// with its timers and the listener's accept notification, a console that prints, and
// process and password calls that report failure.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace plat {

// ---- The message queue -------------------------------------------------------------------

namespace {

struct Timer {
  uint32_t id;
  int periodMs;
  int64_t dueMs;
};

struct Delayed {
  Message message;
  int64_t dueMs;
};

struct StopMapping {
  uint32_t message;
  uintptr_t wParam;
};

std::mutex gMutex;
std::deque<Message> gPosted;
std::vector<Delayed> gDelayed;  // under gMutex
std::vector<Timer> gTimers;     // main thread only
HANDLE gPostEvent = nullptr;    // raised by every post and kick
HANDLE gAcceptEvent = nullptr;  // raised by the listener's accept notification
SOCKET gListen = INVALID_SOCKET;
uint32_t gListenMessage = 0;
StopMapping gShutdown = {0, 0};
StopMapping gBreak = {0, 0};
std::once_flag gEventsOnce;

void EnsureEvents() {
  std::call_once(gEventsOnce, [] {
    gPostEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    gAcceptEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  });
}

bool TakePosted(Message* out) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gPosted.empty()) return false;
  *out = gPosted.front();
  gPosted.pop_front();
  return true;
}

bool TakeDueTimer(Message* out, int64_t now) {
  for (Timer& t : gTimers) {
    if (t.dueMs <= now) {
      t.dueMs = now + t.periodMs;
      *out = Message{kMsgTimer, t.id, 0};
      return true;
    }
  }
  std::lock_guard<std::mutex> lock(gMutex);
  for (size_t i = 0; i < gDelayed.size(); ++i) {
    if (gDelayed[i].dueMs <= now) {
      *out = gDelayed[i].message;
      gDelayed.erase(gDelayed.begin() + long(i));
      return true;
    }
  }
  return false;
}

// Milliseconds until the next timer falls due, capped at `cap` (-1: no cap).
int TimeToNextTimer(int64_t now, int cap) {
  int64_t wait = cap;
  auto consider = [&](int64_t dueMs) {
    int64_t left = dueMs > now ? dueMs - now : 0;
    if (wait < 0 || left < wait) wait = left;
  };
  for (const Timer& t : gTimers) consider(t.dueMs);
  std::lock_guard<std::mutex> lock(gMutex);
  for (const Delayed& d : gDelayed) consider(d.dueMs);
  return int(wait);
}

bool ListenPending() {
  if (gListen == INVALID_SOCKET) return false;
  WSAPOLLFD entry = {};
  entry.fd = gListen;
  entry.events = POLLRDNORM;
  return ::WSAPoll(&entry, 1, 0) == 1 && (entry.revents & POLLRDNORM) != 0;
}

// Waits for a post, a kick, the listener (when asked) or the time-out. True when the
// listener has a connection pending.
bool WaitForEvents(bool withListen, int timeoutMs) {
  (void)ConsoleFlush();
  HANDLE handles[2] = {gPostEvent, gAcceptEvent};
  DWORD count = 1;
  if (withListen && gListen != INVALID_SOCKET) {
    // Lowered before the look, so a connection that comes after it raises it again.
    ::ResetEvent(gAcceptEvent);
    if (ListenPending()) return true;
    count = 2;
  }
  DWORD wait = timeoutMs < 0 ? INFINITE : DWORD(timeoutMs);
  DWORD rc = ::WaitForMultipleObjects(count, handles, FALSE, wait);
  return rc == WAIT_OBJECT_0 + 1 && ListenPending();
}

BOOL WINAPI OnConsoleControl(DWORD kind) {
  const StopMapping& m = (kind == CTRL_C_EVENT && gBreak.message != 0) ? gBreak : gShutdown;
  if (m.message == 0) return FALSE;
  PostQueuedMessage(m.message, m.wParam, 0);
  return TRUE;
}

}  // namespace

void PostQueuedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  EnsureEvents();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gPosted.push_back(Message{message, wParam, lParam});
  }
  ::SetEvent(gPostEvent);
}

void PostQueuedMessageAfter(uint32_t message, uintptr_t wParam, intptr_t lParam, int delayMs) {
  EnsureEvents();
  if (delayMs < 0) delayMs = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gDelayed.push_back(Delayed{Message{message, wParam, lParam}, MonotonicMs() + delayMs});
  }
  ::SetEvent(gPostEvent);
}

void PostQuit(int exitCode) { PostQueuedMessage(kMsgQuit, uintptr_t(exitCode), 0); }

bool WaitNextMessage(Message* out) {
  EnsureEvents();
  for (;;) {
    if (TakePosted(out)) return out->message != kMsgQuit;
    int64_t now = MonotonicMs();
    if (TakeDueTimer(out, now)) return true;
    if (WaitForEvents(true, TimeToNextTimer(now, -1))) {
      // Posted messages that came meanwhile still go first.
      if (TakePosted(out)) return out->message != kMsgQuit;
      *out = Message{gListenMessage, uintptr_t(gListen), intptr_t(kListenAccept)};
      return true;
    }
  }
}

bool TakeMessage(Message* out) {
  EnsureEvents();
  if (TakePosted(out)) return true;
  return TakeDueTimer(out, MonotonicMs());
}

void WaitMessageOrKick(int timeoutMs) {
  EnsureEvents();
  (void)WaitForEvents(false, TimeToNextTimer(MonotonicMs(), timeoutMs));
}

void KickMessageLoop() {
  EnsureEvents();
  ::SetEvent(gPostEvent);
}

void StartTimer(uint32_t id, int periodMs) {
  if (periodMs < 1) periodMs = 1;
  int64_t due = MonotonicMs() + periodMs;
  for (Timer& t : gTimers) {
    if (t.id == id) {
      t.periodMs = periodMs;
      t.dueMs = due;
      return;
    }
  }
  gTimers.push_back(Timer{id, periodMs, due});
}

void StopTimer(uint32_t id) {
  for (size_t i = 0; i < gTimers.size(); ++i) {
    if (gTimers[i].id == id) {
      gTimers.erase(gTimers.begin() + long(i));
      return;
    }
  }
}

void ArmListenNotify(const Socket& listener, uint32_t message) {
  EnsureEvents();
  gListen = SOCKET(listener.native());
  gListenMessage = message;
  // Raised when a connection arrives, and again after each accept while more wait.
  ::WSAEventSelect(gListen, gAcceptEvent, FD_ACCEPT);
}

void DisarmListenNotify() {
  if (gListen != INVALID_SOCKET) ::WSAEventSelect(gListen, gAcceptEvent, 0);
  gListen = INVALID_SOCKET;
}

void InstallStopAndReloadMessages(uint32_t shutdownMessage, uintptr_t shutdownWParam,
                                  uint32_t reloadMessage, uintptr_t reloadWParam) {
  // Windows has no request to reload: the window's menu asks for one.
  (void)reloadMessage;
  (void)reloadWParam;
  gShutdown = {shutdownMessage, shutdownWParam};
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void InstallBreakMessage(uint32_t breakMessage, uintptr_t breakWParam) {
  gBreak = {breakMessage, breakWParam};
}

void ResetMessageQueue() {
  EnsureEvents();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gPosted.clear();
    gDelayed.clear();
  }
  gTimers.clear();
  DisarmListenNotify();
  ::ResetEvent(gPostEvent);
}

// ---- The console -------------------------------------------------------------------------

namespace {

std::mutex gConsoleMutex;
std::string gPendingLines;  // activity lines waiting for the next flush
ConsoleDiversion gDiversion = {nullptr, nullptr};
ErrorReportSink gErrorSink = nullptr;
void* gErrorSinkContext = nullptr;

// Control bytes other than the tab (and the line breaks of a box's text) shown as "?": a
// line from the network stays one line.
void AppendVisible(std::string& out, const char* text, bool keepBreaks = false) {
  for (const char* c = text; *c != '\0'; ++c) {
    bool control = static_cast<unsigned char>(*c) < 0x20 && *c != '\t';
    out += (control && !(keepBreaks && *c == '\n')) ? '?' : *c;
  }
}

void WriteStandardError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void ConsolePrintLine(const char* line) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  if (gDiversion.box != nullptr) return;
  AppendVisible(gPendingLines, line == nullptr ? "" : line);
  gPendingLines += '\n';
}

void ConsolePrintLines(const char* block, size_t size) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  if (gDiversion.box != nullptr) return;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && block[end] != '\0') ++end;
    std::string line(block + start, end - start);
    AppendVisible(gPendingLines, line.c_str());
    gPendingLines += '\n';
    start = end + 1;
  }
}

void ConsoleMessageBox(const char* caption, const char* text) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  if (gDiversion.box != nullptr) {
    gDiversion.box(caption == nullptr ? "" : caption, text == nullptr ? "" : text);
    return;
  }
  std::string line = "[";
  AppendVisible(line, caption == nullptr ? "" : caption);
  line += "] ";
  AppendVisible(line, text == nullptr ? "" : text, true);
  line += '\n';
  WriteStandardError(line);
}

void ConsoleReportError(const char* text) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  if (gErrorSink != nullptr) {
    gErrorSink(text == nullptr ? "" : text, gErrorSinkContext);
    return;
  }
  if (gDiversion.report != nullptr) {
    gDiversion.report(text == nullptr ? "" : text);
    return;
  }
  std::string line = "olbrek: ";
  AppendVisible(line, text == nullptr ? "" : text, true);
  line += '\n';
  WriteStandardError(line);
}

void ConsoleSetErrorReportSink(ErrorReportSink sink, void* context) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  gErrorSink = sink;
  gErrorSinkContext = context;
}

bool ConsoleFlush() {
  std::string lines;
  {
    std::lock_guard<std::mutex> lock(gConsoleMutex);
    lines.swap(gPendingLines);
  }
  if (!lines.empty()) {
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
  }
  return false;
}

unsigned long ConsoleDroppedLines() { return 0; }

// The window is the console; until it is there, the server runs headless.
bool ConsoleIsTerminal() { return false; }

void DivertConsoleOutput(const ConsoleDiversion* to) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  gDiversion = to == nullptr ? ConsoleDiversion{nullptr, nullptr} : *to;
}

// ---- Other programs ----------------------------------------------------------------------

namespace {

int NotYet() {
  ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return -1;
}

}  // namespace

int RunProgramAndWait(const char*, const char* const*, int*) { return NotYet(); }
int RunProgramOnTerminal(const char*, const char* const*, int*) { return NotYet(); }
int FindProgramOnPath(const char*, std::string*) { return NotYet(); }
int RunInteractiveProgram(const char* const*, int*) { return NotYet(); }
bool ProgramFound(const char*) { return false; }
int RunSelfAndCollect(const char* const*, int, size_t, std::string*, int*) { return NotYet(); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    id_ = other.id_;
    other.id_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() = default;

int SpawnProcess(const char*, const char* const*, const char*, const char*, const char*,
                 ChildProcess*) {
  return NotYet();
}
int ControlProcess(const ChildProcess&, ChildControl) { return NotYet(); }
int WaitProcess(ChildProcess*, int, int*) { return NotYet(); }
int StartScriptProcess(const char*, const char* const*, const char*, const char*,
                       const StandardFiles&, ChildProcess*) {
  return NotYet();
}
// No child is ever started: there is none left to wait for.
int WaitProcessEnd(const ChildProcess&, int) { return 0; }
int WaitProcessEndOrPeerGone(const ChildProcess&, const Socket&, int) { return 0; }
int KillProcessGroup(const ChildProcess&) { return NotYet(); }
bool IsExecutableFile(const char*) { return false; }
int FindScriptInterpreter(const char*, std::string*, std::string*) { return NotYet(); }

}  // namespace plat
