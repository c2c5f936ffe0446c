// The main thread's message queue on Windows: a window of class "OLBREK" (the shown main
// window with its list and menu, or a message-only window when headless) whose message loop
// turns menu commands, the close box, timers and the listening socket's accept notice into
// the queue's messages; posts from any thread go to a locked queue and wake the loop; the
// tray icon with its tooltip and menu; the console's break and close events.
#include "platform/messages.h"

// clang-format off
#include "platform/win32/windows_api.h"
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/sockets.h"
#include "platform/win32/desktop_window.h"

namespace plat {
namespace {

constexpr const char* kClassName = "OLBREK";
constexpr const char* kTitle = "Olbrek 2.0";
constexpr const char* kMenuName = "IDM_MENU";
constexpr const char* kTrayIconName = "TRAY_ICON";
constexpr int kMainIconId = 101;
constexpr int kWindowY = 10;
constexpr int kWindowWidth = 500;
constexpr int kWindowHeight = 350;
constexpr int kListId = 1;
constexpr UINT kTrayIconId = 1006;
// The window's own notices, kept apart from the numbers the server posts through the queue.
constexpr UINT kWakeNotice = WM_APP + 1;
constexpr UINT kListenNotice = WM_APP + 2;
constexpr UINT kTrayNotice = WM_APP + 3;
// The tray menu's items.
enum TrayItem : UINT {
  kTrayConsole = 1,
  kTrayConfiguration = 2,
  kTrayHelp = 3,
  kTrayAbout = 4,
  kTrayShutdown = 5,
};
// Window messages taken in one turn of the loop before the queue is looked at again.
constexpr int kPumpLimit = 256;
// How long the console's close event waits for the shutdown before the system ends us.
constexpr DWORD kCloseEventWaitMs = 10000;

struct Timer {
  uint32_t id;
  int periodMs;
  bool due;
};

struct Delayed {
  Message message;
  int64_t dueMs;
};

struct Mapping {
  uint32_t message;
  uintptr_t wParam;
};

std::mutex gMutex;
std::deque<Message> gPosted;    // under gMutex
std::vector<Delayed> gDelayed;  // under gMutex
std::vector<Timer> gTimers;     // loop thread only
std::atomic<HWND> gWindow{nullptr};
std::atomic<DWORD> gLoopThread{0};
HWND gList = nullptr;   // loop thread only
bool gDesktop = false;  // the shown main window is open (loop thread writes)
std::atomic<bool> gDesktopOpen{false};
SOCKET gListenSocket = INVALID_SOCKET;  // loop thread only
uint32_t gListenMessage = 0;
bool gListenMaybe = false;  // a notice came, or the last look found a connection
Mapping gShutdown = {0, 0};
Mapping gBreak = {0, 0};
HANDLE gQuitEvent = nullptr;
std::once_flag gQuitEventOnce;

std::mutex gTrayMutex;
NOTIFYICONDATAA gTray;  // under gTrayMutex
bool gTrayAdded = false;

HINSTANCE Instance() {
  return GetModuleHandleA(nullptr);
}

void Push(const Message& message) {
  std::lock_guard<std::mutex> lock(gMutex);
  gPosted.push_back(message);
}

void Wake() {
  HWND window = gWindow.load();
  if (window != nullptr) {
    PostMessageA(window, kWakeNotice, 0, 0);
    return;
  }
  DWORD thread = gLoopThread.load();
  if (thread != 0) PostThreadMessageA(thread, kWakeNotice, 0, 0);
}

void EnsureQuitEvent() {
  std::call_once(gQuitEventOnce, [] { gQuitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); });
}

HICON LoadNamedIcon(const char* name, int size) {
  HANDLE icon = LoadImageA(Instance(), name, IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
  if (icon == nullptr) return LoadIconA(nullptr, MAKEINTRESOURCEA(32512));  // IDI_APPLICATION
  return HICON(icon);
}

void RestoreWindow(HWND window) {
  ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
}

// The tray menu, placed by the quarter of the screen the cursor is in, so that it opens
// away from a task bar at any edge. The chosen item, or 0.
UINT TrackTrayMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return 0;
  AppendMenuA(menu, MF_STRING, kTrayConsole, "Control Console");
  AppendMenuA(menu, MF_STRING, kTrayConfiguration, "Configuration");
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(menu, MF_STRING, kTrayHelp, "Help");
  AppendMenuA(menu, MF_STRING, kTrayAbout, "About");
  AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(menu, MF_STRING, kTrayShutdown, "Shutdown");
  POINT cursor = {0, 0};
  GetCursorPos(&cursor);
  int width = GetSystemMetrics(SM_CXSCREEN);
  int height = GetSystemMetrics(SM_CYSCREEN);
  UINT flags = TPM_RETURNCMD;
  int x = cursor.x;
  int y = cursor.y;
  if (cursor.y < height / 2) {
    flags |= TPM_RIGHTALIGN;
  } else {
    flags |= TPM_BOTTOMALIGN;
    y = height;
    if (cursor.x >= width / 2) flags |= TPM_RIGHTALIGN;
  }
  SetForegroundWindow(window);
  UINT chosen = UINT(TrackPopupMenu(menu, flags, x, y, 0, window, nullptr));
  SetForegroundWindow(window);
  // The menu closes when the user clicks elsewhere only after the window gets a message.
  PostMessageA(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  return chosen;
}

void OnTrayMouse(HWND window, LPARAM mouse) {
  if (mouse == WM_LBUTTONDBLCLK) {
    RestoreWindow(window);
    return;
  }
  if (mouse != WM_RBUTTONDOWN && mouse != WM_RBUTTONUP && mouse != WM_CONTEXTMENU) return;
  // One menu per click: the button's release after its press opens none.
  if (mouse == WM_RBUTTONUP) return;
  switch (TrackTrayMenu(window)) {
    case kTrayConsole:
      RestoreWindow(window);
      break;
    case kTrayConfiguration:
      Push(Message{kMsgCommand, kDesktopConfiguration, 0});
      break;
    case kTrayHelp:
      Push(Message{kMsgCommand, kDesktopHelp, 0});
      break;
    case kTrayAbout:
      Push(Message{kMsgCommand, kDesktopAbout, 0});
      break;
    case kTrayShutdown:
      Push(Message{kMsgCommand, kDesktopShutdown, 0});
      break;
    default:
      break;  // dismissed
  }
}

void MarkTimerDue(UINT_PTR id) {
  for (Timer& t : gTimers) {
    if (t.id == id) t.due = true;
  }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE: {
      const CREATESTRUCTA* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      if (create->lpCreateParams == nullptr) return 0;  // the headless window has no list
      gList = CreateWindowExA(
          0, "LISTBOX", "",
          WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT,
          0, 0, 0, 0, window, reinterpret_cast<HMENU>(INT_PTR(kListId)), create->hInstance,
          nullptr);
      if (gList != nullptr)
        SendMessageA(gList, WM_SETFONT, WPARAM(GetStockObject(ANSI_VAR_FONT)), TRUE);
      return 0;
    }
    case WM_SIZE:
      if (wParam == SIZE_MINIMIZED) {
        ShowWindow(window, SW_HIDE);  // back through the tray
      } else if (gList != nullptr) {
        MoveWindow(gList, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      }
      return 0;
    case WM_CLOSE:
      Push(Message{kMsgClose, 0, 0});
      return 0;
    case WM_DESTROY:
      // The queue's shutdown message runs the shutdown; the window goes at its end.
      return 0;
    case WM_COMMAND: {
      UINT id = LOWORD(wParam);
      if (id >= kDesktopConfiguration && id <= kDesktopAbout) Push(Message{kMsgCommand, id, 0});
      return 0;
    }
    case WM_TIMER:
      MarkTimerDue(wParam);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: the server stops as at the system's request to end.
      if (wParam != 0 && gShutdown.message != 0)
        Push(Message{gShutdown.message, gShutdown.wParam, 0});
      return 0;
    default:
      break;
  }
  if (message == kListenNotice) {
    if (WSAGETSELECTEVENT(lParam) == FD_ACCEPT) gListenMaybe = true;
    return 0;
  }
  if (message == kTrayNotice) {
    if (wParam == kTrayIconId) OnTrayMouse(window, lParam);
    return 0;
  }
  if (message == kWakeNotice) return 0;
  return DefWindowProcA(window, message, wParam, lParam);
}

bool RegisterWindowClass() {
  WNDCLASSEXA wc;
  std::memset(&wc, 0, sizeof wc);
  if (GetClassInfoExA(Instance(), kClassName, &wc)) return true;
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = Instance();
  wc.hIcon = LoadNamedIcon(MAKEINTRESOURCEA(kMainIconId), GetSystemMetrics(SM_CXICON));
  wc.hIconSm = LoadNamedIcon(kTrayIconName, GetSystemMetrics(SM_CXSMICON));
  wc.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  wc.hbrBackground = HBRUSH(GetStockObject(WHITE_BRUSH));
  wc.lpszMenuName = kMenuName;
  wc.lpszClassName = kClassName;
  return RegisterClassExA(&wc) != 0;
}

// Points the timers and the accept notice at `window` (a new window replaces the old one).
void AttachWindow(HWND window) {
  gWindow.store(window);
  for (const Timer& t : gTimers) SetTimer(window, t.id, UINT(t.periodMs), nullptr);
  if (gListenSocket != INVALID_SOCKET) {
    WSAAsyncSelect(gListenSocket, window, kListenNotice, FD_ACCEPT);
    gListenMaybe = true;
  }
}

HWND CreateMainWindow(bool shown) {
  if (!RegisterWindowClass()) return nullptr;
  if (!shown) {
    return CreateWindowExA(0, kClassName, kTitle, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Instance(),
                           nullptr);
  }
  return CreateWindowExA(WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE, kClassName, kTitle,
                         WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, kWindowY, kWindowWidth, kWindowHeight,
                         nullptr, nullptr, Instance(), &gDesktop);
}

// The loop's window: made on the first call of the loop's thread (headless: message-only).
void EnsureWindow() {
  if (gWindow.load() != nullptr) return;
  gLoopThread.store(GetCurrentThreadId());
  HWND window = CreateMainWindow(false);
  if (window != nullptr) AttachWindow(window);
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

bool TakePosted(Message* out) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gPosted.empty()) return false;
  *out = gPosted.front();
  gPosted.pop_front();
  return true;
}

bool TakeDue(Message* out, int64_t now) {
  for (Timer& t : gTimers) {
    if (t.due) {
      t.due = false;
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

// Milliseconds until the next delayed post, capped at `cap` (-1: no cap, INFINITE).
DWORD TimeToNextDelayed(int64_t now, int cap) {
  int64_t wait = cap;
  std::lock_guard<std::mutex> lock(gMutex);
  for (const Delayed& d : gDelayed) {
    int64_t left = d.dueMs > now ? d.dueMs - now : 0;
    if (wait < 0 || left < wait) wait = left;
  }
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
  Push(Message{m.message, m.wParam, 0});
  Wake();
  if (kind == CTRL_CLOSE_EVENT || kind == CTRL_LOGOFF_EVENT || kind == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process when this returns: the shutdown runs first.
    EnsureQuitEvent();
    WaitForSingleObject(gQuitEvent, kCloseEventWaitMs);
  }
  return TRUE;
}

void AddTray(HWND window) {
  std::lock_guard<std::mutex> lock(gTrayMutex);
  std::memset(&gTray, 0, sizeof gTray);
  gTray.cbSize = NOTIFYICONDATAA_V1_SIZE;  // the first form: every shell takes it
  gTray.hWnd = window;
  gTray.uID = kTrayIconId;
  gTray.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  gTray.uCallbackMessage = kTrayNotice;
  gTray.hIcon = LoadNamedIcon(kTrayIconName, GetSystemMetrics(SM_CXSMICON));
  std::strncpy(gTray.szTip, "Olbrek: 0 Processes Active", sizeof gTray.szTip - 1);
  // A shell that refuses the icon leaves the server running without it.
  gTrayAdded = Shell_NotifyIconA(NIM_ADD, &gTray) != 0;
}

void RemoveTray() {
  std::lock_guard<std::mutex> lock(gTrayMutex);
  if (gTrayAdded) Shell_NotifyIconA(NIM_DELETE, &gTray);
  gTrayAdded = false;
}

}  // namespace

intptr_t DesktopWindow() {
  return gDesktopOpen.load() ? intptr_t(gWindow.load()) : 0;
}
intptr_t DesktopList() {
  return gDesktopOpen.load() && OnLoopThread() ? intptr_t(gList) : 0;
}
intptr_t DesktopInstance() {
  return intptr_t(Instance());
}
bool OnLoopThread() {
  return gLoopThread.load() == GetCurrentThreadId();
}

int OpenMainWindow() {
  if (gDesktop) return 0;
  gLoopThread.store(GetCurrentThreadId());
  HWND window = CreateMainWindow(true);
  if (window == nullptr) return -1;
  HWND old = gWindow.load();
  AttachWindow(window);
  if (old != nullptr) DestroyWindow(old);
  gDesktop = true;
  gDesktopOpen.store(true);
  ShowWindow(window, SW_SHOWDEFAULT);
  UpdateWindow(window);
  AddTray(window);
  return 0;
}

bool MainWindowIsOpen() {
  return gDesktopOpen.load();
}

void CloseMainWindow() {
  if (!gDesktop) return;
  RemoveTray();
  gDesktopOpen.store(false);
  gDesktop = false;
  HWND window = gWindow.exchange(nullptr);
  gList = nullptr;
  if (window != nullptr) DestroyWindow(window);
}

void SetTrayTipText(const char* text) {
  std::lock_guard<std::mutex> lock(gTrayMutex);
  if (!gTrayAdded) return;
  std::strncpy(gTray.szTip, text == nullptr ? "" : text, sizeof gTray.szTip - 1);
  gTray.szTip[sizeof gTray.szTip - 1] = '\0';
  Shell_NotifyIconA(NIM_MODIFY, &gTray);
}

void PostQueuedMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    wasEmpty = gPosted.empty();
    gPosted.push_back(Message{message, wParam, lParam});
  }
  // The loop empties the queue before it waits again: one wake per batch.
  if (wasEmpty) Wake();
}

void PostQueuedMessageAfter(uint32_t message, uintptr_t wParam, intptr_t lParam, int delayMs) {
  if (delayMs < 0) delayMs = 0;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gDelayed.push_back(Delayed{Message{message, wParam, lParam}, MonotonicMs() + delayMs});
  }
  Wake();
}

void PostQuit(int exitCode) {
  PostQueuedMessage(kMsgQuit, uintptr_t(exitCode), 0);
  EnsureQuitEvent();
  SetEvent(gQuitEvent);
}

bool WaitNextMessage(Message* out) {
  EnsureWindow();
  for (;;) {
    PumpWindowMessages();
    if (TakePosted(out)) return out->message != kMsgQuit;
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
  EnsureWindow();
  PumpWindowMessages();
  if (TakePosted(out)) return true;
  return TakeDue(out, MonotonicMs());
}

void WaitMessageOrKick(int timeoutMs) {
  EnsureWindow();
  PumpWindowMessages();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gPosted.empty()) return;
  }
  for (const Timer& t : gTimers) {
    if (t.due) return;
  }
  WaitForInput(TimeToNextDelayed(MonotonicMs(), timeoutMs < 0 ? 0 : timeoutMs));
  PumpWindowMessages();
}

void KickMessageLoop() {
  Wake();
}

void StartTimer(uint32_t id, int periodMs) {
  EnsureWindow();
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
  HWND window = gWindow.load();
  if (window != nullptr) SetTimer(window, id, UINT(periodMs), nullptr);
}

void StopTimer(uint32_t id) {
  HWND window = gWindow.load();
  if (window != nullptr) KillTimer(window, id);
  for (size_t i = 0; i < gTimers.size(); ++i) {
    if (gTimers[i].id == id) {
      gTimers.erase(gTimers.begin() + long(i));
      return;
    }
  }
}

void ArmListenNotify(const Socket& listener, uint32_t message) {
  EnsureWindow();
  gListenSocket = SOCKET(listener.native());
  gListenMessage = message;
  gListenMaybe = true;  // connections may have queued while it was not armed
  HWND window = gWindow.load();
  if (window != nullptr) WSAAsyncSelect(gListenSocket, window, kListenNotice, FD_ACCEPT);
}

void DisarmListenNotify() {
  HWND window = gWindow.load();
  if (gListenSocket != INVALID_SOCKET && window != nullptr)
    WSAAsyncSelect(gListenSocket, window, 0, 0);
  gListenSocket = INVALID_SOCKET;
  gListenMaybe = false;
}

void InstallStopAndReloadMessages(uint32_t shutdownMessage, uintptr_t shutdownWParam,
                                  uint32_t reloadMessage, uintptr_t reloadWParam) {
  EnsureWindow();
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
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gPosted.clear();
    gDelayed.clear();
  }
  HWND window = gWindow.load();
  for (const Timer& t : gTimers) {
    if (window != nullptr) KillTimer(window, t.id);
  }
  gTimers.clear();
  DisarmListenNotify();
  PumpWindowMessages();
}

}  // namespace plat
