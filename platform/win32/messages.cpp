// The main thread's message loop on Windows: the loop's window (main_window.cpp) turns menu
// commands, the close box, timers and the listening socket's accept notice into the queue's
// messages; posts from any thread go to the shared queue (platform/posted_messages.h) and
// wake the loop; the console's break and close events stop the server.
#include "platform/messages.h"

#include "platform/win32/windows_api.h"

#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/posted_messages.h"
#include "platform/sockets.h"
#include "platform/win32/loop_window.h"

namespace plat {
namespace {

// Window messages taken in one turn of the loop before the queue is looked at again.
constexpr int kPumpLimit = 256;
// How long the console's close event waits for the shutdown before the system ends us.
constexpr DWORD kCloseEventWaitMs = 10000;

struct Timer {
  uint32_t id;
  int periodMs;
  bool due;
};

struct Mapping {
  uint32_t message;
  uintptr_t wParam;
};

std::vector<Timer> gTimers;             // loop thread only
SOCKET gListenSocket = INVALID_SOCKET;  // loop thread only
uint32_t gListenMessage = 0;
bool gListenMaybe = false;  // a notice came, or the last look found a connection
Mapping gShutdown = {0, 0};
Mapping gBreak = {0, 0};
HANDLE gQuitEvent = nullptr;
std::once_flag gQuitEventOnce;

void EnsureQuitEvent() {
  std::call_once(gQuitEventOnce, [] { gQuitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); });
}

// Takes the window messages waiting now: dispatched to the window, which queues what the
// server has to see.
void PumpWindowMessages() {
  MSG msg;
  for (int i = 0; i < kPumpLimit && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    if (msg.hwnd == nullptr) continue;  // a thread wake, or a quit nobody asked for
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

bool TakeDue(Message* out, int64_t now) {
  for (Timer& t : gTimers) {
    if (t.due) {
      t.due = false;
      *out = Message{kMsgTimer, t.id, 0};
      return true;
    }
  }
  return TakeDueDelayedMessage(out, now);
}

// Milliseconds until the next delayed post, capped at `cap` (-1: no cap, INFINITE).
DWORD TimeToNextDelayed(int64_t now, int cap) {
  int64_t wait = TimeToNextDelayedMessage(now, cap);
  return wait < 0 ? INFINITE : DWORD(wait);
}

// True while a connection waits on the armed listening socket. The notice only says to
// look; the look itself keeps it level-triggered.
bool ListenReady() {
  if (gListenSocket == INVALID_SOCKET || !gListenMaybe) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(gListenSocket, &readable);
  timeval now = {0, 0};
  gListenMaybe = select(0, &readable, nullptr, nullptr, &now) > 0;
  return gListenMaybe;
}

void WaitForInput(DWORD timeoutMs) {
  (void)ConsoleFlush();
  MsgWaitForMultipleObjectsEx(0, nullptr, timeoutMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

BOOL WINAPI OnConsoleEvent(DWORD kind) {
  // The break key may be asked about; the break event, a closed console, a log-off and
  // the system's shutdown stop the server.
  const Mapping& m = (kind == CTRL_C_EVENT && gBreak.message != 0) ? gBreak : gShutdown;
  if (m.message == 0) return FALSE;
  (void)AddPostedMessage(Message{m.message, m.wParam, 0});
  WakeLoop();
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process when this returns: the shutdown runs first.
    EnsureQuitEvent();
    WaitForSingleObject(gQuitEvent, kCloseEventWaitMs);
  }
  return TRUE;
}

}  // namespace

void QueueFromWindow(const Message& message) {
  (void)AddPostedMessage(message);
}

void MarkTimerDue(uintptr_t id) {
  for (Timer& t : gTimers) {
    if (t.id == id) t.due = true;
  }
}

void NoteListenNotice() {
  gListenMaybe = true;
}

void QueueSessionEnd() {
  if (gShutdown.message != 0) QueueFromWindow(Message{gShutdown.message, gShutdown.wParam, 0});
}

void AttachLoopWindow(intptr_t window) {
  for (const Timer& t : gTimers) SetTimer(HWND(window), t.id, UINT(t.periodMs), nullptr);
  if (gListenSocket != INVALID_SOCKET) {
    WSAAsyncSelect(gListenSocket, HWND(window), kListenNotice, FD_ACCEPT);
    gListenMaybe = true;
  }
}

void PostQueuedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // The loop empties the queue before it waits again: one wake per batch.
  if (AddPostedMessage(Message{message, wParam, lParam})) WakeLoop();
}

void PostQueuedMessageAfter(uint32_t message, uintptr_t wParam, intptr_t lParam, int delayMs) {
  if (delayMs < 0) delayMs = 0;
  AddDelayedMessage(Message{message, wParam, lParam}, MonotonicMs() + delayMs);
  WakeLoop();
}

void PostQuit(int exitCode) {
  PostQueuedMessage(kMsgQuit, uintptr_t(exitCode), 0);
  EnsureQuitEvent();
  SetEvent(gQuitEvent);
}

bool WaitNextMessage(Message* out) {
  EnsureLoopWindow();
  for (;;) {
    PumpWindowMessages();
    if (TakePostedMessage(out)) return out->message != kMsgQuit;
    int64_t now = MonotonicMs();
    if (TakeDue(out, now)) return true;
    if (ListenReady()) {
      *out = Message{gListenMessage, uintptr_t(gListenSocket), intptr_t(kListenAccept)};
      return true;
    }
    WaitForInput(TimeToNextDelayed(now, -1));
  }
}

bool TakeMessage(Message* out) {
  EnsureLoopWindow();
  PumpWindowMessages();
  if (TakePostedMessage(out)) return true;
  return TakeDue(out, MonotonicMs());
}

void WaitMessageOrKick(int timeoutMs) {
  EnsureLoopWindow();
  PumpWindowMessages();
  if (HasPostedMessage()) return;
  for (const Timer& t : gTimers) {
    if (t.due) return;
  }
  WaitForInput(TimeToNextDelayed(MonotonicMs(), timeoutMs < 0 ? 0 : timeoutMs));
  PumpWindowMessages();
}

void KickMessageLoop() {
  WakeLoop();
}

void StartTimer(uint32_t id, int periodMs) {
  EnsureLoopWindow();
  if (periodMs < int(USER_TIMER_MINIMUM)) periodMs = int(USER_TIMER_MINIMUM);
  bool known = false;
  for (Timer& t : gTimers) {
    if (t.id == id) {
      t.periodMs = periodMs;
      t.due = false;
      known = true;
    }
  }
  if (!known) gTimers.push_back(Timer{id, periodMs, false});
  HWND window = HWND(LoopWindow());
  if (window != nullptr) SetTimer(window, id, UINT(periodMs), nullptr);
}

void StopTimer(uint32_t id) {
  HWND window = HWND(LoopWindow());
  if (window != nullptr) KillTimer(window, id);
  for (size_t i = 0; i < gTimers.size(); ++i) {
    if (gTimers[i].id == id) {
      gTimers.erase(gTimers.begin() + long(i));
      return;
    }
  }
}

void ArmListenNotify(const Socket& listener, uint32_t message, int slot) {
  if (slot != kPlainListenSlot) return;
  EnsureLoopWindow();
  gListenSocket = SOCKET(listener.native());
  gListenMessage = message;
  gListenMaybe = true;  // connections may have queued while it was not armed
  HWND window = HWND(LoopWindow());
  if (window != nullptr) WSAAsyncSelect(gListenSocket, window, kListenNotice, FD_ACCEPT);
}

void DisarmListenNotify(int slot) {
  if (slot != kPlainListenSlot) return;
  HWND window = HWND(LoopWindow());
  if (gListenSocket != INVALID_SOCKET && window != nullptr)
    WSAAsyncSelect(gListenSocket, window, 0, 0);
  gListenSocket = INVALID_SOCKET;
  gListenMaybe = false;
}

void InstallStopAndReloadMessages(uint32_t shutdownMessage, uintptr_t shutdownWParam,
                                  uint32_t reloadMessage, uintptr_t reloadWParam) {
  EnsureLoopWindow();
  EnsureQuitEvent();
  gShutdown = {shutdownMessage, shutdownWParam};
  // The system sends no request to reload: the window's Configuration command (which any
  // program may send it) is the administrator's reload.
  (void)reloadMessage;
  (void)reloadWParam;
  static std::once_flag handlerOnce;
  std::call_once(handlerOnce, [] { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
}

void InstallBreakMessage(uint32_t breakMessage, uintptr_t breakWParam) {
  gBreak = {breakMessage, breakWParam};
}

void ResetMessageQueue() {
  ClearPostedMessages();
  HWND window = HWND(LoopWindow());
  for (const Timer& t : gTimers) {
    if (window != nullptr) KillTimer(window, t.id);
  }
  gTimers.clear();
  DisarmListenNotify();
  PumpWindowMessages();
}

}  // namespace plat
