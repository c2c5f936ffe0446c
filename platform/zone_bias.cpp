// The time zone's standard bias, looked up again at most once a minute: the system's look
// may read the zone's files at every call, and once a minute still follows a change of the
// machine's zone.
#include <climits>
#include <mutex>

#include "platform/clock.h"
#include "platform/zone_reading.h"

namespace plat {
namespace {

constexpr int64_t kZoneRecheckMs = 60 * 1000;

std::mutex gZoneLock;
int64_t gZoneCheckedAt = INT64_MIN;  // under gZoneLock
int gZoneBias = 0;                   // under gZoneLock

}  // namespace

void RefreshTimeZone() {
  std::lock_guard<std::mutex> hold(gZoneLock);
  gZoneCheckedAt = INT64_MIN;
}

int TimeZoneBiasMinutes() {
  std::lock_guard<std::mutex> hold(gZoneLock);
  int64_t now = MonotonicMs();
  if (gZoneCheckedAt == INT64_MIN || now - gZoneCheckedAt >= kZoneRecheckMs) {
    int bias = 0;
    if (ReadZoneBiasMinutes(&bias) == 0) gZoneBias = bias;
    gZoneCheckedAt = now;
  }
  return gZoneBias;
}

}  // namespace plat
