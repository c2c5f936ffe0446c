// Fixed-capacity text and the small ASCII text operations the server shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace olb {

// Copies at most size-1 bytes of `src` (length `len`) into `dst` and terminates it.
// True when everything fit; false when the text was cut. `size` must be at least 1.
inline bool CopyText(char* dst, size_t size, const char* src, size_t len) {
  bool fit = len < size;
  size_t n = fit ? len : size - 1;
  if (n > 0) std::memmove(dst, src, n);
  dst[n] = '\0';
  return fit;
}
inline bool CopyText(char* dst, size_t size, std::string_view src) {
  return CopyText(dst, size, src.data(), src.size());
}
// Appends to the text already in `dst`, cutting at the end of the buffer. True when it fit.
inline bool AppendText(char* dst, size_t size, std::string_view src) {
  size_t used = strnlen(dst, size);
  if (used >= size) return false;
  return CopyText(dst + used, size - used, src.data(), src.size());
}

// A NUL-terminated buffer of N bytes: at most N-1 characters. Copy and append never write
// past the end and say when they cut.
template <size_t N>
struct FixedText {
  static_assert(N >= 1);
  static constexpr size_t kCapacity = N - 1;  // characters, without the NUL
  char data[N] = {};

  const char* c_str() const { return data; }
  size_t size() const { return strnlen(data, N); }
  bool empty() const { return data[0] == '\0'; }
  std::string_view view() const { return std::string_view(data, size()); }
  void clear() { data[0] = '\0'; }
  [[nodiscard]] bool assign(std::string_view text) { return CopyText(data, N, text); }
  [[nodiscard]] bool append(std::string_view text) { return AppendText(data, N, text); }
  // Keeps the first `n` characters.
  void truncate(size_t n) {
    if (n < size()) data[n] = '\0';
  }
};

// The single-byte case conversions names are compared with: the letters a to z and A to Z only.
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline void UpperInPlace(char* s) {
  for (; *s; ++s) *s = AsciiUpper(*s);
}
inline void LowerInPlace(char* s) {
  for (; *s; ++s) *s = AsciiLower(*s);
}
inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Skips the leading white space that atol skips.
inline const char* SkipAtolSpace(const char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  return s;
}

// Converts like the C library's atol: leading white space, an optional sign, decimal
// digits up to the first other character; no digits give 0. Wraps instead of overflowing.
inline long AtoL(const char* s) {
  s = SkipAtolSpace(s);
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  unsigned long value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) value = value * 10 + unsigned(*s - '0');
  return negative ? long(0UL - value) : long(value);
}

// Writes `value` in decimal into `out` (at least 21 bytes); returns the length.
inline size_t FormatUnsigned(uint64_t value, char* out) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
  return n;
}

// True for the bytes that a terminal or a log reader takes as control: below 0x20, and 0x7F.
inline bool IsControlByte(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// Appends `text` with every byte for which `escape` holds written as \xHH (upper-case
// digits), and every other byte as it is.
template <typename EscapeTest>
void AppendHexEscaped(std::string& out, std::string_view text, EscapeTest escape) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : text) {
    if (!escape(c)) {
      out.push_back(c);
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(c);
    out.append("\\x");
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
}

// Appends `text` with every control byte written as \xHH, so that a URL or a name from
// outside can never move a terminal's cursor or split a log line.
inline void AppendPrintable(std::string& out, std::string_view text) {
  AppendHexEscaped(out, text, IsControlByte);
}
inline std::string Printable(std::string_view text) {
  std::string out;
  AppendPrintable(out, text);
  return out;
}

// A blank between the tokens of a request line, a header or a credential.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace olb
