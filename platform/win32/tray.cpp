// The tray icon on Windows: its tooltip, and its menu placed away from the task bar.
// clang-format off
#include "platform/win32/windows_api.h"
#include <shellapi.h>
// clang-format on

#include <cstring>
#include <mutex>

#include "platform/desktop.h"
#include "platform/win32/loop_window.h"

namespace plat {
namespace {

constexpr UINT kTrayIconId = 1006;
// The tray menu's items.
enum TrayItem : UINT {
  kTrayConsole = 1,
  kTrayConfiguration = 2,
  kTrayHelp = 3,
  kTrayAbout = 4,
  kTrayShutdown = 5,
};

std::mutex gTrayMutex;
NOTIFYICONDATAA gTray;  // under gTrayMutex
bool gTrayAdded = false;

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

}  // namespace

void OnTrayNotice(intptr_t window, uintptr_t wParam, intptr_t lParam) {
  if (wParam != kTrayIconId) return;
  LPARAM mouse = lParam;
  if (mouse == WM_LBUTTONDBLCLK) {
    RestoreMainWindow(window);
    return;
  }
  if (mouse != WM_RBUTTONDOWN && mouse != WM_RBUTTONUP && mouse != WM_CONTEXTMENU) return;
  // One menu per click: the button's release after its press opens none.
  if (mouse == WM_RBUTTONUP) return;
  switch (TrackTrayMenu(HWND(window))) {
    case kTrayConsole:
      RestoreMainWindow(window);
      break;
    case kTrayConfiguration:
      QueueFromWindow(Message{kMsgCommand, kMenuConfiguration, 0});
      break;
    case kTrayHelp:
      QueueFromWindow(Message{kMsgCommand, kMenuHelp, 0});
      break;
    case kTrayAbout:
      QueueFromWindow(Message{kMsgCommand, kMenuAbout, 0});
      break;
    case kTrayShutdown:
      QueueFromWindow(Message{kMsgCommand, kMenuShutdown, 0});
      break;
    default:
      break;  // dismissed
  }
}

void ShowTrayIcon(intptr_t window) {
  std::lock_guard<std::mutex> lock(gTrayMutex);
  std::memset(&gTray, 0, sizeof gTray);
  gTray.cbSize = NOTIFYICONDATAA_V1_SIZE;  // the first form: every shell takes it
  gTray.hWnd = HWND(window);
  gTray.uID = kTrayIconId;
  gTray.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  gTray.uCallbackMessage = kTrayNotice;
  gTray.hIcon = HICON(LoadOwnIcon(kTrayIconName, GetSystemMetrics(SM_CXSMICON)));
  std::strncpy(gTray.szTip, "Olbrek: 0 Processes Active", sizeof gTray.szTip - 1);
  // A shell that refuses the icon leaves the server running without it.
  gTrayAdded = Shell_NotifyIconA(NIM_ADD, &gTray) != 0;
}

void HideTrayIcon() {
  std::lock_guard<std::mutex> lock(gTrayMutex);
  if (gTrayAdded) Shell_NotifyIconA(NIM_DELETE, &gTray);
  gTrayAdded = false;
}

void SetTrayTipText(const char* text) {
  std::lock_guard<std::mutex> lock(gTrayMutex);
  if (!gTrayAdded) return;
  std::strncpy(gTray.szTip, text == nullptr ? "" : text, sizeof gTray.szTip - 1);
  gTray.szTip[sizeof gTray.szTip - 1] = '\0';
  Shell_NotifyIconA(NIM_MODIFY, &gTray);
}

}  // namespace plat
