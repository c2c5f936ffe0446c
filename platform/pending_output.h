// Bytes that wait for an output whose reader may not read: whole lines up to a bound. A line
// past the bound is dropped and counted, and a note that says how many were dropped goes out
// before the next line that fits. The owner locks it and writes it out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// Bytes that may wait for a slow reader before lines are dropped.
constexpr size_t kPendingOutputLimit = 64 * 1024;

struct PendingOutput {
  std::string bytes;  // waiting, oldest first; the writer erases what the output took
  unsigned long droppedSinceNote = 0;
  unsigned long droppedTotal = 0;
  bool broken = false;  // a write failed for good (reader gone): everything is dropped
};

// True when `lines`, with the note owed for dropped lines, fits beside what waits.
bool PendingOutputFits(const PendingOutput& out, std::string_view lines);
// Adds whole lines (each with its line end) after the note owed, or drops them as one line
// when they do not fit or the output is broken.
void AddPendingOutput(PendingOutput& out, std::string_view lines);
// The reader is gone: what waits is dropped, and so is every line from now on.
void BreakPendingOutput(PendingOutput& out);

}  // namespace plat
