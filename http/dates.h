// The two date forms the server writes: the response form and the log form.
#pragma once

#include <cstddef>

#include "platform/clock.h"

namespace olb {

constexpr size_t kRfc1123DateSize = 30;  // 29 characters and the NUL
constexpr size_t kLogDateSize = 27;      // 26 characters and the NUL

// "Thu, 07 Jan 1999 08:05:45 GMT" from a UTC time.
void FormatRfc1123Date(char* out, const plat::CivilTime& time);
// "07/Jan/1999:08:05:45 -0500": the fields as given and the zone's standard offset.
void FormatLogDate(char* out, const plat::CivilTime& time);
// The same with the bias (minutes, UTC = local + bias) given, for tests.
void FormatLogDateWithBias(char* out, const plat::CivilTime& time, int biasMinutes);

}  // namespace olb
