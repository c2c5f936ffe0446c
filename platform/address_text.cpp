// The text forms of addresses (dotted IPv4, canonical IPv6) and the records of both
// families. Portable code: no system call.
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "platform/sockets.h"

namespace plat {
namespace {

constexpr int kPartCount = 4;
constexpr int kMaxPartDigits = 3;
constexpr unsigned kMaxPartValue = 255;

constexpr int kIPv6Groups = 8;
constexpr int kMaxGroupDigits = 4;
// ::ffff:0:0/96, the IPv6 form of an IPv4 address on a socket of both families.
constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr size_t kIPv4Bytes = 4;

// Gives -1 for any character that is not a hexadecimal digit, so the caller must test the sign
// before adding the result to a value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The family is tested first because the twelve prefix bytes mean something only in an IPv6
// record.
bool IsMapped(const SocketAddress& address) {
  return address.family == kAddressFamilyInet6 &&
         std::memcmp(address.address6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0;
}

// Reads the groups of one side of "::" (or of a whole address without one) from `p` up
// to `end`: hexadecimal groups joined by ":", the last possibly a dotted IPv4 address
// when `tailMayBeIPv4`. Appends their values to `groups`; false on any other text.
bool ReadGroups(const char* p, const char* end, bool tailMayBeIPv4, uint16_t* groups, int* count) {
  // An empty side is valid next to "::": "::1" has no groups before it and "1::" none after it.
  // For a whole address without "::", ParseIPv6 refuses the resulting count of 0.
  if (p == end) return true;
  for (;;) {
    const char* groupEnd = p;
    while (groupEnd < end && *groupEnd != ':') ++groupEnd;
    std::string_view group(p, size_t(groupEnd - p));
    if (groupEnd == end && tailMayBeIPv4 && group.find('.') != std::string_view::npos) {
      char dotted[kAddressTextSize];
      // A dotted address fills two groups, so at most six may precede it. The size test leaves
      // room for the terminating NUL that ParseIPv4 needs, since the view into the text has none.
      if (group.size() >= sizeof dotted || *count > kIPv6Groups - 2) return false;
      std::memcpy(dotted, group.data(), group.size());
      dotted[group.size()] = '\0';
      uint32_t ipv4 = 0;
      if (!ParseIPv4(dotted, &ipv4)) return false;
      uint8_t bytes[kIPv4Bytes];
      std::memcpy(bytes, &ipv4, sizeof bytes);
      groups[(*count)++] = uint16_t(bytes[0] << 8 | bytes[1]);
      groups[(*count)++] = uint16_t(bytes[2] << 8 | bytes[3]);
      return true;
    }
    // The count is tested before the store below, which keeps a text of nine or more groups inside
    // the array. Four digits at most also mean that the value fits 16 bits.
    if (group.empty() || group.size() > size_t(kMaxGroupDigits) || *count >= kIPv6Groups)
      return false;
    unsigned value = 0;
    for (char c : group) {
      int digit = HexValue(c);
      if (digit < 0) return false;
      value = value * 16 + unsigned(digit);
    }
    groups[(*count)++] = uint16_t(value);
    if (groupEnd == end) return true;
    p = groupEnd + 1;
    if (p == end) return false;  // a trailing single ":"
  }
}

bool ParseIPv6(const char* text, SocketAddress* address) {
  const char* end = text + std::strlen(text);
  const char* gap = std::strstr(text, "::");
  uint16_t head[kIPv6Groups] = {};
  uint16_t tail[kIPv6Groups] = {};
  int headCount = 0;
  int tailCount = 0;
  if (gap == nullptr) {
    if (!ReadGroups(text, end, true, head, &headCount) || headCount != kIPv6Groups) return false;
  } else {
    if (std::strstr(gap + 2, "::") != nullptr) return false;  // one "::" at most
    if (!ReadGroups(text, gap, false, head, &headCount)) return false;
    if (gap + 2 < end && gap[2] == ':') return false;  // ":::"
    if (!ReadGroups(gap + 2, end, true, tail, &tailCount)) return false;
    // "::" stands for at least one zero group.
    if (headCount + tailCount > kIPv6Groups - 1) return false;
  }
  // Built apart and copied at the end, so a text that is refused leaves the caller's record
  // unchanged.
  SocketAddress result;
  result.family = kAddressFamilyInet6;
  uint16_t groups[kIPv6Groups] = {};
  for (int i = 0; i < headCount; ++i) groups[i] = head[i];
  // The groups after "::" are aligned to the end and those between stay zero: in "2001:db8::1" the
  // head fills groups 0 and 1, and the tail's single group lands at 8 - 1 + 0 = 7.
  for (int i = 0; i < tailCount; ++i) groups[kIPv6Groups - tailCount + i] = tail[i];
  for (int i = 0; i < kIPv6Groups; ++i) {
    result.address6[size_t(2 * i)] = uint8_t(groups[i] >> 8);
    result.address6[size_t(2 * i + 1)] = uint8_t(groups[i] & 0xff);
  }
  *address = result;
  return true;
}

// Appends one group in lower-case hexadecimal without leading zeros.
char* AppendGroup(char* out, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xf;
    // The last digit is written even when it is zero, so a zero group gives "0" and 0x0db8 gives
    // "db8".
    if (digit == 0 && !started && shift > 0) continue;
    started = true;
    *out++ = kDigits[digit];
  }
  return out;
}

void FormatIPv6(const std::array<uint8_t, kIPv6AddressBytes>& bytes, char* out) {
  unsigned groups[kIPv6Groups];
  for (int i = 0; i < kIPv6Groups; ++i)
    groups[i] = unsigned(bytes[size_t(2 * i)]) << 8 | bytes[size_t(2 * i + 1)];
  // The longest run of zero groups, the first of equal ones; a single zero group stays.
  int bestStart = -1;
  // Starting at 1 with a strict comparison below means that only runs of two or more groups are
  // shortened and that the earlier of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
  // "2001:db8::1:0:0:1".
  int bestLength = 1;
  for (int i = 0; i < kIPv6Groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < kIPv6Groups && groups[i] == 0) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  char* p = out;
  for (int i = 0; i < kIPv6Groups; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // Stops on the run's last group; the loop's own increment then moves past it.
      i += bestLength - 1;
      continue;
    }
    // The group after the run gets no colon, because "::" already ends with one. Without a run the
    // sum is -1 + 1 = 0, which the first test excludes anyway.
    if (i > 0 && i != bestStart + bestLength) *p++ = ':';
    p = AppendGroup(p, groups[i]);
  }
  *p = '\0';
}

}  // namespace

bool ParseIPv4(const char* text, uint32_t* address) {
  if (text == nullptr) return false;
  std::array<uint8_t, kPartCount> parts = {};
  const char* p = text;
  for (int part = 0; part < kPartCount; ++part) {
    if (part > 0 && *p++ != '.') return false;
    unsigned value = 0;
    int digits = 0;
    // Reads up to four digits so that a fourth is seen and refused below, while a long row of
    // digits cannot overflow the value.
    while (*p >= '0' && *p <= '9' && digits < kMaxPartDigits + 1) {
      value = value * 10 + unsigned(*p - '0');
      ++digits;
      ++p;
    }
    if (digits == 0 || digits > kMaxPartDigits || value > kMaxPartValue) return false;
    // `p` is just past the part, so `p[-digits]` is its first digit. A lone "0" is accepted.
    if (digits > 1 && p[-digits] == '0') return false;  // "010" would read as octal elsewhere
    parts[size_t(part)] = uint8_t(value);
  }
  if (*p != '\0') return false;
  *address = std::bit_cast<uint32_t>(parts);
  return true;
}

SocketAddress IPv4SocketAddress(uint32_t address, uint16_t port) {
  SocketAddress result;
  result.family = kAddressFamilyInet;
  result.port = port;
  result.address = address;
  return result;
}

// The last four bytes are copied as they stand, since both forms use network byte order, and the
// port is kept. Any other record comes back unchanged.
SocketAddress Unmapped(const SocketAddress& address) {
  if (!IsMapped(address)) return address;
  uint32_t ipv4 = 0;
  std::memcpy(&ipv4, address.address6.data() + kMappedPrefix.size(), sizeof ipv4);
  return IPv4SocketAddress(ipv4, address.port);
}

bool IsUnspecified(const SocketAddress& address) {
  switch (address.family) {
    case kAddressFamilyInet:
      return address.address == 0;
    case kAddressFamilyInet6:
      for (uint8_t byte : address.address6)
        if (byte != 0) return false;
      return true;
    default:
      return true;
  }
}

void FormatAddress(const SocketAddress& given, char* out) {
  // Unmapping first makes a mapped client print as dotted IPv4, the same text as for a plain IPv4
  // socket.
  SocketAddress address = Unmapped(given);
  if (address.family == kAddressFamilyInet) {
    const auto bytes = std::bit_cast<std::array<uint8_t, kIPv4Bytes>>(address.address);
    char* p = out;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) *p++ = '.';
      unsigned value = bytes[i];
      if (value >= 100) *p++ = char('0' + value / 100);
      // The tens digit depends on the whole value, not on the digit itself, so 105 keeps its
      // middle zero: 105 / 10 % 10 = 0.
      if (value >= 10) *p++ = char('0' + value / 10 % 10);
      *p++ = char('0' + value % 10);
    }
    *p = '\0';
    return;
  }
  if (address.family == kAddressFamilyInet6) {
    FormatIPv6(address.address6, out);
    return;
  }
  // Any other family gives an empty string, so the buffer is always terminated.
  out[0] = '\0';
}

bool ParseAddress(const char* text, SocketAddress* address) {
  if (text == nullptr) return false;
  uint32_t ipv4 = 0;
  if (ParseIPv4(text, &ipv4)) {
    *address = IPv4SocketAddress(ipv4);
    return true;
  }
  // The null test above also covers ParseIPv6, which measures the text without a check of its own.
  return std::strchr(text, ':') != nullptr && ParseIPv6(text, address);
}

}  // namespace plat
