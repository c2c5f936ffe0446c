// The lines about accepts that failed for lack of descriptors.
#include "server/accept_pause.h"

namespace olb {

// A line from either a failure or a success restarts the period and clears the count, so no
// held-back failure is reported twice.
std::string ShortageLine(const std::string& cause, uint64_t heldBack) {
  std::string line = "Accepting paused: " + cause;
  if (heldBack > 0) line += " (" + std::to_string(heldBack) + " more held back)";
  return line;
}

std::string ShortageReport::Failed(int64_t nowMs, const std::string& cause) {
  cause_ = cause;
  // The clock may read under 1000 at the first failure, which wrote_ lets through.
  if (wrote_ && nowMs - lastLineMs_ < kShortageLinePeriodMs) {
    ++heldBack_;
    return "";
  }
  std::string line = ShortageLine(cause, heldBack_);
  wrote_ = true;
  lastLineMs_ = nowMs;
  heldBack_ = 0;
  return line;
}

std::string ShortageReport::Recovered(int64_t nowMs) {
  // A count above 0 implies an earlier line, so wrote_ needs no test.
  if (heldBack_ == 0 || nowMs - lastLineMs_ < kShortageLinePeriodMs) return "";
  std::string line = ShortageLine(cause_, heldBack_);
  lastLineMs_ = nowMs;
  heldBack_ = 0;
  return line;
}

}  // namespace olb
