// Time: broken-down local and UTC times, file-time conversion and the zone's standard offset.
#pragma once

#include <cstdint>

struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;      // 1 = January
  uint16_t wDayOfWeek;  // 0 = Sunday
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

namespace plat {

void GetLocalTime(SYSTEMTIME* out);
void GetSystemTime(SYSTEMTIME* out);  // UTC
// Seconds since 1970 (UTC) to broken-down UTC. 0, or -1 when it cannot be converted.
[[nodiscard]] int UnixTimeToSystemTime(int64_t seconds, SYSTEMTIME* out);
// Seconds since 1970 (UTC) to broken-down local time, with the offset in force at that
// moment. 0, or -1 when it cannot be converted.
[[nodiscard]] int UnixTimeToLocalSystemTime(int64_t seconds, SYSTEMTIME* out);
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
