// The terminal console's screen without a terminal: its frame at a few sizes, the activity
// list newest first, the menu and the boxes with the keys that answer them.
#include "console/console_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/activity.h"
#include "platform/messages.h"

namespace olb {
namespace {

using plat::TermInput;
using plat::TermKey;
using plat::TermStyle;

// Builds a named key with no character. Together with Char it spells out the key sequences that
// the tests feed to HandleKey, either directly or through Press, before looking at the returned
// command, the open boxes or a rendered grid.
TermInput Key(TermKey key) {
  return TermInput{key, 0};
}
TermInput Char(char c) {
  return TermInput{TermKey::kChar, c};
}

// Presses the keys in turn; the command of the last one.
ConsoleCommand Press(ConsoleScreen& screen, const std::vector<TermInput>& keys) {
  // Commands of earlier keys are overwritten, so a sequence is judged by its last key alone; an
  // empty sequence gives kNone.
  ConsoleCommand last = ConsoleCommand::kNone;
  for (TermInput key : keys) last = screen.HandleKey(key);
  return last;
}

// The view only points to the caller's lines, so the vector has to outlive the Render call.
// Tooltip and serving text are fixed because the expected title and status rows are built from
// them.
ConsoleView ViewOf(const std::vector<std::string>* lines) {
  ConsoleView view;
  view.tooltip = "Olbrek: 3 Processes Active";
  view.serving = "port 8080";
  view.lines = lines;
  return view;
}

TEST(ConsoleScreenLayout, At80x24TitleListAndStatusLine) {
  std::vector<std::string> lines = {"newest", "middle", "oldest"};
  ConsoleScreen screen;
  TextGrid grid;
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  ASSERT_EQ(grid.rows, 24);
  ASSERT_EQ(grid.columns, 80);
  // The title takes 11 columns, the gap 59 and the port text 9, together 79. The last column is
  // blank, and Row leaves out trailing blanks.
  EXPECT_EQ(grid.Row(0), " Olbrek 2.0" + std::string(59, ' ') + "port 8080");
  EXPECT_EQ(grid.style[0][0], TermStyle::kReverse);
  // Column 79 holds no text, yet it must be reversed: the bar runs the full width.
  EXPECT_EQ(grid.style[0][79], TermStyle::kReverse);
  EXPECT_EQ(grid.Row(1), "newest");
  EXPECT_EQ(grid.Row(2), "middle");
  EXPECT_EQ(grid.Row(3), "oldest");
  EXPECT_EQ(grid.Row(4), "");
  EXPECT_EQ(grid.Row(23),
            "Olbrek: 3 Processes Active | F1/h Help  c Config  a About  s Shutdown  m Menu");
  // The status text is 77 characters long, so this cell lies past its end and shows that the lower
  // bar is filled as well.
  EXPECT_EQ(grid.style[23][79], TermStyle::kReverse);
  // Row trims, so the stored text is measured here: every row keeps all 80 columns, even an empty
  // one.
  for (int r = 0; r < grid.rows; ++r) EXPECT_EQ(grid.text[size_t(r)].size(), 80u);
}

TEST(ConsoleScreenLayout, TooSmallShowsOneLineAtAnySize) {
  struct Case {
    int rows, columns;
    bool tooSmall;
  };
  // The smallest usable screen is 10 rows by 40 columns. 24x39 and 9x80 each miss it by one in a
  // single direction, and 10x40 just fits.
  const Case cases[] = {{5, 20, true}, {24, 39, true},  {9, 80, true},   {1, 1, true},
                        {0, 0, true},  {10, 40, false}, {60, 200, false}};
  std::vector<std::string> lines = {"a line"};
  for (const Case& c : cases) {
    ConsoleScreen screen;
    // A box is open in every case, so a screen that is too small must drop it too, and on a usable
    // one it must leave the title and status rows alone.
    screen.OpenConfirmShutdown();
    TextGrid grid;
    screen.Render(ViewOf(&lines), c.rows, c.columns, &grid);
    ASSERT_EQ(grid.rows, c.rows);
    if (c.tooSmall && c.rows > 0) {
      // The text is cut at the width, so a 1x1 screen shows only its first character.
      EXPECT_EQ(grid.Row(0), std::string(kTooSmallText).substr(0, size_t(c.columns)))
          << c.rows << "x" << c.columns;
      for (int r = 1; r < c.rows; ++r) EXPECT_EQ(grid.Row(r), "");
    } else if (!c.tooSmall) {
      // The two lengths are those of the title, 11, and of the tooltip, 26. The rest of each row
      // depends on the width and is not compared.
      EXPECT_EQ(grid.Row(0).substr(0, 11), " Olbrek 2.0") << c.rows << "x" << c.columns;
      EXPECT_EQ(grid.Row(c.rows - 1).substr(0, 26), "Olbrek: 3 Processes Active");
    }
  }
}

TEST(ConsoleScreenLayout, ControlBytesOfALineNeverReachTheTerminal) {
  // The length is given because the bytes are counted one by one: 14 go in and 14 characters come
  // out. ESC becomes one question mark, which leaves "[2J" as ordinary text instead of a
  // clear-screen sequence, and the last five bytes become five more.
  std::vector<std::string> lines = {std::string("GET /\x1b[2J\r\n\b\x7f\xff", 14)};
  ConsoleScreen screen;
  TextGrid grid;
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  EXPECT_EQ(grid.Row(1), "GET /?[2J?????");
}

class ConsoleScreenActivity : public ::testing::Test {
 protected:
  // The message queue and the activity list belong to the process, not to a screen, so they are
  // emptied before and after each test.
  void SetUp() override {
    plat::ResetMessageQueue();
    SetActivityPrinting(false);
    // Taken before clearing, so that lines still waiting from earlier work are cleared with the
    // list and do not turn up in this test.
    TakeActivityLines();
    ClearActivityLines();
  }
  void TearDown() override {
    ClearActivityLines();
    plat::ResetMessageQueue();
  }
  // Copies the list in its own order, index 0 being the newest line, which is the order Render
  // draws from the top.
  std::vector<std::string> ListLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < ActivityLineCount(); ++i) lines.push_back(ActivityLine(i));
    return lines;
  }
};

TEST_F(ConsoleScreenActivity, NewestOnTopAndAtMost76LinesScrolledByPage) {
  for (int i = 0; i < 100; ++i) AddActivityLine(("line " + std::to_string(i)).c_str());
  TakeActivityLines();
  std::vector<std::string> lines = ListLines();
  ASSERT_EQ(lines.size(), 76u);
  ConsoleScreen screen;
  TextGrid grid;
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  EXPECT_EQ(grid.Row(1), "line 99");
  EXPECT_EQ(grid.Row(22), "line 78");
  // 22 rows of list: a page down shows the next 22, the end stops at the oldest kept line.
  screen.HandleKey(Key(TermKey::kPageDown));
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  EXPECT_EQ(grid.Row(1), "line 77");
  Press(screen, {Key(TermKey::kPageDown), Key(TermKey::kPageDown), Key(TermKey::kPageDown),
                 Key(TermKey::kDown)});
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  EXPECT_EQ(grid.Row(22), "line 24");
  EXPECT_EQ(grid.Row(1), "line 45");
  // Going back from 54, the pages give 32, 10 and then 0. The fourth page and the single step must
  // not go past the newest line.
  Press(screen, {Key(TermKey::kPageUp), Key(TermKey::kPageUp), Key(TermKey::kPageUp),
                 Key(TermKey::kPageUp), Key(TermKey::kUp)});
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  EXPECT_EQ(grid.Row(1), "line 99");
}

TEST(ConsoleScreenKeys, KeysAndTheMenuGiveTheirCommands) {
  struct Case {
    const char* name;
    std::vector<TermInput> keys;
    ConsoleCommand command;
    // Tells an ignored key from one that closed the menu, since both give kNone.
    bool menuOpenAfter;
  };
  // The choice starts on Control Console and moves over items only, so two steps down reach Help
  // although a separator lies between. One step up from the first item wraps to Shutdown. While
  // the menu is open, letters other than m are swallowed, but Ctrl-C still asks for a shutdown and
  // closes it.
  const Case cases[] = {
      {"F1", {Key(TermKey::kF1)}, ConsoleCommand::kHelp, false},
      {"h", {Char('h')}, ConsoleCommand::kHelp, false},
      {"c", {Char('c')}, ConsoleCommand::kConfiguration, false},
      {"C", {Char('C')}, ConsoleCommand::kConfiguration, false},
      {"a", {Char('a')}, ConsoleCommand::kAbout, false},
      {"s", {Char('s')}, ConsoleCommand::kShutdown, false},
      {"Ctrl-C", {Key(TermKey::kInterrupt)}, ConsoleCommand::kShutdown, false},
      {"Esc alone", {Key(TermKey::kEscape)}, ConsoleCommand::kNone, false},
      {"Enter alone", {Key(TermKey::kEnter)}, ConsoleCommand::kNone, false},
      {"resize", {Key(TermKey::kResize)}, ConsoleCommand::kNone, false},
      {"other", {Char('z'), Key(TermKey::kOther)}, ConsoleCommand::kNone, false},
      {"menu opens", {Char('m')}, ConsoleCommand::kNone, true},
      {"menu Esc", {Char('m'), Key(TermKey::kEscape)}, ConsoleCommand::kNone, false},
      {"menu m again", {Char('m'), Char('m')}, ConsoleCommand::kNone, false},
      {"menu letters do nothing", {Char('m'), Char('s'), Char('c')}, ConsoleCommand::kNone, true},
      {"menu Control Console", {Char('m'), Key(TermKey::kEnter)}, ConsoleCommand::kNone, false},
      {"menu Configuration",
       {Char('m'), Key(TermKey::kDown), Key(TermKey::kEnter)},
       ConsoleCommand::kConfiguration,
       false},
      {"menu Help past the separator",
       {Char('m'), Key(TermKey::kDown), Key(TermKey::kDown), Key(TermKey::kEnter)},
       ConsoleCommand::kHelp,
       false},
      {"menu About",
       {Char('m'), Key(TermKey::kDown), Key(TermKey::kDown), Key(TermKey::kDown),
        Key(TermKey::kEnter)},
       ConsoleCommand::kAbout,
       false},
      {"menu Shutdown by wrapping up",
       {Char('m'), Key(TermKey::kUp), Key(TermKey::kEnter)},
       ConsoleCommand::kShutdown,
       false},
      {"menu Ctrl-C", {Char('m'), Key(TermKey::kInterrupt)}, ConsoleCommand::kShutdown, false},
  };
  for (const Case& c : cases) {
    ConsoleScreen screen;
    EXPECT_EQ(Press(screen, c.keys), c.command) << c.name;
    EXPECT_EQ(screen.MenuOpen(), c.menuOpenAfter) << c.name;
    // HandleKey only reports the command. Even for About or Shutdown no box opens until the caller
    // opens it.
    EXPECT_EQ(screen.TopBox(), nullptr) << c.name;
  }
}

TEST(ConsoleScreenKeys, MenuDrawsItsItemsWithTheChoiceHighlighted) {
  ConsoleScreen screen;
  Press(screen, {Char('m'), Key(TermKey::kDown)});
  // The list stays empty because whole rows are compared below, and a request line could show to
  // the right of the menu.
  std::vector<std::string> lines;
  TextGrid grid;
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  const char* expected[] = {" +-----------------+", " | Control Console |", " | Configuration   |",
                            " |-----------------|", " | Help            |", " | About           |",
                            " |-----------------|", " | Shutdown        |", " +-----------------+"};
  // The menu starts right under the title row and one column in from the left edge.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(grid.Row(1 + i), expected[i]);
  // Row 1 is the border and row 2 the first item, so one step down highlights row 3. Column 3 is
  // the first letter of an item.
  EXPECT_EQ(grid.style[3][3], TermStyle::kReverse);  // Configuration
  EXPECT_EQ(grid.style[2][3], TermStyle::kNormal);
}

TEST(ConsoleScreenBoxes, EachBoxClosesWithItsKeysAndOnlyYesShutsDown) {
  enum class Open { kConfirm, kAbout, kMessage };
  struct Case {
    const char* name;
    Open open;
    std::vector<TermInput> keys;
    ConsoleCommand command;
    // Separates a key that the box ignores from one that answers it with no command.
    bool stillOpen;
  };
  // Yes is selected at first, so Enter alone confirms, Tab moves to No, and Right then Left comes
  // back to Yes. Ctrl-C gives kShutdown, not kShutdownConfirmed, and leaves the box waiting. In
  // the About box c closes it as Cancel and does not ask for the configuration: an open box takes
  // the keys before the screen's own commands do.
  const Case cases[] = {
      {"confirm y", Open::kConfirm, {Char('y')}, ConsoleCommand::kShutdownConfirmed, false},
      {"confirm Y", Open::kConfirm, {Char('Y')}, ConsoleCommand::kShutdownConfirmed, false},
      {"confirm Enter on Yes",
       Open::kConfirm,
       {Key(TermKey::kEnter)},
       ConsoleCommand::kShutdownConfirmed,
       false},
      {"confirm n", Open::kConfirm, {Char('n')}, ConsoleCommand::kNone, false},
      {"confirm Esc", Open::kConfirm, {Key(TermKey::kEscape)}, ConsoleCommand::kNone, false},
      {"confirm Tab Enter is No",
       Open::kConfirm,
       {Key(TermKey::kTab), Key(TermKey::kEnter)},
       ConsoleCommand::kNone,
       false},
      {"confirm Right Left Enter is Yes",
       Open::kConfirm,
       {Key(TermKey::kRight), Key(TermKey::kLeft), Key(TermKey::kEnter)},
       ConsoleCommand::kShutdownConfirmed,
       false},
      {"confirm other keys wait",
       Open::kConfirm,
       {Char('c'), Char('s'), Char('m'), Key(TermKey::kF1)},
       ConsoleCommand::kNone,
       true},
      {"confirm Ctrl-C again waits",
       Open::kConfirm,
       {Key(TermKey::kInterrupt)},
       ConsoleCommand::kShutdown,
       true},
      {"about Enter", Open::kAbout, {Key(TermKey::kEnter)}, ConsoleCommand::kNone, false},
      {"about Esc", Open::kAbout, {Key(TermKey::kEscape)}, ConsoleCommand::kNone, false},
      {"about o", Open::kAbout, {Char('o')}, ConsoleCommand::kNone, false},
      {"about c", Open::kAbout, {Char('c')}, ConsoleCommand::kNone, false},
      {"about Tab Enter",
       Open::kAbout,
       {Key(TermKey::kTab), Key(TermKey::kEnter)},
       ConsoleCommand::kNone,
       false},
      {"about other keys wait",
       Open::kAbout,
       {Char('s'), Char('a'), Char('y')},
       ConsoleCommand::kNone,
       true},
      {"message Enter", Open::kMessage, {Key(TermKey::kEnter)}, ConsoleCommand::kNone, false},
      {"message Esc", Open::kMessage, {Key(TermKey::kEscape)}, ConsoleCommand::kNone, false},
      {"message space", Open::kMessage, {Char(' ')}, ConsoleCommand::kNone, false},
      {"message other keys wait",
       Open::kMessage,
       {Char('y'), Char('c')},
       ConsoleCommand::kNone,
       true},
  };
  for (const Case& c : cases) {
    ConsoleScreen screen;
    if (c.open == Open::kConfirm) screen.OpenConfirmShutdown();
    if (c.open == Open::kAbout) screen.OpenAbout();
    if (c.open == Open::kMessage) screen.AddMessageBox(kBoxCaption, "Something happened");
    EXPECT_EQ(Press(screen, c.keys), c.command) << c.name;
    EXPECT_EQ(screen.TopBox() != nullptr, c.stillOpen) << c.name;
    // The m pressed behind the confirmation must not open the menu either.
    EXPECT_FALSE(screen.MenuOpen()) << c.name;
  }
}

TEST(ConsoleScreenBoxes, BoxesDrawTheirCaptionTextAndButtons) {
  struct Case {
    const char* name;
    int rows, columns;
    std::vector<std::string> expected;  // rows of the box, in order, trimmed of the margin
  };
  // The question is 49 characters long, and borders and padding add 4, so it needs 53 columns. At
  // 40 columns it breaks after "down": the longer part has 34 characters, which makes the box 38
  // wide and one row taller.
  const Case cases[] = {
      {"confirmation at 80x24",
       24,
       80,
       {"+- Olbrek Server -----------------------------------+",
        "|                                                   |",
        "| Are you sure you want to shut down Olbrek Server? |",
        "|                                                   |",
        "|                  [ Yes ]  [ No ]                  |",
        "+---------------------------------------------------+"}},
      {"confirmation wrapped at 40x10",
       10,
       40,
       {"+- Olbrek Server --------------------+", "|                                    |",
        "| Are you sure you want to shut down |", "| Olbrek Server?                     |",
        "|                                    |", "|          [ Yes ]  [ No ]           |",
        "+------------------------------------+"}},
  };
  for (const Case& c : cases) {
    ConsoleScreen screen;
    screen.OpenConfirmShutdown();
    std::vector<std::string> lines;
    TextGrid grid;
    screen.Render(ViewOf(&lines), c.rows, c.columns, &grid);
    std::vector<std::string> found;
    for (int r = 0; r < grid.rows; ++r) {
      std::string row = grid.Row(r);
      size_t start = row.find_first_of("+|");
      // The status row contains a | of its own, so the first and last rows are left out. Cutting
      // at the first border character removes the margin, which makes the comparison independent
      // of how the box is centred.
      if (start != std::string::npos && r > 0 && r < grid.rows - 1)
        found.push_back(row.substr(start));
    }
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

TEST(ConsoleScreenBoxes, AboutShowsItsLinesAndBoxesQueueBehindEachOther) {
  ConsoleScreen screen;
  screen.OpenAbout();
  // Added while the About box is open, so it has to wait behind it: the rendering below must still
  // show About.
  screen.AddMessageBox(kBoxCaption, "Critical Error: x\nOlbrek will be shut down.");
  std::vector<std::string> lines;
  TextGrid grid;
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  std::string all;
  // The line breaks keep rows apart, so each searched piece has to lie within a single row.
  for (int r = 0; r < grid.rows; ++r) all += grid.Row(r) + "\n";
  EXPECT_NE(all.find("+- About Olbrek 2.0 -"), std::string::npos);
  EXPECT_NE(all.find("| Olbrek 2.0 "), std::string::npos);
  EXPECT_NE(all.find("| Web Server for the desktop and the terminal "), std::string::npos);
  EXPECT_NE(all.find("[ OK ]  [ Cancel ]"), std::string::npos);
  EXPECT_EQ(Press(screen, {Key(TermKey::kEscape)}), ConsoleCommand::kNone);
  // Escape closed only the About box, so the waiting message is now on top. The check comes before
  // the pointer is used.
  ASSERT_NE(screen.TopBox(), nullptr);
  EXPECT_EQ(screen.TopBox()->text, "Critical Error: x\nOlbrek will be shut down.");
  // A second confirmation is never stacked on the first.
  screen.OpenConfirmShutdown();
  screen.OpenConfirmShutdown();
  // One message and one confirmation are left.
  EXPECT_EQ(screen.BoxCount(), 2u);
  // Twice as many messages as the limit allows are added. The count must stop exactly at the
  // limit, with the two boxes already there included, and the excess is dropped.
  for (size_t i = 0; i < 2 * kMaxWaitingBoxes; ++i) screen.AddMessageBox(kBoxCaption, "storm");
  EXPECT_EQ(screen.BoxCount(), kMaxWaitingBoxes);
}

TEST(ConsoleScreenKeys, HelpScreenShowsTheKeysAndClosesWithEsc) {
  ConsoleScreen screen;
  screen.OpenHelp();
  std::vector<std::string> lines = {"a request line"};
  TextGrid grid;
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  // Help takes the place of the list, starting in the same row and indented by one column, so the
  // request line must not be seen here.
  EXPECT_EQ(grid.Row(1), std::string(" ") + kHelpLines[0]);
  // While help is open the letter c is swallowed and does not ask for the configuration.
  EXPECT_EQ(Press(screen, {Char('c')}), ConsoleCommand::kNone);
  EXPECT_TRUE(screen.HelpOpen());
  Press(screen, {Key(TermKey::kEscape)});
  EXPECT_FALSE(screen.HelpOpen());
  screen.Render(ViewOf(&lines), 24, 80, &grid);
  // The list comes back once help is closed.
  EXPECT_EQ(grid.Row(1), "a request line");
}

TEST(ConsoleScreenKeys, RandomKeysAtRandomSizesKeepTheFrameInItsGrid) {
  // kChar is listed three times among the 15 entries, so about one key in five is a character.
  const TermKey keys[] = {TermKey::kF1,     TermKey::kEscape,   TermKey::kEnter,  TermKey::kTab,
                          TermKey::kUp,     TermKey::kDown,     TermKey::kLeft,   TermKey::kRight,
                          TermKey::kPageUp, TermKey::kPageDown, TermKey::kResize, TermKey::kOther,
                          TermKey::kChar,   TermKey::kChar,     TermKey::kChar};
  const char chars[] = "mMcashnyoq? xz";
  std::vector<std::string> lines;
  // The lengths run from 0 to 267 in steps of 3. The widest screen drawn below has 249 columns, so
  // some lines are always too long and have to be cut.
  for (int i = 0; i < 90; ++i) lines.push_back(std::string(size_t(i * 3), 'x'));
  // A fixed seed gives the same sequence on each run, so a failure can be repeated.
  unsigned seed = 12345;
  auto next = [&seed](unsigned bound) {
    seed = seed * 1103515245u + 12345u;
    // The high bits are used because the low bits of such a generator repeat after a short period.
    // The result lies between 0 and bound - 1.
    return (seed >> 16) % bound;
  };
  ConsoleScreen screen;
  TextGrid grid;
  for (int i = 0; i < 20000; ++i) {
    TermInput input = Key(keys[next(sizeof keys / sizeof keys[0])]);
    // The size less one leaves out the string's terminating zero, so one of the 14 listed
    // characters is chosen.
    if (input.key == TermKey::kChar) input.ch = chars[next(sizeof chars - 1)];
    ConsoleCommand command = screen.HandleKey(input);
    // The server's answers: the commands that open boxes open them.
    if (command == ConsoleCommand::kShutdown) screen.OpenConfirmShutdown();
    if (command == ConsoleCommand::kAbout) screen.OpenAbout();
    if (command == ConsoleCommand::kHelp) screen.OpenHelp();
    // Comes up about once in 50 rounds. The text has up to 299 characters and no space, so
    // wrapping finds no word boundary to break at.
    if (next(50) == 0) screen.AddMessageBox(kBoxCaption, std::string(next(300), 'e'));
    // Rows run from 0 to 69 and columns from 0 to 249, so empty and too small screens are drawn as
    // well. The same grid is reused, and each Render must bring it to the new size.
    int rows = int(next(70));
    int columns = int(next(250));
    screen.Render(ViewOf(&lines), rows, columns, &grid);
    ASSERT_EQ(grid.rows, rows);
    // A box, menu or line that ran past the edge would lengthen its row, so the exact width is
    // checked for every row.
    for (int r = 0; r < rows; ++r) ASSERT_EQ(grid.text[size_t(r)].size(), size_t(columns));
    // The limit holds for AddMessageBox. The confirmation and the About box are opened by their
    // own calls and may come on top of it, hence the 2.
    ASSERT_LE(screen.BoxCount(), kMaxWaitingBoxes + 2);
  }
}

}  // namespace
}  // namespace olb
