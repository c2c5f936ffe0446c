// The address reader on any text: what it takes is written back in the canonical form,
// which reads again as the same address, and the written text always fits its room.
#include <cstring>
#include <string>

#include "platform/sockets.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr size_t kTextRoom = 64;  // longer than any address literal

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = olbfuzz::AsField(data, size, kTextRoom);
  plat::SocketAddress address;
  if (!plat::ParseAddress(text.c_str(), &address)) return 0;
  char written[plat::kAddressTextSize + 1];
  written[plat::kAddressTextSize] = '\x7f';
  plat::FormatAddress(address, written);
  if (written[plat::kAddressTextSize] != '\x7f') olbfuzz::PropertyFailed("text past its room");
  if (std::strlen(written) == 0) olbfuzz::PropertyFailed("an address written as nothing");
  plat::SocketAddress again;
  if (!plat::ParseAddress(written, &again)) olbfuzz::PropertyFailed("written text not read");
  if (!(again == plat::Unmapped(address))) olbfuzz::PropertyFailed("read back another address");
  return 0;
}
