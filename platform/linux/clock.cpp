// Time on POSIX: the C library's local time, UTC and zone data.
#include "platform/clock.h"

#include <time.h>

#include <cerrno>
#include <climits>
#include <mutex>

namespace plat {
namespace {

void FromTm(const struct tm& tm, int milliseconds, CivilTime* out) {
  out->wYear = uint16_t(tm.tm_year + 1900);
  out->wMonth = uint16_t(tm.tm_mon + 1);
  out->wDayOfWeek = uint16_t(tm.tm_wday);
  out->wDay = uint16_t(tm.tm_mday);
  out->wHour = uint16_t(tm.tm_hour);
  out->wMinute = uint16_t(tm.tm_min);
  out->wSecond = uint16_t(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  out->wMilliseconds = uint16_t(milliseconds);
}

// The years a Windows file time can hold; the server's dates never leave them.
constexpr int kFirstFileTimeYear = 1601;
constexpr int kLastFileTimeYear = 30827;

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
  if (localtime_r(&t, &tm) == nullptr || !InFileTimeRange(tm)) {
    errno = EOVERFLOW;
    return -1;
  }
  FromTm(tm, 0, out);
  return 0;
}

namespace {
std::mutex gZoneLock;
int64_t gZoneCheckedAt = INT64_MIN;
}  // namespace

void RefreshTimeZone() {
  std::lock_guard<std::mutex> hold(gZoneLock);
  gZoneCheckedAt = INT64_MIN;
}

int TimeZoneBiasMinutes() {
  // tzset() reads the zone file again at every call; the zone is looked up again at most
  // once a minute, which still follows a change of the machine's zone.
  constexpr int64_t kZoneRecheckMs = 60 * 1000;
  static int bias = 0;
  std::lock_guard<std::mutex> hold(gZoneLock);
  int64_t& checkedAt = gZoneCheckedAt;
  int64_t now = MonotonicMs();
  if (checkedAt == INT64_MIN || now - checkedAt >= kZoneRecheckMs) {
    tzset();
    // `timezone` is seconds west of UTC for the zone's standard time: UTC = local + bias.
    bias = int(timezone / 60);
    checkedAt = now;
  }
  return bias;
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
  struct timespec ts = {milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace plat
