// The bounded wait of a console output: what fits, what is dropped and counted, and the
// note that tells the reader how many lines it missed.
#include "platform/pending_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using plat::AddPendingOutput;
using plat::kPendingOutputLimit;
using plat::PendingOutput;

// The note is 56 bytes with its line end, and it fits only tests that drop exactly two lines.
const std::string kNoteForTwo = "olbrek: 2 lines dropped: this output was not being read\n";

TEST(PendingOutput, LinesUpToTheBoundWaitAndTheNextIsDroppedAndCounted) {
  struct Case {
    const char* name;
    size_t waiting;  // bytes already waiting
    size_t line;     // bytes of the line added
    bool kept;
  };
  const Case cases[] = {
      {"empty output", 0, 10, true},
      {"exactly to the bound", kPendingOutputLimit - 10, 10, true},
      {"one byte past the bound", kPendingOutputLimit - 9, 10, false},
      {"a batch larger than the bound", 0, kPendingOutputLimit + 1, false},
  };
  for (const Case& c : cases) {
    PendingOutput out;
    out.bytes.assign(c.waiting, 'w');
    // The line end is the last of the c.line bytes, so a case needs a line of at least 1.
    std::string line(c.line - 1, 'x');
    line += '\n';
    AddPendingOutput(out, line);
    // The bound itself still fits: limit - 10 plus 10 is kept, while limit - 9 plus 10 is one byte
    // over and leaves the waiting bytes as they were.
    EXPECT_EQ(out.bytes.size(), c.waiting + (c.kept ? c.line : 0)) << c.name;
    EXPECT_EQ(out.droppedTotal, c.kept ? 0u : 1u) << c.name;
  }
}

TEST(PendingOutput, TheNoteOfDroppedLinesGoesBeforeTheNextLineThatFits) {
  PendingOutput out;
  out.bytes.assign(kPendingOutputLimit, 'w');
  AddPendingOutput(out, "a\n");
  AddPendingOutput(out, "b\n");
  EXPECT_EQ(out.droppedTotal, 2u);
  out.bytes.clear();  // the reader took everything
  AddPendingOutput(out, "c\n");
  EXPECT_EQ(out.bytes, kNoteForTwo + "c\n");
  // The note is given once per run of drops, while droppedTotal keeps its 2.
  AddPendingOutput(out, "d\n");
  EXPECT_EQ(out.bytes, kNoteForTwo + "c\nd\n");
  EXPECT_EQ(out.droppedTotal, 2u);
}

TEST(PendingOutput, ALineThatFitsOnlyWithoutTheNoteIsDropped) {
  PendingOutput out;
  out.bytes.assign(kPendingOutputLimit, 'w');
  AddPendingOutput(out, "a\n");
  AddPendingOutput(out, "b\n");
  // Two bytes are free, just enough for "c\n", but the note for the two earlier drops is still
  // owed and must fit along with it.
  out.bytes.assign(kPendingOutputLimit - 2, 'w');
  EXPECT_FALSE(plat::PendingOutputFits(out, "c\n"));
  AddPendingOutput(out, "c\n");
  EXPECT_EQ(out.bytes.size(), kPendingOutputLimit - 2);
  EXPECT_EQ(out.droppedTotal, 3u);
}

TEST(PendingOutput, ABrokenOutputDropsWhatWaitsAndEveryLineAfter) {
  PendingOutput out;
  AddPendingOutput(out, "a\n");
  // Breaking discards "a\n" without counting it, so the total of 1 below is "b\n" alone.
  plat::BreakPendingOutput(out);
  EXPECT_EQ(out.bytes, "");
  AddPendingOutput(out, "b\n");
  EXPECT_EQ(out.bytes, "");
  EXPECT_EQ(out.droppedTotal, 1u);
}

}  // namespace
