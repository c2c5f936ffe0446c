// The terminal console's screen: keys to commands and the frame as a grid of text.
#include "console/console_screen.h"

#include <algorithm>

namespace olb {

using plat::TermInput;
using plat::TermKey;
using plat::TermStyle;

// The order here is the order on screen, and RenderMenu draws one row for each entry. MenuKey
// steps through the same indexes, skipping the separators, and HandleKey opens the menu at index
// 0, so the first entry has to stay a real item. A new item also needs a case in MenuKey's switch,
// or Enter on it does nothing.
const MenuEntry kMenuEntries[] = {
    {MenuItem::kControlConsole, "Control Console"},
    {MenuItem::kConfiguration, "Configuration"},
    {MenuItem::kSeparator, ""},
    {MenuItem::kHelp, "Help"},
    {MenuItem::kAbout, "About"},
    {MenuItem::kSeparator, ""},
    {MenuItem::kShutdown, "Shutdown"},
};
const size_t kMenuEntryCount = sizeof kMenuEntries / sizeof kMenuEntries[0];

// Render puts each entry on one row and cuts it at the right edge without wrapping. Entries past
// the list's height are not shown, and help has no scrolling, so on a short terminal the end of
// this text stays hidden.
const char* const kHelpLines[] = {
    "Olbrek serves the sites of its configuration file (olbrek.reg) from the",
    "current directory; ERROR.TXT and the logs tell what happened.",
    "",
    "Keys of the console:",
    "  F1, h      this help (the manual olbrek(1) when it is installed)",
    "  c          Configuration: edit the configuration, then reload it",
    "  a          About",
    "  s, Ctrl-C  Shutdown (asks first)",
    "  m          the menu (arrows choose, Enter opens, Esc closes)",
    "  Up, Down, PgUp, PgDn  scroll the list of requests",
    "",
    "Signals: TERM stops the server, HUP reloads the configuration.",
    "",
    "Esc, q or Enter closes this help.",
};
const size_t kHelpLineCount = sizeof kHelpLines / sizeof kHelpLines[0];

namespace {

// These letters are matched in HandleKey, so a changed key has to be changed in both places and in
// kHelpLines.
constexpr const char* kKeyHints = "F1/h Help  c Config  a About  s Shutdown  m Menu";
constexpr const char* kStatusSeparator = " | ";
constexpr const char* kAboutText =
    "Olbrek 2.0\n"
    "Web Server for the desktop and the terminal\n"
    "\n"
    "Free to use, copy and change.\n"
    "Report problems with the server's ERROR.TXT.";
// Rows of the frame that are not the list: the title and the status line.
constexpr int kFrameRows = 2;
// Columns around a box's text: the border and one blank on each side.
constexpr int kBoxPadding = 4;
// Blank columns between two buttons. DrawBox uses it both for measuring the row of buttons and for
// placing them, which keeps the row centred.
constexpr int kButtonGap = 2;
// Rows of a box besides its text: the borders, a blank above and below the text, the buttons.
constexpr int kBoxChromeRows = 5;
// The screen's rows a box leaves alone: a blank row above and below it at the least.
constexpr int kBoxMarginRows = 1;
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;

// A printable rendering of one byte: the terminal must never receive control bytes from a
// line that a client chose.
char Printable(char c) {
  // Plain char may be signed, so a byte such as 0xE9 could compare as negative; the cast makes it
  // 233, which is then caught by the upper bound. Each byte of a multibyte character becomes its
  // own '?', so one byte stays one column.
  unsigned char u = static_cast<unsigned char>(c);
  return (u < kFirstPrintable || u >= kDelete) ? '?' : c;
}

// Keeps empty lines, because they are the blank rows of a box's text. An empty text gives one
// empty line and a trailing '\n' gives an empty last line, so the result has at least one element.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Cuts lines longer than `width` at a blank where there is one, else at the width.
std::vector<std::string> Wrap(const std::vector<std::string>& lines, size_t width) {
  // Expects a width of at least 1; with 0 the loop would cut nothing off and not end. DrawBox
  // ensures this by its lower bound on the room.
  std::vector<std::string> out;
  for (std::string line : lines) {
    while (line.size() > width) {
      // The search may hit the blank at index `width` itself, since the piece before it is then
      // exactly `width` long. With width 34 the shutdown question has a blank at index 34, so it
      // splits into "Are you sure you want to shut down" and "Olbrek Server?".
      size_t cut = line.rfind(' ', width);
      // A blank at index 0 would give an empty piece, so such a line is cut at the full width
      // instead.
      if (cut == std::string::npos || cut == 0) cut = width;
      out.push_back(line.substr(0, cut));
      // The blank at the cut is swallowed so that the next row does not start with it; a cut
      // inside a word drops nothing.
      line.erase(0, line[cut] == ' ' ? cut + 1 : cut);
    }
    out.push_back(line);
  }
  return out;
}

// The position in this list is the button's number: BoxKey compares it with `chosen` and DrawBox
// with `selected`. The shutdown box must keep Yes at 0, since that number is what confirms.
std::vector<std::string> ButtonsOf(const ConsoleBox& box) {
  switch (box.kind) {
    case ConsoleBox::Kind::kConfirmShutdown:
      return {"[ Yes ]", "[ No ]"};
    case ConsoleBox::Kind::kAbout:
      return {"[ OK ]", "[ Cancel ]"};
    case ConsoleBox::Kind::kMessage:
      break;
  }
  return {"[ OK ]"};
}

bool IsChar(TermInput input, char lower) {
  return input.key == TermKey::kChar && (input.ch == lower || input.ch == lower - 'a' + 'A');
}

// Sizes the box to its widest part, limits it to the screen and centres it. The shutdown question
// has 49 characters, so on 80 by 24 the width is 53, the height 6, the top row 9 and the left
// column 13. Its buttons take 15 columns and start at column 32.
void DrawBox(const ConsoleBox& box, int rows, int columns, TextGrid* grid) {
  std::vector<std::string> buttons = ButtonsOf(box);
  size_t buttonsWidth = 0;
  for (const std::string& b : buttons) buttonsWidth += b.size() + kButtonGap;
  buttonsWidth -= kButtonGap;
  size_t room = size_t(std::max(columns - 2 - kBoxPadding, 1));
  std::vector<std::string> lines = Wrap(SplitLines(box.text), room);
  size_t inner = std::max(buttonsWidth, box.caption.size() + 2);
  for (const std::string& line : lines) inner = std::max(inner, line.size());
  inner = std::min(inner, room);
  int width = int(inner) + kBoxPadding;
  // Border, blank, the text, blank, the buttons, border; the text is cut to the screen.
  int textRows = std::min(int(lines.size()), std::max(rows - kBoxChromeRows - kBoxMarginRows, 1));
  int height = textRows + kBoxChromeRows;
  int top = std::max((rows - height) / 2, 0);
  int left = std::max((columns - width) / 2, 0);
  std::string blank(size_t(width - 2), ' ');
  std::string rule(size_t(width - 2), '-');
  std::string caption = " " + box.caption + " ";
  grid->Put(top, left, "+" + rule + "+", TermStyle::kBold);
  // Written over the border already drawn, so the caption interrupts the rule. The limit of width
  // - 4 keeps the corner and one dash on each side.
  grid->Put(top, left + 2, caption.substr(0, size_t(std::max(width - 4, 0))), TermStyle::kBold);
  for (int r = 1; r < height - 1; ++r) {
    grid->Put(top + r, left, "|", TermStyle::kBold);
    // Blanks the inside first, because the list, help or menu has already been drawn underneath
    // and would show between the words.
    grid->Put(top + r, left + 1, blank, TermStyle::kNormal);
    grid->Put(top + r, left + width - 1, "|", TermStyle::kBold);
  }
  grid->Put(top + height - 1, left, "+" + rule + "+", TermStyle::kBold);
  for (int i = 0; i < textRows; ++i)
    grid->Put(top + 2 + i, left + 2, lines[size_t(i)].substr(0, inner), TermStyle::kNormal);
  int column = left + (width - int(buttonsWidth)) / 2;
  for (size_t i = 0; i < buttons.size(); ++i) {
    grid->Put(top + height - 2, column, buttons[i],
              int(i) == box.selected ? TermStyle::kReverse : TermStyle::kNormal);
    column += int(buttons[i].size()) + kButtonGap;
  }
}

}  // namespace

void TextGrid::Reset(int rowCount, int columnCount) {
  rows = std::max(rowCount, 0);
  columns = std::max(columnCount, 0);
  text.assign(size_t(rows), std::string(size_t(columns), ' '));
  style.assign(size_t(rows), std::vector<TermStyle>(size_t(columns), TermStyle::kNormal));
}

// Later calls overwrite earlier ones, which is how boxes and the menu cover the list. Cells left
// of column 0 are skipped one by one, so a text that starts off screen still shows its visible
// part.
void TextGrid::Put(int row, int column, const std::string& s, TermStyle cellStyle) {
  if (row < 0 || row >= rows) return;
  for (size_t i = 0; i < s.size(); ++i) {
    int c = column + int(i);
    if (c < 0) continue;
    if (c >= columns) break;
    text[size_t(row)][size_t(c)] = Printable(s[i]);
    style[size_t(row)][size_t(c)] = cellStyle;
  }
}

std::string TextGrid::Row(int row) const {
  if (row < 0 || row >= rows) return "";
  std::string line = text[size_t(row)];
  // On a row of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row is
  // erased and the result is empty.
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

// The box joins the end of the queue and shows once the boxes before it are closed. It is not held
// to kMaxWaitingBoxes, so a full queue of messages cannot keep the question out.
void ConsoleScreen::OpenConfirmShutdown() {
  for (const ConsoleBox& box : boxes_)
    if (box.kind == ConsoleBox::Kind::kConfirmShutdown) return;
  ConsoleBox box;
  box.kind = ConsoleBox::Kind::kConfirmShutdown;
  box.caption = kBoxCaption;
  box.text = kConfirmShutdownText;
  boxes_.push_back(box);
}

void ConsoleScreen::OpenAbout() {
  ConsoleBox box;
  box.kind = ConsoleBox::Kind::kAbout;
  box.caption = kAboutCaption;
  box.text = kAboutText;
  boxes_.push_back(box);
}

void ConsoleScreen::AddMessageBox(const std::string& caption, const std::string& text) {
  // The count includes the box being shown and those opened by the menu commands.
  if (boxes_.size() >= kMaxWaitingBoxes) return;
  ConsoleBox box;
  box.caption = caption;
  box.text = text;
  boxes_.push_back(box);
}

void ConsoleScreen::ScrollBy(int lines) {
  // Uses the sizes stored by the last Render, as keys arrive without them. With 75 lines and 22
  // rows the furthest offset is 53, which puts the oldest line on the bottom row; a list that fits
  // gives 0.
  int last = std::max(lastLineCount_ - lastListRows_, 0);
  scroll_ = std::clamp(scroll_ + lines, 0, last);
}

// Needs an open box, which HandleKey checks. Enter takes the highlighted button, the letters and
// Esc pick one directly, and other keys leave the box open.
ConsoleCommand ConsoleScreen::BoxKey(TermInput input) {
  ConsoleBox& box = boxes_.front();
  int buttons = int(ButtonsOf(box).size());
  int chosen = -1;
  if (input.key == TermKey::kLeft || input.key == TermKey::kRight || input.key == TermKey::kTab) {
    // Left, Right and Tab all step forward; with two buttons that is the same as moving either
    // way, and with one the selection stays at 0.
    box.selected = (box.selected + 1) % buttons;
    return ConsoleCommand::kNone;
  }
  if (input.key == TermKey::kEnter) chosen = box.selected;
  switch (box.kind) {
    case ConsoleBox::Kind::kConfirmShutdown:
      if (IsChar(input, 'y')) chosen = 0;
      if (IsChar(input, 'n') || input.key == TermKey::kEscape) chosen = 1;
      break;
    case ConsoleBox::Kind::kAbout:
      if (IsChar(input, 'o')) chosen = 0;
      if (IsChar(input, 'c') || input.key == TermKey::kEscape) chosen = 1;
      break;
    case ConsoleBox::Kind::kMessage:
      if (IsChar(input, 'o') || IsChar(input, ' ') || input.key == TermKey::kEscape) chosen = 0;
      break;
  }
  if (chosen < 0) return ConsoleCommand::kNone;
  // Worked out before the erase, because `box` refers to the element that is about to be removed.
  bool confirmed = box.kind == ConsoleBox::Kind::kConfirmShutdown && chosen == 0;
  boxes_.erase(boxes_.begin());
  return confirmed ? ConsoleCommand::kShutdownConfirmed : ConsoleCommand::kNone;
}

ConsoleCommand ConsoleScreen::MenuKey(TermInput input) {
  auto step = [&](int direction) {
    size_t i = menuSelected_;
    do {
      // Adding the count first lets a step of -1 work in unsigned arithmetic: from 0 it gives (0 +
      // 7 - 1) % 7 = 6, Shutdown. Going down from 1 lands on the separator at 2, so the loop goes
      // on to 3, Help.
      i = (i + kMenuEntryCount + size_t(direction)) % kMenuEntryCount;
    } while (kMenuEntries[i].item == MenuItem::kSeparator);
    menuSelected_ = i;
  };
  switch (input.key) {
    case TermKey::kUp:
      step(-1);
      return ConsoleCommand::kNone;
    case TermKey::kDown:
    case TermKey::kTab:
      step(1);
      return ConsoleCommand::kNone;
    case TermKey::kEscape:
      menuOpen_ = false;
      return ConsoleCommand::kNone;
    case TermKey::kEnter:
      break;
    default:
      if (IsChar(input, 'm')) menuOpen_ = false;
      return ConsoleCommand::kNone;
  }
  menuOpen_ = false;
  switch (kMenuEntries[menuSelected_].item) {
    case MenuItem::kControlConsole:
      scroll_ = 0;  // the console is shown already: back to the newest line
      return ConsoleCommand::kNone;
    case MenuItem::kConfiguration:
      return ConsoleCommand::kConfiguration;
    case MenuItem::kHelp:
      return ConsoleCommand::kHelp;
    case MenuItem::kAbout:
      return ConsoleCommand::kAbout;
    case MenuItem::kShutdown:
      return ConsoleCommand::kShutdown;
    case MenuItem::kSeparator:
      break;
  }
  return ConsoleCommand::kNone;
}

ConsoleCommand ConsoleScreen::HandleKey(TermInput input) {
  // The break key asks before anything else; a confirmation already open is not doubled.
  if (input.key == TermKey::kInterrupt) {
    menuOpen_ = false;
    helpOpen_ = false;
    return ConsoleCommand::kShutdown;
  }
  // The order of these checks matches the drawing order: the box lies on top and takes the key
  // first, then help, then the menu. The list's keys work only when none of them is open.
  if (!boxes_.empty()) return BoxKey(input);
  if (helpOpen_) {
    if (input.key == TermKey::kEscape || input.key == TermKey::kEnter || IsChar(input, 'q'))
      helpOpen_ = false;
    return ConsoleCommand::kNone;
  }
  if (menuOpen_) return MenuKey(input);
  switch (input.key) {
    case TermKey::kF1:
      return ConsoleCommand::kHelp;
    case TermKey::kUp:
      ScrollBy(-1);
      return ConsoleCommand::kNone;
    case TermKey::kDown:
      ScrollBy(1);
      return ConsoleCommand::kNone;
    case TermKey::kPageUp:
      ScrollBy(-lastListRows_);
      return ConsoleCommand::kNone;
    case TermKey::kPageDown:
      ScrollBy(lastListRows_);
      return ConsoleCommand::kNone;
    default:
      break;
  }
  if (IsChar(input, 'h') || IsChar(input, '?')) return ConsoleCommand::kHelp;
  if (IsChar(input, 'c')) return ConsoleCommand::kConfiguration;
  if (IsChar(input, 'a')) return ConsoleCommand::kAbout;
  if (IsChar(input, 's')) return ConsoleCommand::kShutdown;
  if (IsChar(input, 'm')) {
    menuOpen_ = true;
    menuSelected_ = 0;
  }
  return ConsoleCommand::kNone;
}

void ConsoleScreen::RenderMenu(TextGrid* grid) const {
  size_t inner = 0;
  for (size_t i = 0; i < kMenuEntryCount; ++i)
    inner = std::max(inner, std::string(kMenuEntries[i].label).size());
  inner += 2;
  const int top = 1;
  const int left = 1;
  grid->Put(top, left, "+" + std::string(inner, '-') + "+", TermStyle::kBold);
  for (size_t i = 0; i < kMenuEntryCount; ++i) {
    int row = top + 1 + int(i);
    grid->Put(row, left, "|", TermStyle::kBold);
    grid->Put(row, left + int(inner) + 1, "|", TermStyle::kBold);
    if (kMenuEntries[i].item == MenuItem::kSeparator) {
      grid->Put(row, left + 1, std::string(inner, '-'), TermStyle::kNormal);
      continue;
    }
    std::string label = " " + std::string(kMenuEntries[i].label);
    label.resize(inner, ' ');
    grid->Put(row, left + 1, label, i == menuSelected_ ? TermStyle::kReverse : TermStyle::kNormal);
  }
  grid->Put(top + 1 + int(kMenuEntryCount), left, "+" + std::string(inner, '-') + "+",
            TermStyle::kBold);
}

// Paints from back to front: bars, note, list or help, then the menu and the front box over them.
// Though const, it stores the list's size for ScrollBy; a terminal that is too small returns
// earlier and leaves the stored sizes as they were.
void ConsoleScreen::Render(const ConsoleView& view, int rows, int columns, TextGrid* grid) const {
  grid->Reset(rows, columns);
  if (rows < kConsoleMinRows || columns < kConsoleMinColumns) {
    grid->Put(0, 0, kTooSmallText, TermStyle::kBold);
    return;
  }
  std::string title = " " + std::string(kConsoleTitle);
  grid->Put(0, 0, std::string(size_t(columns), ' '), TermStyle::kReverse);
  grid->Put(0, 0, title, TermStyle::kReverse);
  // The 2 stands for a blank between the texts and one at the right edge. The title takes 11
  // columns, so at 40 columns an address of up to 27 characters fits; a longer one is left out
  // whole.
  if (!view.serving.empty() && title.size() + view.serving.size() + 2 <= size_t(columns))
    grid->Put(0, columns - int(view.serving.size()) - 1, view.serving, TermStyle::kReverse);

  std::string status = view.tooltip + kStatusSeparator + kKeyHints;
  grid->Put(rows - 1, 0, std::string(size_t(columns), ' '), TermStyle::kReverse);
  grid->Put(rows - 1, 0, status, TermStyle::kReverse);

  int listTop = 1;
  int listRows = rows - kFrameRows;
  if (!view.note.empty()) {
    grid->Put(rows - 2, 0, view.note, TermStyle::kBold);
    --listRows;
  }
  int lineCount = view.lines == nullptr ? 0 : int(view.lines->size());
  lastListRows_ = listRows;
  lastLineCount_ = lineCount;
  if (helpOpen_) {
    for (size_t i = 0; i < kHelpLineCount && int(i) < listRows; ++i)
      grid->Put(listTop + int(i), 1, kHelpLines[i], TermStyle::kNormal);
  } else {
    // The offset is limited again here because the list may have become shorter, or the window
    // taller, since the last scroll. scroll_ itself is corrected by the next ScrollBy.
    int first = std::min(scroll_, std::max(lineCount - listRows, 0));
    for (int r = 0; r < listRows && first + r < lineCount; ++r)
      grid->Put(listTop + r, 0, (*view.lines)[size_t(first + r)], TermStyle::kNormal);
  }
  if (menuOpen_) RenderMenu(grid);
  if (!boxes_.empty()) DrawBox(boxes_.front(), rows, columns, grid);
}

}  // namespace olb
