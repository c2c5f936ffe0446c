// The terminal console's screen as a model: what is open (the menu, a box, help), what a
// key does to it, and the frame it draws into a grid of text. Nothing here touches the
// terminal, so the layout and the keys are tested without one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/terminal.h"

namespace olb {

// Below this size the console shows only kTooSmallText.
constexpr int kConsoleMinColumns = 40;
constexpr int kConsoleMinRows = 10;
constexpr const char* kTooSmallText = "Terminal too small";
constexpr const char* kConsoleTitle = "Olbrek 2.0";
constexpr const char* kBoxCaption = "Olbrek Server";
constexpr const char* kConfirmShutdownText = "Are you sure you want to shut down Olbrek Server?";
constexpr const char* kAboutCaption = "About Olbrek 2.0";
// Boxes waiting behind the one shown; more are dropped (a storm of errors must not grow
// without bound).
constexpr size_t kMaxWaitingBoxes = 16;

// What a key asks of the server. The menu commands go through the main window's dispatch;
// kShutdownConfirmed is the confirmation's Yes.
enum class ConsoleCommand {
  kNone,
  kConfiguration,
  kShutdown,
  kHelp,
  kAbout,
  kShutdownConfirmed,
  kTerminalGone,  // the terminal hung up: shut down without asking
};

// One cell style per character of the grid.
struct TextGrid {
  int rows = 0;
  int columns = 0;
  std::vector<std::string> text;                    // rows strings of `columns` characters
  std::vector<std::vector<plat::TermStyle>> style;  // the same shape
  void Reset(int rowCount, int columnCount);
  // Puts text at a row and column; what falls outside is cut.
  void Put(int row, int column, const std::string& s, plat::TermStyle cellStyle);
  // The row without its trailing blanks (tests compare these).
  std::string Row(int row) const;
};

// The tray menu's items; kSeparator draws a rule between groups.
enum class MenuItem { kSeparator, kControlConsole, kConfiguration, kHelp, kAbout, kShutdown };

struct ConsoleBox {
  enum class Kind { kMessage, kConfirmShutdown, kAbout };
  Kind kind = Kind::kMessage;
  std::string caption;
  std::string text;  // lines separated by '\n'
  int selected = 0;  // the highlighted button
};

// What the screen shows besides the activity list.
struct ConsoleView {
  std::string tooltip;  // "Olbrek: N Processes Active"
  std::string serving;  // where the server listens, beside the title ("" when it does not)
  std::string note;     // the latest report for the operator ("" for none)
  const std::vector<std::string>* lines = nullptr;  // the activity list, newest first
};

class ConsoleScreen {
 public:
  // Acts on one key: changes what is open and says what the server is to do.
  ConsoleCommand HandleKey(plat::TermInput input);
  // Draws the whole screen into `grid` of the given size.
  void Render(const ConsoleView& view, int rows, int columns, TextGrid* grid) const;

  void OpenConfirmShutdown();
  void OpenAbout();
  void OpenHelp() { helpOpen_ = true; }
  // Queues a message box; it shows once the boxes before it are closed.
  void AddMessageBox(const std::string& caption, const std::string& text);

  bool MenuOpen() const { return menuOpen_; }
  bool HelpOpen() const { return helpOpen_; }
  // The box shown (the oldest open one), or null.
  const ConsoleBox* TopBox() const { return boxes_.empty() ? nullptr : &boxes_.front(); }
  size_t BoxCount() const { return boxes_.size(); }
  int Scroll() const { return scroll_; }

 private:
  ConsoleCommand MenuKey(plat::TermInput input);
  ConsoleCommand BoxKey(plat::TermInput input);
  void ScrollBy(int lines);
  void RenderMenu(TextGrid* grid) const;

  bool menuOpen_ = false;
  size_t menuSelected_ = 0;  // index into kMenuEntries (never a separator)
  bool helpOpen_ = false;
  std::vector<ConsoleBox> boxes_;  // oldest first; the first is shown
  int scroll_ = 0;                 // activity lines scrolled past at the top
  // The list's height and length at the last frame: how far a page and the end are.
  mutable int lastListRows_ = 1;
  mutable int lastLineCount_ = 0;
};

// The menu's items with their labels, in order.
struct MenuEntry {
  MenuItem item;
  const char* label;
};
extern const MenuEntry kMenuEntries[];
extern const size_t kMenuEntryCount;

// The lines of the help screen that the console shows when no manual can be opened.
extern const char* const kHelpLines[];
extern const size_t kHelpLineCount;

}  // namespace olb
