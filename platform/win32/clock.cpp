// Time on Windows: the system's local time, UTC, file-time conversion and the time zone.
#include "platform/win32/windows_api.h"

#include <climits>

#include "platform/clock.h"
#include "platform/zone_reading.h"

namespace plat {
namespace {

// File times count 100-nanosecond ticks from 1601; Unix times count seconds from 1970.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
// The last second of the year 30827, the last year a file time holds (from 1970).
constexpr int64_t kLastFileTimeSecond = 910670515199LL;

void FromSystemTime(const SYSTEMTIME& st, CivilTime* out) {
  out->wYear = st.wYear;
  out->wMonth = st.wMonth;
  out->wDayOfWeek = st.wDayOfWeek;
  out->wDay = st.wDay;
  out->wHour = st.wHour;
  out->wMinute = st.wMinute;
  out->wSecond = st.wSecond;
  out->wMilliseconds = st.wMilliseconds;
}

// Seconds since 1970 as a file time. False when it lies outside what one can hold.
bool ToFileTime(int64_t seconds, FILETIME* out) {
  if (seconds < -kSecondsFrom1601To1970 || seconds > kLastFileTimeSecond) {
    ::SetLastError(ERROR_ARITHMETIC_OVERFLOW);
    return false;
  }
  uint64_t ticks = uint64_t(seconds + kSecondsFrom1601To1970) * uint64_t(kTicksPerSecond);
  out->dwLowDateTime = DWORD(ticks);
  out->dwHighDateTime = DWORD(ticks >> 32);
  return true;
}

}  // namespace

void LocalTimeNow(CivilTime* out) {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  FromSystemTime(st, out);
}

void UtcTimeNow(CivilTime* out) {
  SYSTEMTIME st;
  ::GetSystemTime(&st);
  FromSystemTime(st, out);
}

int UnixTimeToCivilTime(int64_t seconds, CivilTime* out) {
  FILETIME ft;
  SYSTEMTIME st;
  if (!ToFileTime(seconds, &ft) || !::FileTimeToSystemTime(&ft, &st)) return -1;
  FromSystemTime(st, out);
  return 0;
}

int UnixTimeToLocalCivilTime(int64_t seconds, CivilTime* out) {
  FILETIME ft;
  SYSTEMTIME utc;
  SYSTEMTIME local;
  // The zone's rules for that moment's year, daylight saving included.
  if (!ToFileTime(seconds, &ft) || !::FileTimeToSystemTime(&ft, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return -1;
  FromSystemTime(local, out);
  return 0;
}

int ReadZoneBiasMinutes(int* bias) {
  TIME_ZONE_INFORMATION zone;
  if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return -1;
  // Standard time: UTC = local + Bias + StandardBias; the daylight bias is never used.
  *bias = int(zone.Bias + zone.StandardBias);
  return 0;
}

int64_t MonotonicMs() { return int64_t(::GetTickCount64()); }

int64_t UnixTimeMs() {
  FILETIME ft;
  ::GetSystemTimeAsFileTime(&ft);
  int64_t ticks = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return ticks / kTicksPerMs - kSecondsFrom1601To1970 * 1000;
}

void SleepMs(int milliseconds) { ::Sleep(milliseconds < 0 ? 0 : DWORD(milliseconds)); }

}  // namespace plat
