// The full-screen terminal: text put at rows and columns, keys read without waiting, the
// screen handed to another program and taken back, and the terminal restored on every way
// out (a normal close, exit, a crash signal).
#pragma once

#include <cstddef>

namespace plat {

// The keys the console knows; every other key reads as kOther.
enum class TermKey {
  kNone,  // nothing waiting
  kChar,  // a printable character (TermInput::ch)
  kF1,
  kEscape,
  kEnter,
  kTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kPageUp,
  kPageDown,
  kInterrupt,  // the break key (Ctrl-C), read as a key while the screen is open
  kResize,     // the terminal changed size
  kHangUp,     // the terminal is gone: its reads fail or it hung up
  kOther,
};

struct TermInput {
  TermKey key = TermKey::kNone;
  char ch = 0;
};

enum class TermStyle { kNormal, kBold, kReverse };

// True when standard input and output are a terminal and its type (TERM) is set, is not
// "dumb" and is known, so a full screen can be drawn. When false, `why` (if given) gets a
// short reason.
bool TerminalUsable(const char** why);
// Takes the whole terminal: no echo, keys one at a time, the cursor hidden. 0, or -1 when
// the terminal cannot be set up.
[[nodiscard]] int OpenTerminal();
// Gives the terminal back as it was. Safe to call when it is not open, and more than once.
void CloseTerminal();
bool TerminalIsOpen();
// The size in rows and columns (0 when not open).
void TerminalSize(int* rows, int* columns);
// Starts a new frame: every cell blank.
void TerminalClearFrame();
// Puts `length` bytes of text at `row`, `column` of the frame; what lies outside is cut.
void TerminalPut(int row, int column, const char* text, size_t length, TermStyle style);
// Shows the frame, writing only the cells that changed since the last one.
void TerminalShowFrame();
// The next key without waiting (kNone when there is none).
TermInput ReadTerminalKey();
// Hands the terminal in its usual state to another program, and takes it back.
void SuspendTerminal();
void ResumeTerminal();

}  // namespace plat
