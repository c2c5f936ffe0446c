// Accepting that fails for lack of descriptors: the server stops accepting for a moment,
// leaving the connections queued, and says why in one line at most once a second.
#pragma once

#include <cstdint>
#include <string>

namespace olb {

// How long accepting pauses after it failed for lack of descriptors.
constexpr int kAcceptPauseMs = 100;
// The shortest time between two lines about it.
constexpr int64_t kShortageLinePeriodMs = 1000;

// The error-log line for a shortage whose system text is `cause`, counting the failures
// that wrote no line of their own since the line before.
std::string ShortageLine(const std::string& cause, uint64_t heldBack);

// The lines of a run of failed accepts: the first failure writes one at once; a failure
// less than kShortageLinePeriodMs after the last line is counted instead, and the next line
// written says how many were held back.
class ShortageReport {
 public:
  // A failure at `nowMs`: the line to write now, or "".
  std::string Failed(int64_t nowMs, const std::string& cause);
  // An accept that worked at `nowMs`: the line for failures still held back when one may be
  // written now, else "" (they stay counted for the next line).
  std::string Recovered(int64_t nowMs);

 private:
  bool wrote_ = false;
  int64_t lastLineMs_ = 0;
  uint64_t heldBack_ = 0;
  std::string cause_;
};

}  // namespace olb
