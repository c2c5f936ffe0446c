// The terminal console: one screen model on the main thread, boxes and reports of other
// threads handed over under a lock, and frames drawn at most every kConsoleRedrawMs.
#include "console/terminal_console.h"

#include <mutex>
#include <vector>

#include "console/activity.h"
#include "console/tray.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/terminal.h"

namespace olb {
namespace {

struct Handed {
  std::string caption;  // empty for a report
  std::string text;
};

// Filled by any thread, emptied by the main thread.
std::mutex gHandedLock;
std::vector<Handed> gHanded;
std::vector<Handed> gKept;  // what the screen showed, printed after the close

// Main thread only.
bool gActive = false;
ConsoleScreen gScreen;
std::string gServing;
std::string gNote;
std::vector<std::string> gLines;
TextGrid gGrid;
int64_t gLastDrawMs = 0;
bool gDirty = true;
// The terminal is another program's: nothing is drawn and no key is read.
bool gHandedOver = false;

// The caller must hold gHandedLock. The first kConsoleKeptReports entries since the opening stay
// and later ones are dropped, so the replay at the close begins with the earliest.
void Keep(const Handed& handed) {
  if (gKept.size() < kConsoleKeptReports) gKept.push_back(handed);
}

// An empty caption is replaced by kBoxCaption, because TakeHanded and CloseTerminalConsole tell a
// report from a box by its empty caption.
void OnBox(const char* caption, const char* text) {
  std::lock_guard<std::mutex> hold(gHandedLock);
  Handed handed{caption[0] == '\0' ? kBoxCaption : caption, text};
  if (gHanded.size() < kMaxWaitingBoxes) gHanded.push_back(handed);
  Keep(handed);
}

void OnReport(const char* text) {
  std::lock_guard<std::mutex> hold(gHandedLock);
  Handed handed{"", text};
  if (gHanded.size() < kMaxWaitingBoxes) gHanded.push_back(handed);
  Keep(handed);
}

const plat::ConsoleDiversion kDiversion = {OnBox, OnReport};

// Swapping the queue out keeps the lock short: threads that raise boxes don't wait while the
// screen model changes. Boxes line up in gScreen, but each report overwrites gNote, so of several
// taken together only the last is shown.
void TakeHanded() {
  std::vector<Handed> taken;
  {
    std::lock_guard<std::mutex> hold(gHandedLock);
    taken.swap(gHanded);
  }
  for (const Handed& handed : taken) {
    if (handed.caption.empty())
      gNote = handed.text;
    else
      gScreen.AddMessageBox(handed.caption, handed.text);
    gDirty = true;
  }
}

void Draw() {
  int rows = 0;
  int columns = 0;
  plat::TerminalSize(&rows, &columns);
  ConsoleView view;
  view.tooltip = TrayTipText();
  view.serving = gServing;
  view.note = gNote;
  gLines.resize(size_t(ActivityLineCount()));
  for (size_t i = 0; i < gLines.size(); ++i) gLines[i] = ActivityLine(int(i));
  view.lines = &gLines;
  gScreen.Render(view, rows, columns, &gGrid);
  plat::TerminalClearFrame();
  for (int r = 0; r < gGrid.rows; ++r) {
    // Runs of one style go out together.
    int start = 0;
    // The loop runs one past the last column so that the row's last run is sent too; the bounds
    // test comes first, so styles is not read there. With 5 columns styled A A B B B, c = 2 sends
    // columns 0-1 and c = 5 sends columns 2-4.
    for (int c = 1; c <= gGrid.columns; ++c) {
      const auto& styles = gGrid.style[size_t(r)];
      if (c < gGrid.columns && styles[size_t(c)] == styles[size_t(start)]) continue;
      plat::TerminalPut(r, start, gGrid.text[size_t(r)].data() + start, size_t(c - start),
                        styles[size_t(start)]);
      start = c;
    }
  }
  plat::TerminalShowFrame();
  gLastDrawMs = plat::MonotonicMs();
  gDirty = false;
}

}  // namespace

int OpenTerminalConsole() {
  if (gActive) return 0;
  if (plat::OpenTerminal() != 0) return -1;
  gActive = true;
  gHandedOver = false;
  gScreen = ConsoleScreen();
  gDirty = true;
  {
    // Emptied before the diversion starts; clearing afterwards could lose a box that another
    // thread had just handed over.
    std::lock_guard<std::mutex> hold(gHandedLock);
    gHanded.clear();
    gKept.clear();
  }
  plat::DivertConsoleOutput(&kDiversion);
  Draw();
  return 0;
}

void CloseTerminalConsole() {
  if (!gActive) return;
  gActive = false;
  // The diversion must end before the replay below, or the printed boxes and reports would come
  // straight back through OnBox and OnReport.
  plat::DivertConsoleOutput(nullptr);
  plat::CloseTerminal();
  std::vector<Handed> kept;
  {
    std::lock_guard<std::mutex> hold(gHandedLock);
    // Moved out so that the printing runs without the lock. Entries still in gHanded were offered
    // to gKept as well, so clearing them doesn't lose what was kept.
    kept.swap(gKept);
    gHanded.clear();
  }
  for (const Handed& handed : kept) {
    if (handed.caption.empty())
      plat::ConsoleReportError(handed.text.c_str());
    else
      plat::ConsoleMessageBox(handed.caption.c_str(), handed.text.c_str());
  }
}

bool TerminalConsoleActive() {
  return gActive;
}

ConsoleCommand LookAtTerminalConsole() {
  if (!gActive || gHandedOver) return ConsoleCommand::kNone;
  TakeHanded();
  ConsoleCommand command = ConsoleCommand::kNone;
  for (int i = 0; i < kConsoleKeysPerLook && command == ConsoleCommand::kNone; ++i) {
    plat::TermInput input = plat::ReadTerminalKey();
    if (input.key == plat::TermKey::kNone) break;
    if (input.key == plat::TermKey::kHangUp) return ConsoleCommand::kTerminalGone;
    command = gScreen.HandleKey(input);
    gDirty = true;
  }
  // A key or a handed-over box draws at once. New activity lines and tooltip counts don't set
  // gDirty and wait for the period: after a draw at 1000 ms, looks at 1050, 1100 and 1150 skip and
  // the one at 1200 draws.
  if (gDirty || plat::MonotonicMs() - gLastDrawMs >= kConsoleRedrawMs) Draw();
  return command;
}

bool TerminalConsoleHasBox() {
  if (!gActive) return false;
  // Taken first so that a box another thread has just raised counts already.
  TakeHanded();
  return gScreen.TopBox() != nullptr;
}

void TerminalConsoleConfirmShutdown() {
  gScreen.OpenConfirmShutdown();
  gDirty = true;
}

void TerminalConsoleAbout() {
  gScreen.OpenAbout();
  gDirty = true;
}

void TerminalConsoleHelpScreen() {
  gScreen.OpenHelp();
  gDirty = true;
}

// May be called before the console opens: opening leaves gServing as it is.
void TerminalConsoleSetServing(const std::string& text) {
  gServing = text;
  gDirty = true;
}

void TerminalConsoleSuspend() {
  if (!gActive) return;
  plat::SuspendTerminal();
  // gActive and the diversion stay on, so boxes and reports keep queuing in gHanded, up to
  // kMaxWaitingBoxes.
  gHandedOver = true;
}

void TerminalConsoleResume() {
  if (!gActive || !gHandedOver) return;
  gHandedOver = false;
  plat::ResumeTerminal();
  // Boxes and activity lines that came meanwhile are shown now.
  TakeHanded();
  gDirty = true;
  Draw();
}

}  // namespace olb
