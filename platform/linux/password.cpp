// Password hashes: new ones in the shared scheme, and the crypt(3) hashes that earlier builds
// stored checked through the system's crypt library; reading a secret from standard input with
// the terminal's echo turned off.
#include "platform/password.h"

#include <crypt.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/console.h"
#include "platform/password_kdf.h"
#include "platform/secret_line.h"

namespace plat {
namespace {

// Longer lines are read whole but a password that long is refused by its user anyway.

// crypt's work area is about 32 KiB: kept off the (small) worker stacks.
std::unique_ptr<crypt_data> NewCryptData() {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data;
}

// A hash from crypt, or empty when it failed (libxcrypt marks failure with a leading '*').
std::string RunCrypt(const char* password, const char* setting) {
  auto data = NewCryptData();
  const char* result = crypt_rn(password, setting, data.get(), sizeof(crypt_data));
  if (result == nullptr || result[0] == '*' || result[0] == '\0') return std::string();
  return std::string(result);
}

// Restores the terminal's settings when the read ends, whichever way.
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quiet.c_lflag |= ECHONL;
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::string HashPassword(const char* password) { return KdfHash(password); }

bool IsPasswordHash(const char* text) { return IsKdfHash(text) || IsCryptHashForm(text); }

bool CanCheckPasswordHash(const char* text) { return IsPasswordHash(text); }

bool VerifyPassword(const char* password, const char* hash) {
  if (password == nullptr || hash == nullptr) return false;
  if (IsKdfHash(hash)) return KdfVerify(password, hash);
  if (!IsCryptHashForm(hash)) return false;
  std::string computed = RunCrypt(password, hash);
  if (computed.empty()) return false;
  std::string_view expected(hash);
  // Every byte is looked at whatever differs, so the time taken tells nothing.
  size_t length = std::max(computed.size(), expected.size());
  unsigned char difference = computed.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < length; ++i) {
    unsigned char a = i < computed.size() ? static_cast<unsigned char>(computed[i]) : 0;
    unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned char>(a ^ b);
  }
  return difference == 0;
}

namespace {

bool ReadStandardInputByte(void*, char* c) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

}  // namespace

int ReadSecretLine(const char* prompt, std::string* out) {
  out->clear();
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  if (terminal && prompt != nullptr) {
    // The prompt goes where the password is typed, also when standard error is a file.
    if (ErrorOutputIsTerminal() || SayOnTerminal(prompt) != 0) {
      std::fputs(prompt, stderr);
      std::fflush(stderr);
    }
  }
  EchoOff echoOff;
  return ReadSecretLineFrom(ReadStandardInputByte, nullptr, out);
}

}  // namespace plat
