// The activity list of the main window: the newest access-log lines, newest on top.
#pragma once

#include <cstdint>

namespace olb {

constexpr int kActivityListLimit = 75;  // at this count the oldest line is dropped first
// Posted to the main thread with a heap copy of the line in lParam.
constexpr uint32_t MSG_ACTIVITY_LINE = 0x0400 + 101;

// From any thread: hands a copy of the line to the main thread without waiting.
void AddActivityLine(const char* line);
// Main thread: takes the line posted with MSG_ACTIVITY_LINE into the list.
void OnActivityLine(intptr_t lParam);
// Headless mode prints every line as it is inserted.
void SetActivityPrinting(bool on);
// The number of lines in the list.
int ActivityLineCount();
// The line at `index` (0 = newest), or null. Owned by the list.
const char* ActivityLine(int index);
// Main thread: empties the list (tests and a fresh console).
void ClearActivityLines();

}  // namespace olb
