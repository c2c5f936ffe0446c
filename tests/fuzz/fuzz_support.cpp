// The shared pieces of the fuzz targets.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_target.h"
#include "tests/support/current_run_dir.h"

namespace olbfuzz {

void EnterRunDirectory() {
  // The static pointer outlives each call, so later inputs reuse the directory the first one made.
  static std::unique_ptr<olbtest::CurrentRunDir> dir;
  if (!dir) dir = std::make_unique<olbtest::CurrentRunDir>();
}

std::string AsField(const uint8_t* data, size_t size, size_t room) {
  const char* text = reinterpret_cast<const char*>(data);
  // The input need not hold a NUL, so the search stops at size.
  size_t length = strnlen(text, size);
  // With room 512, a 600-byte text keeps 511 bytes; room 0 cuts nothing.
  if (room > 0 && length > room - 1) length = room - 1;
  return std::string(text, length);
}

void PropertyFailed(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

}  // namespace olbfuzz
