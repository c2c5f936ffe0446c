// The dotted-quad reader. Portable code: no system call.
#include <array>
#include <bit>

#include "platform/sockets.h"

namespace plat {
namespace {

constexpr int kPartCount = 4;
constexpr int kMaxPartDigits = 3;
constexpr unsigned kMaxPartValue = 255;

}  // namespace

bool ParseIPv4(const char* text, uint32_t* address) {
  if (text == nullptr) return false;
  std::array<uint8_t, kPartCount> parts = {};
  const char* p = text;
  for (int part = 0; part < kPartCount; ++part) {
    if (part > 0 && *p++ != '.') return false;
    unsigned value = 0;
    int digits = 0;
    // Takes up to four digits, one more than is valid, so "1234" fails the digit count, while a
    // long run of digits cannot overflow `value`.
    while (*p >= '0' && *p <= '9' && digits < kMaxPartDigits + 1) {
      value = value * 10 + unsigned(*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0 || digits > kMaxPartDigits || value > kMaxPartValue) return false;
    if (digits > 1 && p[-digits] == '0') return false;  // "010" would read as octal elsewhere
    parts[size_t(part)] = uint8_t(value);
  }
  if (*p != '\0') return false;
  *address = std::bit_cast<uint32_t>(parts);
  return true;
}

}  // namespace plat
