// The console on Windows: with the desktop open, activity lines go to the main window's
// list (newest on top) and message boxes are boxes; headless, lines go to standard output
// and boxes and reports to standard error, as on other systems. Lines from any thread wait
// in a bounded buffer that the message loop's thread writes out.
#include "platform/console.h"

#include "platform/win32/windows_api.h"

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/desktop.h"
#include "platform/win32/desktop_window.h"

namespace plat {
namespace {

// Bytes that may wait for an output before lines are dropped.
constexpr size_t kPendingLimit = 64 * 1024;
// Lines the window's list keeps; the oldest go first.
constexpr int kListLinesMax = 1000;
constexpr const char* kAboutDialog = "ABOUT";
constexpr const char* kHelpFile = "Olbrek.hlp";
constexpr const char* kAboutFallback = "Olbrek 2.0\nWeb Server for Windows";

struct Output {
  DWORD which;  // STD_OUTPUT_HANDLE or STD_ERROR_HANDLE
  std::string pending;
  unsigned long droppedSinceNote = 0;
  bool broken = false;
};

std::mutex gConsoleMutex;
Output gStdout{STD_OUTPUT_HANDLE, {}};
Output gStderr{STD_ERROR_HANDLE, {}};
std::deque<std::string> gListLines;  // lines for the window's list, oldest first
unsigned long gDroppedTotal = 0;
ConsoleDiversion gDiversion = {nullptr, nullptr};
ErrorReportSink gErrorSink = nullptr;
void* gErrorSinkContext = nullptr;

void Drop(Output& out) {
  ++out.droppedSinceNote;
  ++gDroppedTotal;
}

void Queue(Output& out, std::string_view line) {
  if (out.broken) {
    Drop(out);
    return;
  }
  std::string note;
  if (out.droppedSinceNote > 0) {
    note = "olbrek: " + std::to_string(out.droppedSinceNote) +
           " lines dropped: this output was not being read\n";
  }
  if (out.pending.size() + note.size() + line.size() > kPendingLimit) {
    Drop(out);
    return;
  }
  out.pending += note;
  out.droppedSinceNote = 0;
  out.pending += line;
}

// Writes what is pending. A console or file takes it at once; a pipe takes it as its
// reader reads.
void Flush(Output& out) {
  if (out.pending.empty()) return;
  HANDLE handle = GetStdHandle(out.which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    out.pending.clear();  // no such output: nothing to wait for
    return;
  }
  // Line ends as the system's text files have them.
  std::string text;
  text.reserve(out.pending.size() + out.pending.size() / 32);
  for (char c : out.pending) {
    if (c == '\n') text.push_back('\r');
    text.push_back(c);
  }
  out.pending.clear();
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data() + done, DWORD(text.size() - done), &written, nullptr) ||
        written == 0) {
      out.broken = true;
      return;
    }
    done += written;
  }
}

std::string ErrorLine(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    olb::AppendPrintable(line, text.substr(start, end - start));
    if (end < text.size()) line += '\n';
    start = end + 1;
  }
  line += '\n';
  return line;
}

// Hands the list's waiting lines to the window's list box: the newest on top.
void FillList() {
  HWND list = HWND(DesktopList());
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(gConsoleMutex);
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

void QueueLine(std::string_view line) {
  if (DesktopWindow() != 0) {
    if (int(gListLines.size()) >= kListLinesMax) gListLines.pop_front();
    gListLines.emplace_back(line);
    return;
  }
  std::string text(line);
  text += '\n';
  Queue(gStdout, text);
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

void ConsolePrintLine(const char* line) {
  std::string text;
  olb::AppendPrintable(text, line == nullptr ? "" : line);
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  if (gDiversion.box != nullptr) return;
  QueueLine(text);
}

void ConsolePrintLines(const char* block, size_t size) {
  std::string text;
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  if (gDiversion.box != nullptr) return;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && block[end] != '\0') ++end;
    text.clear();
    olb::AppendPrintable(text, std::string_view(block + start, end - start));
    QueueLine(text);
    start = end + 1;
  }
}

void ConsoleMessageBox(const char* caption, const char* text) {
  {
    std::lock_guard<std::mutex> lock(gConsoleMutex);
    if (gDiversion.box != nullptr) {
      gDiversion.box(caption == nullptr ? "" : caption, text == nullptr ? "" : text);
      return;
    }
  }
  if (DesktopWindow() != 0) {
    (void)ShowBox(caption == nullptr ? "" : caption, text == nullptr ? "" : text,
                  MB_OK | MB_ICONHAND);
    return;
  }
  std::string prefix = "[";
  prefix += caption == nullptr ? "" : caption;
  prefix += "] ";
  std::string line = ErrorLine(prefix, text == nullptr ? "" : text);
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  Queue(gStderr, line);
  Flush(gStderr);
}

void ConsoleSetErrorReportSink(ErrorReportSink sink, void* context) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  gErrorSink = sink;
  gErrorSinkContext = context;
}

void ConsoleReportError(const char* text) {
  {
    std::lock_guard<std::mutex> lock(gConsoleMutex);
    if (gErrorSink != nullptr) {
      gErrorSink(text == nullptr ? "" : text, gErrorSinkContext);
      return;
    }
    if (gDiversion.report != nullptr) {
      gDiversion.report(text == nullptr ? "" : text);
      return;
    }
  }
  std::string line = ErrorLine("olbrek: ", text == nullptr ? "" : text);
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  Queue(gStderr, line);
  Flush(gStderr);
}

bool ConsoleFlush() {
  if (OnLoopThread()) FillList();
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  Flush(gStdout);
  Flush(gStderr);
  return false;
}

unsigned long ConsoleDroppedLines() {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  return gDroppedTotal;
}

void DivertConsoleOutput(const ConsoleDiversion* to) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  gDiversion = to == nullptr ? ConsoleDiversion{nullptr, nullptr} : *to;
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
  // A missing help file, or a system without the help program, is reported by the system.
  WinHelpA(owner, kHelpFile, HELP_FINDER, 0);
}

}  // namespace plat
