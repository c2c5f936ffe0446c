// Password hashes in the shared scheme (the crypt(3) hashes of earlier Linux builds are known
// by their form but cannot be checked here), and reading a secret from the console with its
// echo turned off.
#include "platform/password.h"

#include "platform/win32/windows_api.h"

#include <cstdio>

#include "platform/console.h"
#include "platform/password_kdf.h"
#include "platform/secret_line.h"

namespace plat {
namespace {

// Longer lines are read whole but a password that long is refused by its user anyway.

// Restores the console's input mode when the read ends, whichever way.
class EchoOff {
 public:
  explicit EchoOff(HANDLE input) : input_(input) {
    if (GetConsoleMode(input_, &saved_) != 0)
      active_ = SetConsoleMode(input_, saved_ & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  ~EchoOff() {
    if (active_) {
      (void)SetConsoleMode(input_, saved_);
      std::fputs("\n", stderr);  // the line end the user typed was not echoed
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  HANDLE input_;
  DWORD saved_ = 0;
  bool active_ = false;
};

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

std::string HashPassword(const char* password) { return KdfHash(password); }

bool IsPasswordHash(const char* text) { return IsKdfHash(text) || IsCryptHashForm(text); }

bool CanCheckPasswordHash(const char* text) { return IsKdfHash(text); }

bool VerifyPassword(const char* password, const char* hash) { return KdfVerify(password, hash); }

namespace {

bool ReadHandleByte(void* input, char* c) {
  DWORD n = 0;
  return ReadFile(HANDLE(input), c, 1, &n, nullptr) != 0 && n == 1;
}

}  // namespace

int ReadSecretLine(const char* prompt, std::string* out) {
  out->clear();
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  bool console = IsConsole(input);
  if (console && prompt != nullptr) {
    // The prompt goes where the password is typed, also when standard error is a file.
    if (ErrorOutputIsTerminal() || SayOnTerminal(prompt) != 0) {
      std::fputs(prompt, stderr);
      std::fflush(stderr);
    }
  }
  EchoOff echoOff(input);
  return ReadSecretLineFrom(ReadHandleByte, input, out);
}

}  // namespace plat
