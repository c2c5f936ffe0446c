// The tray: the desktop's icon where there is one; the tooltip's count is also kept for the
// terminal console, and a shutdown request is asked about in a box on the desktop or on the
// terminal, confirmed at once without either.
#include "console/tray.h"

#include <atomic>

#include "console/terminal_console.h"
#include "platform/desktop.h"
#include "platform/messages.h"

namespace olb {
namespace {

// Written by the processes (under the tray lock), read by the main thread's screen.
std::atomic<int32_t> gShownCount{0};

}  // namespace

void AddTrayIcon() {
  gShownCount.store(0);
}
// The desktop's window and icon go with the icon, at the end of the shutdown.
void RemoveTrayIcon() { plat::CloseMainWindow(); }

void ConfirmShutdown() {
  if (TerminalConsoleActive()) {
    TerminalConsoleConfirmShutdown();
    return;
  }
  if (plat::MainWindowIsOpen()) {
    if (plat::AskYesNo("Olbrek Server", "Are you sure you want to shut down Olbrek Server?"))
      plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0);
    return;
  }
  // The answer is always yes without a terminal; the window's destruction starts the
  // shutdown sequence.
  plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0);
}

void UpdateTrayTip(int32_t activeCount) {
  gShownCount.store(activeCount);
  if (plat::MainWindowIsOpen()) plat::SetTrayTipText(TrayTipText().c_str());
}

std::string TrayTipText() {
  return "Olbrek: " + std::to_string(gShownCount.load()) + " Processes Active";
}

}  // namespace olb
