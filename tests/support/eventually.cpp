/*
 * Polls a condition against a monotonic deadline, sleeping between tries.
 */
#include "tests/support/eventually.h"

#include <cstdint>

#include "platform/clock.h"

namespace olbtest {

bool Eventually(const std::function<bool()>& done, int timeoutMs, int stepMs) {
  const int64_t deadline = plat::MonotonicMs() + timeoutMs;
  while (plat::MonotonicMs() < deadline) {
    if (done()) return true;
    plat::SleepMs(stepMs);
  }
  // A state reached during the last sleep still counts.
  return done();
}

}  // namespace olbtest
