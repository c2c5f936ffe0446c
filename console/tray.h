// The tray icon, its tooltip and the shutdown confirmation. The headless console has no
// tray: the icon calls do nothing and a shutdown needs no confirmation; the terminal
// console shows the tooltip on its status line and asks before a shutdown.
#pragma once

#include <cstdint>
#include <string>

namespace olb {

void AddTrayIcon();
void RemoveTrayIcon();
// Asks whether to shut down; when confirmed, the shutdown sequence follows.
void ConfirmShutdown();
// Rewrites the tooltip "Olbrek: N Processes Active".
void UpdateTrayTip(int32_t activeCount);
// The tooltip as last written.
std::string TrayTipText();

}  // namespace olb
