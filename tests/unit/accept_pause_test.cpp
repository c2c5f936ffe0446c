// The lines about accepts that fail for lack of descriptors, and the number of processes a
// descriptor limit holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "server/accept_pause.h"
#include "server/descriptor_budget.h"

namespace {

constexpr const char* kCause = "Too many open files";

// A run of events: a failed accept ("fail") or one that worked ("ok") at a time, and the
// line each must write ("" for none).
struct Event {
  const char* what;
  int64_t atMs;
  const char* line;
};

void Replay(const std::vector<Event>& events) {
  olb::ShortageReport report;
  for (const Event& e : events) {
    SCOPED_TRACE(std::string(e.what) + " at " + std::to_string(e.atMs));
    std::string line = std::string(e.what) == "fail" ? report.Failed(e.atMs, kCause)
                                                     : report.Recovered(e.atMs);
    EXPECT_EQ(line, e.line);
  }
}

TEST(ShortageReport, OneLineAtOnceThenAtMostOneASecondCountingWhatItHeldBack) {
  Replay({
      {"fail", 1000, "Accepting paused: Too many open files"},
      {"fail", 1100, ""},
      {"fail", 1999, ""},
      // A second after the last line: a line with the two held back.
      {"fail", 2000, "Accepting paused: Too many open files (2 more held back)"},
      {"fail", 2100, ""},
      // Accepting works again, but within the second: the failure stays counted.
      {"ok", 2500, ""},
      {"ok", 3000, "Accepting paused: Too many open files (1 more held back)"},
      // Nothing held back: nothing to say.
      {"ok", 5000, ""},
      // A new shortage long after: a line at once again.
      {"fail", 9000, "Accepting paused: Too many open files"},
  });
}

TEST(ShortageReport, AcceptsThatWorkBeforeAnyFailureWriteNothing) {
  Replay({{"ok", 0, ""}, {"ok", 5000, ""}, {"fail", 6000, "Accepting paused: Too many open files"}});
}

TEST(DescriptorBudget, ProcessesThatFitAndTheNoteThatNamesThem) {
  struct Case {
    int64_t limit;
    int64_t fit;
  } cases[] = {
      {plat::kNoDescriptorLimit, -1},  // no limit holds any number
      {0, 0},
      {64, 0},  // the server's own descriptors alone
      {69, 0},
      {70, 1},
      {256, 32},
      {1024, 160},
      {6058, 999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(olb::ProcessesThatFit(c.limit), c.fit);
  }
  EXPECT_EQ(olb::DescriptorLimitNote(256, 999),
            "the limit of 256 open files holds 32 processes and their files, not the 999 of "
            "\"Max Processes\": connections beyond them wait to be accepted (raise the limit "
            "with ulimit -n or LimitNOFILE, or lower \"Max Processes\")");
  EXPECT_EQ(olb::DescriptorLimitNote(256, 32), "");
  EXPECT_EQ(olb::DescriptorLimitNote(6058, 999), "");
  EXPECT_EQ(olb::DescriptorLimitNote(plat::kNoDescriptorLimit, 999), "");
  EXPECT_NE(olb::DescriptorLimitNote(64, 1), "");
}

}  // namespace
