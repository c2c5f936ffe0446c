// The response date form (RFC 1123, "Last-Modified") and the log date form with the local
// zone's standard offset. Both write fixed-length texts whatever the field values.
#include "http/dates.h"

#include <cstdint>

namespace olb {
namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Written for a day of the week or a month the tables lack, so the length stays fixed.
constexpr const char* kUnknownName = "???";
constexpr int kMaxTwoDigits = 99;
constexpr int kMaxFourDigits = 9999;
constexpr int kMinutesPerHour = 60;

const char* DayName(uint16_t dayOfWeek) {
  return dayOfWeek < 7 ? kDayNames[dayOfWeek] : kUnknownName;
}
const char* MonthName(uint16_t month) {
  return (month >= 1 && month <= 12) ? kMonthNames[month - 1] : kUnknownName;
}

// Writes `width` decimal digits of `value`, clamped to the largest such number, with
// leading zeros. Returns the position after them.
char* PutDigits(char* out, int value, int width, int maxValue) {
  if (value > maxValue) value = maxValue;
  if (value < 0) value = 0;
  for (int i = width - 1; i >= 0; --i) {
    out[i] = char('0' + value % 10);
    value /= 10;
  }
  return out + width;
}
char* PutName(char* out, const char* name) {
  for (int i = 0; i < 3; ++i) out[i] = name[i];
  return out + 3;
}
char* PutChar(char* out, char c) {
  *out = c;
  return out + 1;
}
char* PutText(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

}  // namespace

void FormatRfc1123Date(char* out, const plat::CivilTime& time) {
  char* p = out;
  p = PutName(p, DayName(time.wDayOfWeek));
  p = PutText(p, ", ");
  p = PutDigits(p, time.wDay, 2, kMaxTwoDigits);
  p = PutChar(p, ' ');
  p = PutName(p, MonthName(time.wMonth));
  p = PutChar(p, ' ');
  p = PutDigits(p, time.wYear, 4, kMaxFourDigits);
  p = PutChar(p, ' ');
  p = PutDigits(p, time.wHour, 2, kMaxTwoDigits);
  p = PutChar(p, ':');
  p = PutDigits(p, time.wMinute, 2, kMaxTwoDigits);
  p = PutChar(p, ':');
  p = PutDigits(p, time.wSecond, 2, kMaxTwoDigits);
  p = PutText(p, " GMT");
  *p = '\0';
}

void FormatLogDateWithBias(char* out, const plat::CivilTime& time, int biasMinutes) {
  char* p = out;
  p = PutDigits(p, time.wDay, 2, kMaxTwoDigits);
  p = PutChar(p, '/');
  p = PutName(p, MonthName(time.wMonth));
  p = PutChar(p, '/');
  p = PutDigits(p, time.wYear, 4, kMaxFourDigits);
  p = PutChar(p, ':');
  p = PutDigits(p, time.wHour, 2, kMaxTwoDigits);
  p = PutChar(p, ':');
  p = PutDigits(p, time.wMinute, 2, kMaxTwoDigits);
  p = PutChar(p, ':');
  p = PutDigits(p, time.wSecond, 2, kMaxTwoDigits);
  p = PutChar(p, ' ');
  // UTC = local + bias: a negative bias is a zone ahead of UTC, and a zero bias is "-".
  p = PutChar(p, biasMinutes < 0 ? '+' : '-');
  long magnitude = biasMinutes < 0 ? -long(biasMinutes) : long(biasMinutes);
  long hours = magnitude / kMinutesPerHour;
  int minutes = int(magnitude % kMinutesPerHour);
  p = PutDigits(p, hours > kMaxTwoDigits ? kMaxTwoDigits : int(hours), 2, kMaxTwoDigits);
  p = PutDigits(p, minutes, 2, kMaxTwoDigits);
  *p = '\0';
}

void FormatLogDate(char* out, const plat::CivilTime& time) {
  FormatLogDateWithBias(out, time, plat::TimeZoneBiasMinutes());
}

}  // namespace olb
