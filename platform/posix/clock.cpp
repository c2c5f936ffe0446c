// Time on POSIX: the C library's local time, UTC and zone data.
#include "platform/clock.h"

#include <time.h>

#include <cerrno>

namespace plat {
namespace {

// struct tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2 and is
// stored as 2024 and 3.
void FromTm(const struct tm& tm, int milliseconds, SYSTEMTIME* out) {
  out->wYear = uint16_t(tm.tm_year + 1900);
  out->wMonth = uint16_t(tm.tm_mon + 1);
  out->wDayOfWeek = uint16_t(tm.tm_wday);
  out->wDay = uint16_t(tm.tm_mday);
  out->wHour = uint16_t(tm.tm_hour);
  out->wMinute = uint16_t(tm.tm_min);
  // A leap second can arrive as 60; it is held at 59 so that the field stays within 0 to 59.
  out->wSecond = uint16_t(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  out->wMilliseconds = uint16_t(milliseconds);
}

}  // namespace

void GetLocalTime(SYSTEMTIME* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  FromTm(tm, int(ts.tv_nsec / 1000000), out);
}

void GetSystemTime(SYSTEMTIME* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  FromTm(tm, int(ts.tv_nsec / 1000000), out);
}

int UnixTimeToSystemTime(int64_t seconds, SYSTEMTIME* out) {
  time_t t = time_t(seconds);
  struct tm tm;
  // The year must fit SYSTEMTIME's range of 1601 to 30827; otherwise `out` is left untouched.
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1601 || tm.tm_year + 1900 > 30827) {
    errno = EOVERFLOW;
    return -1;
  }
  FromTm(tm, 0, out);
  return 0;
}

int TimeZoneBiasMinutes() {
  tzset();
  // `timezone` is seconds west of UTC for the zone's standard time: UTC = local + bias.
  return int(timezone / 60);
}

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(int milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns, as nanosleep refuses a nanosecond part of a full second
  // or more.
  struct timespec ts = {milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep stores the time left in `ts`, so the next round
  // sleeps only the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
