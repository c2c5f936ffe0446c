// The headless tray: no icon to show; a shutdown request is confirmed at once.
#include "console/tray.h"

#include "platform/messages.h"

namespace olb {

void AddTrayIcon() {}
void RemoveTrayIcon() {}

void ConfirmShutdown() {
  // The answer is always yes without a terminal; the window's destruction starts the
  // shutdown sequence.
  plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0);
}

intptr_t OnTrayNotify(intptr_t, uintptr_t) { return 0; }
void UpdateTrayTip(int32_t) {}

}  // namespace olb
