// This machine's own address for the location classes.
#include <gtest/gtest.h>

#include <array>
#include <bit>

#include "net/socket_layer.h"
#include "platform/sockets.h"

namespace olb {
namespace {

uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::bit_cast<uint32_t>(std::array<uint8_t, 4>{a, b, c, d});
}

TEST(LocalAddress, LoopbackIsTheWholeOfOneTwoSeven) {
  EXPECT_TRUE(plat::IsLoopbackAddress(Address(127, 0, 0, 1)));
  EXPECT_TRUE(plat::IsLoopbackAddress(Address(127, 0, 1, 1)));
  EXPECT_TRUE(plat::IsLoopbackAddress(Address(127, 255, 255, 254)));
  EXPECT_FALSE(plat::IsLoopbackAddress(Address(126, 0, 0, 1)));
  EXPECT_FALSE(plat::IsLoopbackAddress(Address(192, 168, 1, 5)));
  EXPECT_FALSE(plat::IsLoopbackAddress(Address(1, 0, 0, 127)));
}

// A host name that resolves to a loopback address (Debian's 127.0.1.1) must not make the
// server its own only neighbour: with a real interface up, its address is taken.
TEST(LocalAddress, ARealInterfaceWinsOverALoopbackHostName) {
  if (plat::LookupOwnHostAddress() == 0 || plat::FirstInterfaceAddress() == 0)
    GTEST_SKIP() << "no host name address or no interface besides loopback";
  uint32_t own = FindLocalAddress();
  EXPECT_FALSE(plat::IsLoopbackAddress(own));
  if (plat::IsLoopbackAddress(plat::LookupOwnHostAddress()))
    EXPECT_EQ(own, plat::FirstInterfaceAddress());
  else
    EXPECT_EQ(own, plat::LookupOwnHostAddress());
}

}  // namespace
}  // namespace olb
