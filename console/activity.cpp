// The activity list of the main window: lines queued by the processes without waiting,
// taken in batches and kept newest first by the main thread.
#include "console/activity.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/messages.h"

namespace olb {
namespace {

// Lines waiting for the main thread, each ending in a NUL. The main thread swaps the whole
// block out, so a line costs a short lock and a copy, and no allocation once the two
// blocks have grown to a batch's size.
struct PendingLines {
  std::mutex lock;
  std::string block;
  bool posted = false;  // a plat::kMsgActivityLine is on its way for this batch
  unsigned long dropped = 0;
};

// A block that grew past this while a slow main thread caught up is not kept at that size.
constexpr size_t kKeptBlockCapacity = 256 * 1024;

PendingLines gPending;
std::atomic<int> gBatchDelayMs{kActivityBatchDelayMs};

// Main thread only.
std::string gTaken;
std::vector<std::string> gLines;  // newest first
bool gPrinting = false;
unsigned long gDroppedTold = 0;

// Inserts one line at the top: at more than the limit the
// entry at index 75 goes first, so the list never holds more than 76.
void InsertLine(const char* line, size_t length) {
  if (int(gLines.size()) > kActivityListLimit) {
    // The dropped entry's storage is reused for the new line.
    std::string reused = std::move(gLines[size_t(kActivityListLimit)]);
    gLines.erase(gLines.begin() + kActivityListLimit);
    reused.assign(line, length);
    gLines.insert(gLines.begin(), std::move(reused));
    return;
  }
  gLines.insert(gLines.begin(), std::string(line, length));
}

}  // namespace

void AddActivityLine(const char* line) {
  if (line == nullptr) return;
  size_t length = std::strlen(line);
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(gPending.lock);
    if (gPending.block.size() + length + 1 > kActivityPendingLimit) {
      ++gPending.dropped;
      return;
    }
    gPending.block.append(line, length);
    gPending.block.push_back('\0');
    if (!gPending.posted) post = gPending.posted = true;
  }
  // The main thread wakes once per batch, not once per line.
  if (post) plat::PostQueuedMessageAfter(plat::kMsgActivityLine, 0, 0, gBatchDelayMs.load());
}

void TakeActivityLines() {
  gTaken.clear();
  unsigned long dropped = 0;
  {
    std::lock_guard<std::mutex> hold(gPending.lock);
    gTaken.swap(gPending.block);
    gPending.posted = false;
    dropped = gPending.dropped - gDroppedTold;
    gDroppedTold = gPending.dropped;
  }
  if (gPrinting) plat::ConsolePrintLines(gTaken.data(), gTaken.size());
  // Only the newest lines of the batch can stay in the list; the older ones would be
  // inserted and dropped again.
  size_t count = 0;
  for (char c : gTaken)
    if (c == '\0') ++count;
  constexpr size_t kKept = size_t(kActivityListLimit) + 1;
  size_t skip = count > kKept ? count - kKept : 0;
  for (size_t start = 0; start < gTaken.size();) {
    const char* line = gTaken.data() + start;
    size_t length = std::strlen(line);
    if (skip > 0)
      --skip;
    else
      InsertLine(line, length);
    start += length + 1;
  }
  if (dropped > 0) {
    std::string note = std::to_string(dropped) +
                       " activity lines were dropped: the main thread was not taking them";
    plat::ConsoleReportError(note.c_str());
  }
  if (gTaken.capacity() > kKeptBlockCapacity) std::string().swap(gTaken);
}

int ActivityLineCount() { return int(gLines.size()); }

const char* ActivityLine(int index) {
  if (index < 0 || index >= int(gLines.size())) return nullptr;
  return gLines[size_t(index)].c_str();
}

unsigned long DroppedActivityLines() {
  std::lock_guard<std::mutex> hold(gPending.lock);
  return gPending.dropped;
}

void SetActivityBatchDelay(int milliseconds) { gBatchDelayMs.store(milliseconds); }

void SetActivityPrinting(bool on) { gPrinting = on; }

void ClearActivityLines() { gLines.clear(); }

}  // namespace olb
