// Password hashes (salted crypt(3) strings) and reading a secret from the terminal.
#pragma once

#include <string>

namespace plat {

// A new salted hash of `password` (yescrypt, or SHA-512 crypt where that is missing).
// Empty on failure.
std::string HashPassword(const char* password);
// True when `text` has the form of a crypt hash this platform can verify.
bool IsPasswordHash(const char* text);
// True when `password` matches `hash`; compares in constant time.
bool VerifyPassword(const char* password, const char* hash);
// Reads one line from standard input, without echo when it is a terminal (prompt on
// standard error). 0, or -1 at end of input.
int ReadSecretLine(const char* prompt, std::string* out);

}  // namespace plat
