// The numbers of the configuration (settings and table counts): which texts the server
// accepts for each. The loaders, the configuration check and olbcfg all use these rules, so
// the editor refuses exactly what the server would refuse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"

namespace olb {

// Every number is read through a 5-byte buffer: at most 4 characters.
inline constexpr size_t kConfigNumberDigits = 4;
inline constexpr long kLargestConfigNumber = 9999;

// The values a number may take, both ends included.
struct NumberRange {
  long lowest;
  long highest;
};
// Counts, process numbers and times: any value the digits can write.
inline constexpr NumberRange kAnyConfigNumber{0, kLargestConfigNumber};
// "Port": 0 would make the system choose a port no client knows.
inline constexpr NumberRange kPortRange{1, kLargestConfigNumber};
// "Max Processes": a pool without a process serves nothing. A start with 0 still starts
// (the first connection then meets the pool's critical error); the check refuses it.
inline constexpr NumberRange kMaxProcessesRange{1, kLargestConfigNumber};

// "Max Script Output", in MiB: what a script may write to its standard output, and to its
// standard error, before it is ended. Optional; a limit of 0 would end every script that
// writes a word.
inline constexpr NumberRange kMaxScriptOutputRange{1, kLargestConfigNumber};
inline constexpr long kDefaultMaxScriptOutputMiB = 1024;

// Reads `text` as 1 to kConfigNumberDigits decimal digits (no blank, sign or other
// character) whose value lies in `range`. True with *value set; false otherwise.
inline bool ParseConfigNumber(std::string_view text, NumberRange range, long* value) {
  if (text.empty() || text.size() > kConfigNumberDigits) return false;
  long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number < range.lowest || number > range.highest) return false;
  *value = number;
  return true;
}

// The rule in words, for the messages that refuse a text.
inline std::string ConfigNumberRule(NumberRange range) {
  return "a number from " + std::to_string(range.lowest) + " to " + std::to_string(range.highest) +
         " in decimal digits";
}

// The range a configuration that is to serve needs for the setting `name` of "HTTPD".
inline NumberRange SettingNumberRange(std::string_view name) {
  if (EqualsNoCase(name, "Port") || EqualsNoCase(name, "HTTPS Port")) return kPortRange;
  if (EqualsNoCase(name, "Max Processes")) return kMaxProcessesRange;
  if (EqualsNoCase(name, "Max Script Output")) return kMaxScriptOutputRange;
  return kAnyConfigNumber;
}

}  // namespace olb
