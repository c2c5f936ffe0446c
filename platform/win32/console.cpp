// The console on Windows: with the desktop open, activity lines go to the main window's
// list (newest on top) and message boxes are boxes; headless, lines go to standard output
// and boxes and reports to standard error (platform/win32/standard_output.cpp), as on other
// systems. Lines from any thread wait for the message loop's thread to fill the list.
#include "platform/console.h"

#include "platform/win32/windows_api.h"

#include <shellapi.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/console_outputs.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/win32/desktop_window.h"
#include "platform/win32/standard_output.h"

namespace plat {
namespace {

// Lines the window's list keeps; the oldest go first.
constexpr int kListLinesMax = 1000;
constexpr const char* kAboutDialog = "ABOUT";
// The manual as HTML beside the program (the setup program installs it there), opened in the
// user's browser.
constexpr const char* kHelpFile = "olbrek.html";
constexpr const char* kHelpMissing =
    "The manual olbrek.html is not beside the program. Re-install Olbrek to restore it.";
constexpr const char* kAboutFallback = "Olbrek 2.0\nWeb Server for Windows";

std::mutex gListMutex;
std::deque<std::string> gListLines;  // lines for the window's list, oldest first

// Hands the list's waiting lines to the window's list box: the newest on top.
void FillList() {
  HWND list = HWND(DesktopList());
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(gListMutex);
    lines.swap(gListLines);
  }
  // Nothing new is nothing to paint: a repaint asked for here would wake the loop at once.
  if (list == nullptr || lines.empty()) return;
  SendMessageA(list, WM_SETREDRAW, FALSE, 0);
  for (const std::string& line : lines)
    SendMessageA(list, LB_INSERTSTRING, 0, LPARAM(line.c_str()));
  LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
  while (count != LB_ERR && count > kListLinesMax) {
    SendMessageA(list, LB_DELETESTRING, WPARAM(count - 1), 0);
    --count;
  }
  SendMessageA(list, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(list, nullptr, TRUE);
}

// A box the user answers. Owned by the main window on the loop's thread; from another
// thread it stands alone (an owner on a thread that does not read its messages would hold
// the box up) and on top.
int ShowBox(const char* caption, const char* text, UINT style) {
  HWND owner = OnLoopThread() ? HWND(DesktopWindow()) : nullptr;
  if (owner == nullptr) style |= MB_TOPMOST | MB_SETFOREGROUND;
  return MessageBoxA(owner, text, caption, style);
}

INT_PTR CALLBACK AboutProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dialog, 0);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void OutputActivityLine(std::string_view line) {
  if (DesktopWindow() == 0) {
    std::string text(line);
    text += '\n';
    AddStandardOutput(text);
    return;
  }
  std::lock_guard<std::mutex> lock(gListMutex);
  if (int(gListLines.size()) >= kListLinesMax) gListLines.pop_front();
  gListLines.emplace_back(line);
}

bool ShowDesktopBox(const char* caption, const char* text) {
  if (DesktopWindow() == 0) return false;
  (void)ShowBox(caption, text, MB_OK | MB_ICONHAND);
  return true;
}

bool ConsoleFlush() {
  if (OnLoopThread()) FillList();
  FlushStandardOutput();
  return false;
}

bool ConsoleIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool AskYesNo(const char* caption, const char* text) {
  if (DesktopWindow() == 0) return true;
  return ShowBox(caption, text, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void ShowAboutBox() {
  HWND owner = HWND(DesktopWindow());
  if (owner == nullptr) return;
  INT_PTR rc = DialogBoxParamA(HINSTANCE(DesktopInstance()), kAboutDialog, owner, AboutProc, 0);
  if (rc == -1) MessageBoxA(owner, kAboutFallback, "About Olbrek 2.0", MB_OK);
}

void ShowHelpFile() {
  HWND owner = HWND(DesktopWindow());
  if (owner == nullptr) return;
  char folder[MAX_PATH];
  std::string manual;
  if (GetExecutableDir(folder, sizeof folder) == 0) {
    manual = folder;
    if (!manual.empty() && !IsPathSeparator(manual.back())) manual += '\\';
    manual += kHelpFile;
  }
  if (manual.empty() || GetFileAttributesA(manual.c_str()) == INVALID_FILE_ATTRIBUTES) {
    (void)ShowBox("Olbrek Server", kHelpMissing, MB_OK | MB_ICONINFORMATION);
    return;
  }
  // A system without a program for HTML pages says so itself.
  (void)ShellExecuteA(owner, "open", manual.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace plat
