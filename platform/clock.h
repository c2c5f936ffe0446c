// Time: broken-down local and UTC times, file-time conversion and the zone's standard offset.
#pragma once

#include <cstdint>

namespace plat {

// A broken-down date and time, field by field as the log and date formats read it.
struct CivilTime {
  uint16_t wYear;
  uint16_t wMonth;      // 1 = January
  uint16_t wDayOfWeek;  // 0 = Sunday
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

void LocalTimeNow(CivilTime* out);
void UtcTimeNow(CivilTime* out);  // UTC
// Seconds since 1970 (UTC) to broken-down UTC. 0, or -1 when it cannot be converted.
[[nodiscard]] int UnixTimeToCivilTime(int64_t seconds, CivilTime* out);
// Seconds since 1970 (UTC) to broken-down local time, with the offset in force at that
// moment. 0, or -1 when it cannot be converted.
[[nodiscard]] int UnixTimeToLocalCivilTime(int64_t seconds, CivilTime* out);
// The zone's standard bias in minutes (UTC = local + bias); the daylight offset is never used.
// Looked up again at most once a minute; RefreshTimeZone makes the next call look it up.
int TimeZoneBiasMinutes();
void RefreshTimeZone();
// A monotonic clock in milliseconds, for time-outs.
int64_t MonotonicMs();
// The wall clock in milliseconds since 1970 (UTC), to compare with file times.
int64_t UnixTimeMs();
void SleepMs(int milliseconds);

}  // namespace plat
