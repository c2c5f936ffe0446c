// The bounded wait of an output's lines: what fits, the note for dropped lines, the counts.
#include "platform/pending_output.h"

namespace plat {
namespace {

std::string DroppedNote(const PendingOutput& out) {
  if (out.droppedSinceNote == 0) return {};
  return "olbrek: " + std::to_string(out.droppedSinceNote) +
         " lines dropped: this output was not being read\n";
}

void Drop(PendingOutput& out) {
  ++out.droppedSinceNote;
  ++out.droppedTotal;
}

}  // namespace

bool PendingOutputFits(const PendingOutput& out, std::string_view lines) {
  return out.bytes.size() + DroppedNote(out).size() + lines.size() <= kPendingOutputLimit;
}

void AddPendingOutput(PendingOutput& out, std::string_view lines) {
  if (out.broken || !PendingOutputFits(out, lines)) {
    Drop(out);
    return;
  }
  out.bytes += DroppedNote(out);
  out.droppedSinceNote = 0;
  out.bytes += lines;
}

void BreakPendingOutput(PendingOutput& out) {
  out.broken = true;
  out.bytes.clear();
}

}  // namespace plat
