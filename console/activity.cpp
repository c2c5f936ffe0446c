// The activity list of the main window: lines handed over by the processes without waiting,
// kept newest first by the main thread.
#include "console/activity.h"

#include <cstring>
#include <memory>
#include <vector>

#include "platform/console.h"
#include "platform/messages.h"

namespace olb {
namespace {

// Main thread only.
std::vector<std::unique_ptr<char[]>> gLines;
bool gPrinting = false;

}  // namespace

void AddActivityLine(const char* line) {
  if (line == nullptr) return;
  size_t length = std::strlen(line);
  // The main thread owns the copy once it takes the message.
  char* copy = new char[length + 1];
  std::memcpy(copy, line, length + 1);
  plat::PostMessage(MSG_ACTIVITY_LINE, 0, reinterpret_cast<intptr_t>(copy));
}

void OnActivityLine(intptr_t lParam) {
  std::unique_ptr<char[]> line(reinterpret_cast<char*>(lParam));
  if (!line) return;
  // At 75 lines or more the entry at index 75 goes first (when there is one), so the list
  // never holds more than 76.
  if (int(gLines.size()) > kActivityListLimit) gLines.erase(gLines.begin() + kActivityListLimit);
  if (gPrinting) plat::ConsolePrintLine(line.get());
  gLines.insert(gLines.begin(), std::move(line));
}

int ActivityLineCount() {
  return int(gLines.size());
}

const char* ActivityLine(int index) {
  if (index < 0 || index >= int(gLines.size())) return nullptr;
  return gLines[size_t(index)].get();
}

void SetActivityPrinting(bool on) {
  gPrinting = on;
}

void ClearActivityLines() {
  gLines.clear();
}

}  // namespace olb
