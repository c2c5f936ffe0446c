// Time on POSIX: the C library's local time, UTC and zone data.
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <climits>

#include "platform/zone_reading.h"

namespace plat {
namespace {

void FromTm(const struct tm& tm, int milliseconds, CivilTime* out) {
  out->wYear = uint16_t(tm.tm_year + 1900);
  out->wMonth = uint16_t(tm.tm_mon + 1);
  out->wDayOfWeek = uint16_t(tm.tm_wday);
  out->wDay = uint16_t(tm.tm_mday);
  out->wHour = uint16_t(tm.tm_hour);
  out->wMinute = uint16_t(tm.tm_min);
  // A leap second, which the C library may give as 60, is stored as 59.
  out->wSecond = uint16_t(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  out->wMilliseconds = uint16_t(milliseconds);
}

// The years a Windows file time can hold; the server's dates never leave them.
constexpr int kFirstFileTimeYear = 1601;
constexpr int kLastFileTimeYear = 30827;

// Checked before FromTm, whose 16-bit year would otherwise wrap: year 70000 would be stored as
// 4464.
bool InFileTimeRange(const struct tm& tm) {
  int year = tm.tm_year + 1900;
  return year >= kFirstFileTimeYear && year <= kLastFileTimeYear;
}

}  // namespace

void LocalTimeNow(CivilTime* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  FromTm(tm, int(ts.tv_nsec / 1000000), out);
}

void UtcTimeNow(CivilTime* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  FromTm(tm, int(ts.tv_nsec / 1000000), out);
}

int UnixTimeToCivilTime(int64_t seconds, CivilTime* out) {
  time_t t = time_t(seconds);
  struct tm tm;
  // The null test comes first because a failed conversion gives no usable `tm`; *out is written
  // only on success.
  if (gmtime_r(&t, &tm) == nullptr || !InFileTimeRange(tm)) {
    errno = EOVERFLOW;
    return -1;
  }
  FromTm(tm, 0, out);
  return 0;
}

int UnixTimeToLocalCivilTime(int64_t seconds, CivilTime* out) {
  time_t t = time_t(seconds);
  struct tm tm;
  // The range is judged on the local year, so a moment near either limit can pass here and fail in
  // UnixTimeToCivilTime.
  if (localtime_r(&t, &tm) == nullptr || !InFileTimeRange(tm)) {
    errno = EOVERFLOW;
    return -1;
  }
  FromTm(tm, 0, out);
  return 0;
}

int ReadZoneBiasMinutes(int* bias) {
  // Sets `timezone` from the current zone. One hour east of UTC gives -3600 there and a bias of
  // -60; daylight saving is not included.
  tzset();
  // `timezone` is seconds west of UTC for the zone's standard time: UTC = local + bias.
  *bias = int(timezone / 60);
  return 0;
}

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t UnixTimeMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int milliseconds) {
  // 1500 becomes 1 s and 500000000 ns. An interrupting signal leaves the remaining time in `ts`,
  // so the loop sleeps only what is left; a negative value fails with EINVAL and returns at once.
  struct timespec ts = {milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
