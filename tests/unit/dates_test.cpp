// The two date forms: fixed layouts, name tables, digit padding, the zone suffix.
#include "http/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace olb {
namespace {

// The weekday comes before the day of the month and counts from 0 for Sunday: `Make(2021, 6, 0, 6,
// ...)` is Sun, 06 Jun 2021. Nothing here checks that the two agree, and the casts keep 16 bits,
// so 65535 is the largest value that passes unchanged.
plat::CivilTime Make(int year, int month, int dayOfWeek, int day, int hour, int minute,
                     int second) {
  plat::CivilTime t{};
  t.wYear = uint16_t(year);
  t.wMonth = uint16_t(month);
  t.wDayOfWeek = uint16_t(dayOfWeek);
  t.wDay = uint16_t(day);
  t.wHour = uint16_t(hour);
  t.wMinute = uint16_t(minute);
  t.wSecond = uint16_t(second);
  // A nonzero value, so that milliseconds slipping into the output would break the exact
  // comparisons.
  t.wMilliseconds = 999;  // never written
  return t;
}

struct DateCase {
  plat::CivilTime time;
  const char* response;
  const char* log;  // without the zone suffix
};

const DateCase kDateCases[] = {
    {Make(1999, 1, 4, 7, 8, 5, 45), "Thu, 07 Jan 1999 08:05:45 GMT", "07/Jan/1999:08:05:45"},
    {Make(2000, 1, 6, 1, 0, 0, 0), "Sat, 01 Jan 2000 00:00:00 GMT", "01/Jan/2000:00:00:00"},
    {Make(2000, 2, 2, 29, 12, 30, 1), "Tue, 29 Feb 2000 12:30:01 GMT", "29/Feb/2000:12:30:01"},
    {Make(2021, 6, 0, 6, 8, 9, 7), "Sun, 06 Jun 2021 08:09:07 GMT", "06/Jun/2021:08:09:07"},
    {Make(2099, 12, 5, 31, 23, 59, 59), "Fri, 31 Dec 2099 23:59:59 GMT", "31/Dec/2099:23:59:59"},
    {Make(2023, 3, 1, 13, 10, 20, 30), "Mon, 13 Mar 2023 10:20:30 GMT", "13/Mar/2023:10:20:30"},
    // Fields the platform never produces keep the length.
    {Make(12345, 0, 7, 100, 24, 60, 61), "???, 99 ??? 9999 24:60:61 GMT", "99/?\?\?/9999:24:60:61"},
    {Make(99, 13, 65535, 0, 65535, 0, 0), "???, 00 ??? 0099 99:00:00 GMT",
     "00/?\?\?/0099:99:00:00"},
};

TEST(DatesTest, BothFormsMatchTheTable) {
  for (const DateCase& c : kDateCases) {
    char response[kRfc1123DateSize];
    // With the buffer full of 'x', the terminating zero has to come from the formatter and not
    // from a lucky stack.
    std::memset(response, 'x', sizeof response);
    FormatRfc1123Date(response, c.time);
    EXPECT_STREQ(response, c.response);
    EXPECT_EQ(std::strlen(response), 29u);

    char log[kLogDateSize];
    std::memset(log, 'x', sizeof log);
    FormatLogDateWithBias(log, c.time, 300);
    EXPECT_EQ(std::string(log), std::string(c.log) + " -0500");
    // 20 characters of date and time, then 6 of suffix.
    EXPECT_EQ(std::strlen(log), 26u);
  }
}

// The bias is in minutes, UTC minus local time, so the printed sign is the opposite one: 300 is 5
// * 60 and gives -0500, -330 gives +0530. Zero takes the minus sign.
TEST(DatesTest, ZoneSuffixFromBias) {
  const struct {
    int bias;
    const char* suffix;
  } cases[] = {
      {300, " -0500"}, {-60, " +0100"},  {-330, " +0530"}, {210, " -0330"},
      {0, " -0000"},   {-840, " +1400"}, {720, " -1200"},
  };
  plat::CivilTime t = Make(1999, 1, 4, 7, 8, 5, 45);
  for (const auto& c : cases) {
    char log[kLogDateSize];
    FormatLogDateWithBias(log, t, c.bias);
    EXPECT_EQ(std::string(log), std::string("07/Jan/1999:08:05:45") + c.suffix) << c.bias;
  }
  // A bias far outside any zone still gives 26 characters.
  for (int bias : {100000, -100000, 6000, -5999}) {
    char log[kLogDateSize];
    FormatLogDateWithBias(log, t, bias);
    // Just the length is fixed here, not the digits. 5999 minutes is 99:59, the most that two hour
    // digits hold; 6000 already needs three.
    EXPECT_EQ(std::strlen(log), 26u) << bias;
  }
}

// Runs FormatLogDate with TZ set, then puts the previous zone back.
class ZoneTest : public ::testing::Test {
 protected:
  // The value is copied because a later setenv may invalidate the pointer getenv returned.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) oldZone_ = old;
  }
  void TearDown() override {
    if (hadZone_)
      setenv("TZ", oldZone_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    plat::RefreshTimeZone();
  }
  // The order matters: tzset reads the TZ just set, and the platform's zone is refreshed after it,
  // before the date is formatted.
  std::string FormatIn(const char* zone, const plat::CivilTime& t) {
    setenv("TZ", zone, 1);
    tzset();
    plat::RefreshTimeZone();
    char log[kLogDateSize];
    FormatLogDate(log, t);
    return log;
  }

 private:
  // Tells an unset TZ from an empty one, so that TearDown can restore either.
  bool hadZone_ = false;
  std::string oldZone_;
};

// Summer time would make EST5EDT -0400 and CET-1CEST +0200 in July; the standard offsets are
// expected instead. The clock fields are printed as given, 12:00:00 in each zone. POSIX zone
// strings count westward, hence IST-5:30 for +0530.
TEST_F(ZoneTest, StandardOffsetOfTheLocalZoneEvenInSummer) {
  plat::CivilTime july = Make(2023, 7, 6, 15, 12, 0, 0);
  EXPECT_EQ(FormatIn("UTC", july), "15/Jul/2023:12:00:00 -0000");
  EXPECT_EQ(FormatIn("EST5EDT", july), "15/Jul/2023:12:00:00 -0500");
  EXPECT_EQ(FormatIn("IST-5:30", july), "15/Jul/2023:12:00:00 +0530");
  plat::CivilTime january = Make(1999, 1, 4, 7, 8, 5, 45);
  EXPECT_EQ(FormatIn("EST5EDT", january), "07/Jan/1999:08:05:45 -0500");
  EXPECT_EQ(FormatIn("CET-1CEST", july), "15/Jul/2023:12:00:00 +0100");
}

}  // namespace
}  // namespace olb
