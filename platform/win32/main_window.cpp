// The message loop's window on Windows, of class "OLBREK": the shown main window with its
// activity list and menu while the desktop is open, or a message-only window when headless.
// Its procedure turns menu commands, the close box, timers, the accept notice and the tray's
// notices into what the loop (messages.cpp) hands the server.
#include "platform/desktop.h"

#include "platform/win32/windows_api.h"

#include <atomic>
#include <cstring>

#include "platform/win32/desktop_window.h"
#include "platform/win32/loop_window.h"

namespace plat {
namespace {

constexpr const char* kClassName = "OLBREK";
constexpr const char* kTitle = "Olbrek 2.0";
constexpr const char* kMenuName = "IDM_MENU";
constexpr int kMainIconId = 101;
constexpr int kWindowY = 10;
constexpr int kWindowWidth = 500;
constexpr int kWindowHeight = 350;
constexpr int kListId = 1;
static_assert(kWindowNoticeBase == WM_APP);

std::atomic<HWND> gWindow{nullptr};
std::atomic<DWORD> gLoopThread{0};
HWND gList = nullptr;   // loop thread only
bool gDesktop = false;  // the shown main window is open (loop thread writes)
std::atomic<bool> gDesktopOpen{false};

HINSTANCE Instance() {
  return GetModuleHandleA(nullptr);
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
      QueueFromWindow(Message{kMsgClose, 0, 0});
      return 0;
    case WM_DESTROY:
      // The queue's shutdown message runs the shutdown; the window goes at its end.
      return 0;
    case WM_COMMAND: {
      UINT id = LOWORD(wParam);
      if (id >= kMenuConfiguration && id <= kMenuAbout)
        QueueFromWindow(Message{kMsgCommand, id, 0});
      return 0;
    }
    case WM_TIMER:
      MarkTimerDue(wParam);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The session ends: the server stops as at the system's request to end.
      if (wParam != 0) QueueSessionEnd();
      return 0;
    default:
      break;
  }
  if (message == kListenNotice) {
    if (WSAGETSELECTEVENT(lParam) == FD_ACCEPT) NoteListenNotice();
    return 0;
  }
  if (message == kTrayNotice) {
    OnTrayNotice(intptr_t(window), wParam, lParam);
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
  wc.hIcon = HICON(LoadOwnIcon(MAKEINTRESOURCEA(kMainIconId), GetSystemMetrics(SM_CXICON)));
  wc.hIconSm = HICON(LoadOwnIcon(kTrayIconName, GetSystemMetrics(SM_CXSMICON)));
  wc.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  wc.hbrBackground = HBRUSH(GetStockObject(WHITE_BRUSH));
  wc.lpszMenuName = kMenuName;
  wc.lpszClassName = kClassName;
  return RegisterClassExA(&wc) != 0;
}

// Points the loop at `window`, which replaces the old one.
void AttachWindow(HWND window) {
  gWindow.store(window);
  AttachLoopWindow(intptr_t(window));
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

}  // namespace

intptr_t LoopWindow() {
  return intptr_t(gWindow.load());
}

void EnsureLoopWindow() {
  if (gWindow.load() != nullptr) return;
  gLoopThread.store(GetCurrentThreadId());
  HWND window = CreateMainWindow(false);
  if (window != nullptr) AttachWindow(window);
}

void WakeLoop() {
  HWND window = gWindow.load();
  if (window != nullptr) {
    PostMessageA(window, kWakeNotice, 0, 0);
    return;
  }
  DWORD thread = gLoopThread.load();
  if (thread != 0) PostThreadMessageA(thread, kWakeNotice, 0, 0);
}

intptr_t LoadOwnIcon(const char* name, int size) {
  HANDLE icon = LoadImageA(Instance(), name, IMAGE_ICON, size, size, LR_DEFAULTCOLOR);
  if (icon == nullptr)
    return intptr_t(LoadIconA(nullptr, MAKEINTRESOURCEA(32512)));  // IDI_APPLICATION
  return intptr_t(icon);
}

void RestoreMainWindow(intptr_t window) {
  ShowWindow(HWND(window), SW_RESTORE);
  SetForegroundWindow(HWND(window));
}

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
  ShowTrayIcon(intptr_t(window));
  return 0;
}

bool MainWindowIsOpen() {
  return gDesktopOpen.load();
}

void CloseMainWindow() {
  if (!gDesktop) return;
  HideTrayIcon();
  gDesktopOpen.store(false);
  gDesktop = false;
  HWND window = gWindow.exchange(nullptr);
  gList = nullptr;
  if (window != nullptr) DestroyWindow(window);
}

}  // namespace plat
