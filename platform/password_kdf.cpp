// The scrypt password hashes that both builds check, through libgcrypt, and the recognition
// of the crypt(3) forms that earlier Linux builds stored.
#include "platform/password_kdf.h"

#include <gcrypt.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <vector>

namespace plat {
namespace {

constexpr std::string_view kCryptPrefixes[] = {"$y$", "$6$", "$5$", "$2b$", "$2y$"};
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kFieldCount = 5;  // N, r, p, salt, key
constexpr size_t kMaxDecimalDigits = 19;  // below 2^64

// The library's own notes (on Windows its random pool asks for disk statistics on standard
// error) are not for our users; only what ends the program is shown.
void LibraryLog(void* /*opaque*/, int level, const char* format, va_list arguments) {
  if (level >= GCRY_LOG_FATAL && level != GCRY_LOG_DEBUG) std::vfprintf(stderr, format, arguments);
}

// The library is set up once, before the first use, from whichever thread comes first.
bool LibraryReady() {
  static const bool ready = [] {
    gcry_set_log_handler(LibraryLog, nullptr);
    if (gcry_check_version(nullptr) == nullptr) return false;
    // Password checks need no locked memory; without this the library warns on standard error.
    (void)gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    (void)gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

bool InRange(const KdfParameters& p) {
  bool powerOfTwo = p.cost >= 2 && (p.cost & (p.cost - 1)) == 0;
  return powerOfTwo && p.cost <= kKdfMaxCost && p.blockSize == kKdfBlockSize &&
         p.parallel >= 1 && p.parallel <= kKdfMaxParallel;
}

std::string Hex(const uint8_t* bytes, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: one text per hash
}

bool ParseHex(std::string_view text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

// A decimal number without sign or leading zero.
bool ParseDecimal(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > kMaxDecimalDigits || (text[0] == '0' && text.size() > 1))
    return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

struct StoredHash {
  KdfParameters parameters;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> key;
};

bool ParseStored(const char* text, StoredHash* out) {
  if (text == nullptr) return false;
  std::string_view rest(text);
  std::string_view prefix(kKdfPrefix);
  if (rest.substr(0, prefix.size()) != prefix) return false;
  rest.remove_prefix(prefix.size());
  std::array<std::string_view, kFieldCount> fields;
  for (size_t i = 0; i < kFieldCount; ++i) {
    size_t end = rest.find('$');
    bool last = i + 1 == kFieldCount;
    if (last != (end == std::string_view::npos)) return false;
    fields[i] = rest.substr(0, end);
    if (!last) rest.remove_prefix(end + 1);
  }
  if (!ParseDecimal(fields[0], &out->parameters.cost) ||
      !ParseDecimal(fields[1], &out->parameters.blockSize) ||
      !ParseDecimal(fields[2], &out->parameters.parallel) || !InRange(out->parameters))
    return false;
  if (!ParseHex(fields[3], &out->salt) || !ParseHex(fields[4], &out->key)) return false;
  return out->salt.size() >= kKdfMinSaltBytes && out->salt.size() <= kKdfMaxSaltBytes &&
         out->key.size() == kKdfKeyBytes;
}

// The derived key, or false when the library refuses.
bool Derive(const char* password, const uint8_t* salt, size_t saltLength,
            const KdfParameters& parameters, uint8_t (&key)[kKdfKeyBytes]) {
  if (password == nullptr || !InRange(parameters) || !LibraryReady()) return false;
  std::string_view secret(password);
  gpg_error_t error = gcry_kdf_derive(secret.data(), secret.size(), GCRY_KDF_SCRYPT,
                                      static_cast<int>(parameters.cost), salt, saltLength,
                                      static_cast<unsigned long>(parameters.parallel),
                                      sizeof key, key);
  return error == 0;
}

}  // namespace

std::string KdfHashWithSalt(const char* password, const uint8_t* salt, size_t saltLength,
                            const KdfParameters& parameters) {
  if (saltLength < kKdfMinSaltBytes || saltLength > kKdfMaxSaltBytes) return std::string();
  uint8_t key[kKdfKeyBytes];
  if (!Derive(password, salt, saltLength, parameters, key)) return std::string();
  std::string out(kKdfPrefix);
  out += std::to_string(parameters.cost) + "$" + std::to_string(parameters.blockSize) + "$" +
         std::to_string(parameters.parallel) + "$" + Hex(salt, saltLength) + "$" +
         Hex(key, sizeof key);
  return out;
}

std::string KdfHash(const char* password) {
  if (!LibraryReady()) return std::string();
  uint8_t salt[kKdfSaltBytes];
  gcry_randomize(salt, sizeof salt, GCRY_STRONG_RANDOM);
  return KdfHashWithSalt(password, salt, sizeof salt, kNewHashParameters);
}

bool IsKdfHash(const char* text) {
  StoredHash stored;
  return ParseStored(text, &stored);
}

bool KdfVerify(const char* password, const char* stored) {
  StoredHash parsed;
  if (password == nullptr || !ParseStored(stored, &parsed)) return false;
  uint8_t key[kKdfKeyBytes];
  if (!Derive(password, parsed.salt.data(), parsed.salt.size(), parsed.parameters, key))
    return false;
  // Every byte is looked at whatever differs, so the time taken tells nothing.
  uint8_t difference = 0;
  for (size_t i = 0; i < kKdfKeyBytes; ++i)
    difference |= static_cast<uint8_t>(key[i] ^ parsed.key[i]);
  return difference == 0;
}

bool IsCryptHashForm(const char* text) {
  if (text == nullptr) return false;
  std::string_view view(text);
  auto hashCharacter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '/' || c == '$' || c == '=' || c == ',';
  };
  for (std::string_view prefix : kCryptPrefixes) {
    if (view.size() > prefix.size() && view.substr(0, prefix.size()) == prefix) {
      for (char c : view)
        if (!hashCharacter(c)) return false;
      return true;
    }
  }
  return false;
}

}  // namespace plat
