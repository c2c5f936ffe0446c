// The activity list of the main window: the newest access-log lines, newest on top.
#pragma once

#include <cstddef>
#include <cstdint>

namespace olb {

constexpr int kActivityListLimit = 75;  // at this count the oldest line is dropped first
// Lines wait at most about this long before the main thread takes them, all at once.
constexpr int kActivityBatchDelayMs = 50;
// Bytes of lines that may wait for the main thread; lines past it are dropped and counted.
constexpr size_t kActivityPendingLimit = 4 * 1024 * 1024;

// From any thread: queues a copy of the line for the main thread without waiting for it.
// Only the first line of a batch posts a (delayed) message; the others just queue.
void AddActivityLine(const char* line);
// Main thread: takes every queued line into the list, oldest first, and prints them in
// headless mode. Runs for plat::kMsgActivityLine (delivered about kActivityBatchDelayMs after the
// first line of a batch) and at a stop, so nothing queued is lost.
void TakeActivityLines();
// How long lines may wait (kActivityBatchDelayMs unless changed; tests lengthen it).
void SetActivityBatchDelay(int milliseconds);
// Headless mode prints every line as it is inserted.
void SetActivityPrinting(bool on);
// The number of lines in the list.
int ActivityLineCount();
// The line at `index` (0 = newest), or null. Owned by the list.
const char* ActivityLine(int index);
// Lines dropped so far because the main thread did not take them in time.
unsigned long DroppedActivityLines();
// Main thread: empties the list (tests and a fresh console).
void ClearActivityLines();

}  // namespace olb
