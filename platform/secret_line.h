// One line of a secret, read a byte at a time so that nothing after the line is taken from
// the input: the byte source is the backend's. For the backends' files only.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// The bytes of a secret line kept; the rest of a longer line is read and dropped.
constexpr size_t kMaxSecretLine = 4096;

// Gives the next byte of the input in `c`: true, or false at its end or on an error.
using SecretByteReader = bool (*)(void* context, char* c);

// Reads up to the end of the line (LF, or CR LF) into `out`, without the line's end. 0 when
// anything was read, -1 at once at the end of the input.
[[nodiscard]] int ReadSecretLineFrom(SecretByteReader next, void* context, std::string* out);

}  // namespace plat
