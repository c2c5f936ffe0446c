// Password hashes and reading a secret from the terminal. New hashes use one scheme that every
// build checks; the crypt(3) hashes that earlier Linux builds stored are checked on Linux only.
#pragma once

#include <string>

namespace plat {

// A new salted hash of `password` in the scheme every build checks. Empty on failure.
std::string HashPassword(const char* password);
// True when `text` has the form of a stored hash (of any scheme ever written), so that it is
// never taken for a clear-text password.
bool IsPasswordHash(const char* text);
// True when this build can check `text`: a hash of the shared scheme, or on Linux also one of
// the crypt(3) hashes that earlier builds stored.
bool CanCheckPasswordHash(const char* text);
// True when `password` matches `hash`; compares in constant time.
bool VerifyPassword(const char* password, const char* hash);
// Reads one line from standard input, without echo when it is a terminal (prompt on
// standard error). 0, or -1 at end of input.
int ReadSecretLine(const char* prompt, std::string* out);

}  // namespace plat
