// olbwin: drives the server's window from outside, for tests under Windows or Wine. Finds
// the window of class "OLBREK" (the shown one, else the headless message-only one), sends it
// menu commands and the close box, reads its title, list and visibility, and answers a
// message box by its caption. Exit status 0 when done, 1 when the window or box was not
// found in time, 2 for a wrong command line.
//   olbwin wait [MS]                 waits for the window; prints "shown" or "headless"
//   olbwin command ID                posts the menu command ID (1001 to 1004)
//   olbwin close                     posts the close box's message
//   olbwin minimize                  minimizes the window (it hides itself)
//   olbwin visible                   prints 1 when the window is visible, else 0
//   olbwin title                     prints the window's title
//   olbwin list                      prints the lines of the window's list, top first
//   olbwin answer CAPTION BUTTON [MS]  waits for a box with that caption, prints its text,
//                                      and presses BUTTON: ok, cancel, yes or no
//   olbwin gone [MS]                 waits until no window of the class is left
//   olbwin short PATH                prints the path's short (8.3) form
//   olbwin tray open                 double-clicks the tray icon (the window comes back)
//   olbwin tray N                    right-clicks the tray icon and picks the menu's Nth item
//                                    (separators not counted)
// Copied into a CGI folder under another name, it is a script that answers with what it was
// given: the CGI variables, its arguments in brackets, and its standard input's bytes.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kClassName = "OLBREK";
constexpr const char* kBoxClass = "#32770";
constexpr int kBoxTextId = 0xFFFF;
constexpr int kListId = 1;
constexpr DWORD kDefaultWaitMs = 10000;
constexpr DWORD kPollMs = 50;
constexpr int kTextRoom = 4096;
constexpr int kUsage = 2;
// The server's tray icon: its id and the message it sends its window for the mouse.
constexpr UINT kTrayIconId = 1006;
constexpr UINT kTrayNotice = WM_APP + 3;
constexpr const char* kMenuClass = "#32768";

HWND FindServer(bool* shown) {
  HWND window = FindWindowA(kClassName, nullptr);
  *shown = window != nullptr;
  if (window == nullptr) window = FindWindowExA(HWND_MESSAGE, nullptr, kClassName, nullptr);
  return window;
}

HWND WaitServer(DWORD waitMs, bool* shown) {
  DWORD start = GetTickCount();
  for (;;) {
    HWND window = FindServer(shown);
    if (window != nullptr || GetTickCount() - start >= waitMs) return window;
    Sleep(kPollMs);
  }
}

struct BoxSearch {
  const char* caption;
  HWND found;
};

BOOL CALLBACK FindBox(HWND window, LPARAM context) {
  BoxSearch* search = reinterpret_cast<BoxSearch*>(context);
  char name[64];
  char title[kTextRoom];
  if (GetClassNameA(window, name, sizeof name) == 0 || std::strcmp(name, kBoxClass) != 0)
    return TRUE;
  GetWindowTextA(window, title, sizeof title);
  if (std::strcmp(title, search->caption) != 0) return TRUE;
  search->found = window;
  return FALSE;
}

int ButtonId(const char* name) {
  if (std::strcmp(name, "ok") == 0) return IDOK;
  if (std::strcmp(name, "cancel") == 0) return IDCANCEL;
  if (std::strcmp(name, "yes") == 0) return IDYES;
  if (std::strcmp(name, "no") == 0) return IDNO;
  return 0;
}

DWORD WaitArgument(int argc, char** argv, int index) {
  return argc > index ? DWORD(std::strtoul(argv[index], nullptr, 10)) : kDefaultWaitMs;
}

int Answer(const char* caption, const char* button, DWORD waitMs) {
  int id = ButtonId(button);
  if (id == 0) return kUsage;
  DWORD start = GetTickCount();
  BoxSearch search = {caption, nullptr};
  while (EnumWindows(FindBox, LPARAM(&search)), search.found == nullptr) {
    if (GetTickCount() - start >= waitMs) return 1;
    Sleep(kPollMs);
  }
  char text[kTextRoom] = "";
  GetDlgItemTextA(search.found, kBoxTextId, text, sizeof text);
  std::printf("%s\n", text);
  std::fflush(stdout);
  PostMessageA(search.found, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               LPARAM(GetDlgItem(search.found, id)));
  return 0;
}

// The system copies a list's strings between the processes for its own list boxes.
void PrintList(HWND window) {
  HWND list = GetDlgItem(window, kListId);
  if (list == nullptr) return;
  LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    LRESULT length = SendMessageW(list, LB_GETTEXTLEN, WPARAM(i), 0);
    if (length == LB_ERR || length >= kTextRoom) continue;
    // Asked for in UTF-16, which every system copies between processes alike.
    static wchar_t wide[kTextRoom];
    static char line[kTextRoom * 3];
    LRESULT got = SendMessageW(list, LB_GETTEXT, WPARAM(i), LPARAM(wide));
    if (got == LB_ERR || got >= kTextRoom) continue;
    wide[got] = L'\0';
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, line, sizeof line, nullptr, nullptr) == 0)
      continue;
    std::printf("%s\n", line);
  }
}

// The tray: a double click opens the window; a right click opens the menu, whose Nth item is
// picked with the keyboard once the menu is up.
int Tray(HWND window, const char* what) {
  if (std::strcmp(what, "open") == 0) {
    PostMessageA(window, kTrayNotice, kTrayIconId, WM_LBUTTONDBLCLK);
    return 0;
  }
  int item = std::atoi(what);
  if (item <= 0) return kUsage;
  PostMessageA(window, kTrayNotice, kTrayIconId, WM_RBUTTONDOWN);
  HWND menu = nullptr;
  DWORD start = GetTickCount();
  while ((menu = FindWindowA(kMenuClass, nullptr)) == nullptr || !IsWindowVisible(menu)) {
    if (GetTickCount() - start >= kDefaultWaitMs) return 1;
    Sleep(kPollMs);
  }
  for (int i = 0; i < item; ++i) PostMessageA(menu, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageA(menu, WM_KEYDOWN, VK_RETURN, 0);
  return 0;
}

}  // namespace

// True when this program runs as a CGI script (its name is not olbwin).
bool RunsAsScript(const char* self) {
  std::string name(self);
  size_t cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  return _strnicmp(name.c_str(), "olbwin", 6) != 0;
}

// The script: "NAME=[value]" for each variable ("unset" when it is not set), "args=N [a] [b]",
// then "stdin=N" and the N bytes of standard input, all with no newline translation.
int AnswerAsScript(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  std::printf("Content-type: text/plain\r\n\r\n");
  for (const char* name : {"REQUEST_METHOD", "QUERY_STRING", "PATH_INFO", "SCRIPT_NAME",
                           "CONTENT_LENGTH", "CONTENT_TYPE", "SERVER_NAME", "HTTP_X_NONE"}) {
    const char* value = std::getenv(name);
    std::printf("%s=[%s]\n", name, value != nullptr ? value : "unset");
  }
  std::printf("args=%d", argc - 1);
  for (int i = 1; i < argc; ++i) std::printf(" [%s]", argv[i]);
  std::string body;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) body.append(chunk, n);
  std::printf("\nstdin=%zu\n", body.size());
  std::fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (RunsAsScript(argv[0])) return AnswerAsScript(argc, argv);
  if (argc < 2) return kUsage;
  std::string command = argv[1];
  bool shown = false;
  if (command == "answer") {
    if (argc < 4) return kUsage;
    return Answer(argv[2], argv[3], WaitArgument(argc, argv, 4));
  }
  if (command == "short" && argc > 2) {
    char shortPath[MAX_PATH];
    DWORD length = GetShortPathNameA(argv[2], shortPath, sizeof shortPath);
    if (length == 0 || length >= sizeof shortPath) return 1;
    std::printf("%s\n", shortPath);
    return 0;
  }
  if (command == "gone") {
    DWORD waitMs = WaitArgument(argc, argv, 2);
    DWORD start = GetTickCount();
    while (FindServer(&shown) != nullptr) {
      if (GetTickCount() - start >= waitMs) return 1;
      Sleep(kPollMs);
    }
    return 0;
  }
  HWND window =
      WaitServer(command == "wait" ? WaitArgument(argc, argv, 2) : kDefaultWaitMs, &shown);
  if (window == nullptr) return 1;
  if (command == "wait") {
    std::printf("%s\n", shown ? "shown" : "headless");
  } else if (command == "command" && argc > 2) {
    PostMessageA(window, WM_COMMAND, WPARAM(std::strtoul(argv[2], nullptr, 10)), 0);
  } else if (command == "close") {
    PostMessageA(window, WM_CLOSE, 0, 0);
  } else if (command == "minimize") {
    PostMessageA(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  } else if (command == "visible") {
    std::printf("%d\n", IsWindowVisible(window) ? 1 : 0);
  } else if (command == "title") {
    char title[kTextRoom] = "";
    GetWindowTextA(window, title, sizeof title);
    std::printf("%s\n", title);
  } else if (command == "list") {
    PrintList(window);
  } else if (command == "tray" && argc > 2) {
    return Tray(window, argv[2]);
  } else {
    return kUsage;
  }
  return 0;
}
