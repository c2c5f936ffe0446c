// The registry file parser: any bytes parse or fail with a message, and what parses is
// written back into a file that parses to the same text again.
#include <string>

#include "config/regfile.h"
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  olb::RegTree tree;
  std::string error;
  if (olb::ParseRegFile(reinterpret_cast<const char*>(data), size, &tree, &error) != 0) {
    if (error.empty()) olbfuzz::PropertyFailed("a failed parse without a message");
    return 0;
  }
  std::string written = olb::FormatRegFile(tree);
  olb::RegTree again;
  if (olb::ParseRegFile(written.data(), written.size(), &again, &error) != 0)
    olbfuzz::PropertyFailed("the written file does not parse");
  if (olb::FormatRegFile(again) != written)
    olbfuzz::PropertyFailed("the written file does not read back the same");
  return 0;
}
