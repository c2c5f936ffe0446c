// The tray: no icon to show; the tooltip's count is kept for the terminal console, and a
// shutdown request is asked about on the terminal, confirmed at once without one.
#include "console/tray.h"

#include <atomic>

#include "console/terminal_console.h"
#include "platform/messages.h"

namespace olb {
namespace {

// Written by the processes (under the tray lock), read by the main thread's screen.
std::atomic<int32_t> gShownCount{0};

}  // namespace

void AddTrayIcon() {
  gShownCount.store(0);
}
void RemoveTrayIcon() {}

void ConfirmShutdown() {
  if (TerminalConsoleActive()) {
    TerminalConsoleConfirmShutdown();
    return;
  }
  // The answer is always yes without a terminal; the window's destruction starts the
  // shutdown sequence.
  plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0);
}

intptr_t OnTrayNotify(intptr_t, uintptr_t) {
  return 0;
}

void UpdateTrayTip(int32_t activeCount) {
  gShownCount.store(activeCount);
}

std::string TrayTipText() {
  return "Olbrek: " + std::to_string(gShownCount.load()) + " Processes Active";
}

}  // namespace olb
