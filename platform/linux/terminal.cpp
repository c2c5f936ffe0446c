// The full-screen terminal on Linux, drawn with curses. The terminal's settings are saved
// before curses changes them, so a crash signal can put them back with async-signal-safe
// calls alone before the program ends.
#include "platform/terminal.h"

#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace plat {
namespace {

// Escape waits this long for the rest of a key's sequence before it counts as Esc alone.
constexpr int kEscapeDelayMs = 25;
// The terminal's own strings that leave the full screen and show the cursor, kept for the
// crash handler (which may not call curses).
constexpr size_t kRestoreRoom = 128;
constexpr int kCtrlC = 3;
constexpr int kEscapeByte = 27;
constexpr int kFirstPrintable = 0x20;
constexpr int kLastPrintable = 0x7e;

SCREEN* gScreen = nullptr;
bool gSuspended = false;
struct termios gSaved;
bool gHaveSaved = false;
char gRestore[kRestoreRoom];
size_t gRestoreLength = 0;
bool gAtExitInstalled = false;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gPreviousCrash[sizeof kCrashSignals / sizeof kCrashSignals[0]];

void AppendRestore(const char* capability) {
  char* text = tigetstr(const_cast<char*>(capability));
  if (text == nullptr || text == reinterpret_cast<char*>(-1)) return;
  size_t length = std::strlen(text);
  if (gRestoreLength + length >= kRestoreRoom) return;
  std::memcpy(gRestore + gRestoreLength, text, length);
  gRestoreLength += length;
}

void OnCrash(int signo) {
  if (gHaveSaved) (void)::tcsetattr(0, TCSANOW, &gSaved);
  if (gRestoreLength > 0) (void)!::write(1, gRestore, gRestoreLength);
  // The default action (a core, the end) follows once the handler returns and the fault
  // repeats, or at once for a raised signal.
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void InstallCrashRestore() {
  struct sigaction sa = {};
  sa.sa_handler = OnCrash;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
    sigaction(kCrashSignals[i], &sa, &gPreviousCrash[i]);
}

void RemoveCrashRestore() {
  for (size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i)
    sigaction(kCrashSignals[i], &gPreviousCrash[i], nullptr);
}

attr_t AttributeOf(TermStyle style) {
  switch (style) {
    case TermStyle::kBold:
      return A_BOLD;
    case TermStyle::kReverse:
      return A_REVERSE;
    case TermStyle::kNormal:
      break;
  }
  return A_NORMAL;
}

// The terminal hung up or its descriptor failed.
bool InputGone() {
  struct pollfd p = {0, POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  return ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

bool TerminalUsable(const char** why) {
  const char* reason = nullptr;
  const char* type = std::getenv("TERM");
  if (::isatty(0) != 1 || ::isatty(1) != 1) {
    reason = "standard input or output is not a terminal";
  } else if (type == nullptr || type[0] == '\0') {
    reason = "TERM is not set";
  } else if (std::strcmp(type, "dumb") == 0) {
    reason = "TERM=dumb cannot draw a full screen";
  } else {
    int error = 0;
    if (setupterm(nullptr, 1, &error) != OK) {
      reason = "the terminal type in TERM is not known";
    } else {
      bool canMove = tigetstr(const_cast<char*>("cup")) != nullptr &&
                     tigetstr(const_cast<char*>("cup")) != reinterpret_cast<char*>(-1);
      del_curterm(cur_term);
      if (!canMove) reason = "the terminal in TERM cannot move its cursor";
    }
  }
  if (why != nullptr) *why = reason;
  return reason == nullptr;
}

int OpenTerminal() {
  if (gScreen != nullptr) return 0;
  gHaveSaved = ::tcgetattr(0, &gSaved) == 0;
  gScreen = newterm(nullptr, stdout, stdin);
  if (gScreen == nullptr) return -1;
  set_term(gScreen);
  gRestoreLength = 0;
  AppendRestore("rmcup");
  AppendRestore("cnorm");
  AppendRestore("sgr0");
  // The break key arrives as a key, so the console can ask before it stops the server.
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  set_escdelay(kEscapeDelayMs);
  (void)curs_set(0);
  InstallCrashRestore();
  if (!gAtExitInstalled) {
    gAtExitInstalled = true;
    std::atexit(CloseTerminal);
  }
  gSuspended = false;
  return 0;
}

void CloseTerminal() {
  if (gScreen == nullptr) return;
  if (!gSuspended) endwin();
  delscreen(gScreen);
  gScreen = nullptr;
  gSuspended = false;
  if (gHaveSaved) (void)::tcsetattr(0, TCSANOW, &gSaved);
  RemoveCrashRestore();
}

bool TerminalIsOpen() {
  return gScreen != nullptr;
}

void TerminalSize(int* rowCount, int* columnCount) {
  *rowCount = 0;
  *columnCount = 0;
  if (gScreen == nullptr) return;
  getmaxyx(stdscr, *rowCount, *columnCount);
}

void TerminalClearFrame() {
  if (gScreen != nullptr) werase(stdscr);
}

void TerminalPut(int row, int column, const char* text, size_t length, TermStyle style) {
  if (gScreen == nullptr || row < 0 || column < 0) return;
  int height = 0;
  int width = 0;
  getmaxyx(stdscr, height, width);
  if (row >= height || column >= width) return;
  size_t room = size_t(width - column);
  if (length > room) length = room;
  attr_t attribute = AttributeOf(style);
  wattrset(stdscr, attribute);
  // The last cell of the screen is written with insertion, so the terminal does not scroll.
  if (row == height - 1 && column + int(length) == width && length > 0) {
    (void)mvwaddnstr(stdscr, row, column, text, int(length) - 1);
    (void)mvwinsch(stdscr, row, width - 1,
                   chtype(static_cast<unsigned char>(text[length - 1])) | attribute);
  } else {
    (void)mvwaddnstr(stdscr, row, column, text, int(length));
  }
  wattrset(stdscr, A_NORMAL);
}

void TerminalShowFrame() {
  if (gScreen != nullptr && !gSuspended) wrefresh(stdscr);
}

TermInput ReadTerminalKey() {
  TermInput input;
  if (gScreen == nullptr || gSuspended) return input;
  if (InputGone()) {
    input.key = TermKey::kHangUp;
    return input;
  }
  int key = wgetch(stdscr);
  if (key == ERR) return input;
  switch (key) {
    case KEY_F(1):
      input.key = TermKey::kF1;
      break;
    case kEscapeByte:
      input.key = TermKey::kEscape;
      break;
    case '\r':
    case '\n':
    case KEY_ENTER:
      input.key = TermKey::kEnter;
      break;
    case '\t':
      input.key = TermKey::kTab;
      break;
    case KEY_UP:
      input.key = TermKey::kUp;
      break;
    case KEY_DOWN:
      input.key = TermKey::kDown;
      break;
    case KEY_LEFT:
      input.key = TermKey::kLeft;
      break;
    case KEY_RIGHT:
      input.key = TermKey::kRight;
      break;
    case KEY_PPAGE:
      input.key = TermKey::kPageUp;
      break;
    case KEY_NPAGE:
      input.key = TermKey::kPageDown;
      break;
    case KEY_RESIZE:
      input.key = TermKey::kResize;
      break;
    case kCtrlC:
      input.key = TermKey::kInterrupt;
      break;
    default:
      if (key >= kFirstPrintable && key <= kLastPrintable) {
        input.key = TermKey::kChar;
        input.ch = char(key);
      } else {
        input.key = TermKey::kOther;
      }
      break;
  }
  return input;
}

void SuspendTerminal() {
  if (gScreen == nullptr || gSuspended) return;
  def_prog_mode();
  endwin();
  gSuspended = true;
}

void ResumeTerminal() {
  if (gScreen == nullptr || !gSuspended) return;
  reset_prog_mode();
  gSuspended = false;
  // The other program drew over the screen: everything is drawn again.
  clearok(curscr, TRUE);
  wrefresh(stdscr);
}

}  // namespace plat
