// Basic credentials decoding: any Authorization value, as the request field holds it,
// decodes into a user name and a password that stay within their buffers.
#include <cstring>

#include "config/users.h"
#include "tests/fuzz/fuzz_target.h"

namespace {
constexpr size_t kAuthorizationRoom = 512;  // the request's Authorization field
constexpr size_t kDecodedRoom = 100;        // each output of DecodeBasicCredentials
constexpr char kCanary = '\x5a';
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  olbfuzz::EnterRunDirectory();
  std::string authorization = olbfuzz::AsField(data, size, kAuthorizationRoom);
  // One canary byte after each buffer catches a write past its end without a sanitizer.
  char password[kDecodedRoom + 1];
  char userName[kDecodedRoom + 1];
  std::memset(password, kCanary, sizeof password);
  std::memset(userName, kCanary, sizeof userName);
  olb::DecodeBasicCredentials(password, userName, authorization.c_str());
  if (password[kDecodedRoom] != kCanary || userName[kDecodedRoom] != kCanary)
    olbfuzz::PropertyFailed("decoding wrote past its buffers");
  if (strnlen(password, kDecodedRoom) == kDecodedRoom ||
      strnlen(userName, kDecodedRoom) == kDecodedRoom)
    olbfuzz::PropertyFailed("a decoded text is not terminated");
  return 0;
}
