// The password hash scheme that every build checks (scrypt, computed with libgcrypt), and the
// forms of the crypt(3) hashes written by earlier Linux builds. No operating-system call: the
// backends' password.cpp build the functions of password.h on top of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// The stored form: "$olbkdf$scrypt$N$r$p$SALT$KEY", N, r and p in decimal without leading
// zeros, SALT and KEY in lower-case hexadecimal.
constexpr const char* kKdfPrefix = "$olbkdf$scrypt$";

struct KdfParameters {
  uint64_t cost = 0;       // N: a power of two; memory is 128 * r * N bytes
  uint64_t blockSize = 0;  // r: the library fixes it at 8
  uint64_t parallel = 0;   // p: the passes, one after another, each over the same memory
};

// New hashes: 4 MiB of memory, about 50 ms on a current processor core.
constexpr KdfParameters kNewHashParameters{4096, 8, 4};
// What a stored hash may ask for: at most 32 MiB and 16 passes per check.
constexpr uint64_t kKdfMaxCost = uint64_t{1} << 15;
constexpr uint64_t kKdfBlockSize = 8;
constexpr uint64_t kKdfMaxParallel = 16;
constexpr size_t kKdfSaltBytes = 16;  // a new hash's salt
constexpr size_t kKdfMinSaltBytes = 8;
constexpr size_t kKdfMaxSaltBytes = 64;
constexpr size_t kKdfKeyBytes = 32;

// A hash of `password` with the given salt and parameters; empty when the parameters are
// out of range or the library fails.
std::string KdfHashWithSalt(const char* password, const uint8_t* salt, size_t saltLength,
                            const KdfParameters& parameters);
// A hash of `password` with a new random salt and kNewHashParameters; empty on failure.
std::string KdfHash(const char* password);
// True when `text` is exactly the stored form with parameters in range.
bool IsKdfHash(const char* text);
// True when `password` gives `stored`; the keys are compared in constant time.
bool KdfVerify(const char* password, const char* stored);

// True when `text` has the form of a crypt(3) hash of the kinds earlier Linux builds wrote
// (yescrypt, SHA-crypt, bcrypt), which only the Linux build can check.
bool IsCryptHashForm(const char* text);

}  // namespace plat
