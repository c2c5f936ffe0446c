// The text forms of addresses: the canonical IPv6 text, the literals that are read, the
// IPv4 form of mapped addresses, and "Listen Address".
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "platform/clock.h"
#include "platform/sockets.h"

namespace {

using Bytes = std::array<uint8_t, plat::kIPv6AddressBytes>;

plat::SocketAddress IPv6(const Bytes& bytes) {
  plat::SocketAddress address;
  address.family = plat::kAddressFamilyInet6;
  address.address6 = bytes;
  return address;
}

plat::SocketAddress IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address = 0;
  std::memcpy(&address, bytes, sizeof address);  // network byte order
  return plat::IPv4SocketAddress(address);
}

std::string Text(const plat::SocketAddress& address) {
  char out[plat::kAddressTextSize];
  std::memset(out, 'x', sizeof out);
  plat::FormatAddress(address, out);
  return out;
}

TEST(AddressText, IPv6IsWrittenInItsCanonicalForm) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{}, "::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      // No leading zeros, lower case.
      {{0x20, 0x01, 0x0d, 0xb8, 0x00, 0x0a, 0x0b, 0xcd, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
       "2001:db8:a:bcd::ffff"},
      // One zero group is written as 0, never as "::".
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      // The longest run is compressed; of two runs of equal length, the first.
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      // Runs at the start and at the end.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0}, "::1234:0"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      // No zero group at all.
      {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43,
        0x21},
       "1234:5678:9abc:def0:fed:cba9:8765:4321"},
      // Only ::ffff:0:0/96 is the IPv4 form; the old compatible form and its neighbours are not.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}, "::c000:201"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 1}, "::fffe:c000:201"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 0, 2, 1}, "::1:ffff:c000:201"},
      // The longest text there is fits its room.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(IPv6(c.bytes)), c.text);
    // The text reads back as the same address.
    plat::SocketAddress back;
    ASSERT_TRUE(plat::ParseAddress(c.text, &back)) << c.text;
    EXPECT_EQ(back, IPv6(c.bytes)) << c.text;
  }
}

TEST(AddressText, AMappedAddressIsWrittenAndTakenAsItsIPv4Address) {
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  plat::SocketAddress address = IPv6(mapped);
  address.port = 0x5000;
  EXPECT_EQ(Text(address), "192.0.2.1");
  plat::SocketAddress unmapped = plat::Unmapped(address);
  EXPECT_EQ(unmapped.family, plat::kAddressFamilyInet);
  EXPECT_EQ(unmapped.address, IPv4(192, 0, 2, 1).address);
  EXPECT_EQ(unmapped.port, 0x5000);  // the port stays
  // Any other address is left as it is.
  const plat::SocketAddress others[] = {
      IPv4(192, 0, 2, 1), IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), {}};
  for (const plat::SocketAddress& other : others) EXPECT_EQ(plat::Unmapped(other), other);
  // Read from its text it stays mapped until it is unmapped.
  plat::SocketAddress read;
  ASSERT_TRUE(plat::ParseAddress("::ffff:192.0.2.1", &read));
  EXPECT_EQ(read, IPv6(mapped));
  ASSERT_TRUE(plat::ParseAddress("::FFFF:c000:0201", &read));
  EXPECT_EQ(read, IPv6(mapped));
}

TEST(AddressText, IPv4AndAnEmptyRecordAreWrittenAsBefore) {
  EXPECT_EQ(Text(IPv4(10, 0, 0, 5)), "10.0.0.5");
  EXPECT_EQ(Text(IPv4(255, 255, 255, 255)), "255.255.255.255");
  EXPECT_EQ(Text(IPv4(0, 0, 0, 0)), "0.0.0.0");
  EXPECT_EQ(Text(IPv4(127, 10, 100, 1)), "127.10.100.1");
  EXPECT_EQ(Text({}), "");
  for (uint32_t value : {0x0100007Fu, 0xFFFFFFFFu, 0u, 0x0A64000Au}) {
    char ours[plat::kAddressTextSize];
    char before[16];
    plat::FormatAddress(plat::IPv4SocketAddress(value), ours);
    plat::FormatIPv4(value, before);
    EXPECT_STREQ(ours, before);
  }
}

TEST(AddressText, LiteralsAreReadStrictly) {
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"::1", true},
      {"::", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"::1.2.3.4", true},
      {"2001:DB8::A", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},
      {"127.0.0.1", true},
      {"", false},
      {":", false},
      {":::", false},
      {"1:::2", false},
      {"1::2::3", false},
      {":1::2", false},
      {"1::2:", false},
      {"1:2:3:4:5:6:7", false},          // seven groups without "::"
      {"1:2:3:4:5:6:7:8:9", false},      // nine groups
      {"1:2:3:4::5:6:7:8", false},       // "::" must stand for at least one group
      {"1:2:3:4:5:6:7:1.2.3.4", false},  // the dotted tail is two groups
      {"12345::", false},                // five digits
      {"g::", false},
      {"::1.2.3", false},
      {"::1.2.3.4:5", false},  // the dotted form only at the end
      {"1.2.3.4::", false},
      {"::01.2.3.4", false},  // the dotted part as strict as an IPv4 address
      {"[::1]", false},
      {"::1%eth0", false},
      {"::1/128", false},
      {" ::1", false},
      {"::1 ", false},
      {"localhost", false},
      {"1.2.3", false},
  };
  for (const Case& c : cases) {
    plat::SocketAddress address;
    address.port = 7;
    EXPECT_EQ(plat::ParseAddress(c.text, &address), c.taken) << '"' << c.text << '"';
    if (c.taken) {
      EXPECT_EQ(address.port, 0) << c.text;
    }
  }
}

TEST(AddressText, ListenAddressTextsAreReadAsTheServerListens) {
  struct Case {
    const char* text;
    bool taken;
    plat::SocketAddress address;
  };
  const Case cases[] = {
      {"", true, {}},  // every address of both families
      {"::", true, IPv6({})},
      {"::1", true, IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"127.0.0.1", true, IPv4(127, 0, 0, 1)},
      {"0.0.0.0", true, IPv4(0, 0, 0, 0)},  // every IPv4 address only
      {"::ffff:127.0.0.1", true, IPv4(127, 0, 0, 1)},
      {"[::1]", false, {}},
      {"localhost", false, {}},
      {"127.1", false, {}},
  };
  for (const Case& c : cases) {
    plat::SocketAddress address = IPv4(1, 2, 3, 4);
    EXPECT_EQ(olb::ParseListenAddress(c.text, &address), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

TEST(AddressText, UnspecifiedAddresses) {
  EXPECT_TRUE(plat::IsUnspecified({}));
  EXPECT_TRUE(plat::IsUnspecified(IPv4(0, 0, 0, 0)));
  EXPECT_TRUE(plat::IsUnspecified(IPv6({})));
  EXPECT_FALSE(plat::IsUnspecified(IPv4(0, 0, 0, 1)));
  EXPECT_FALSE(plat::IsUnspecified(IPv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
}

// A client of a listening socket of both families is told in its own family: an IPv4
// client as its IPv4 address, never in the mapped form.
TEST(AddressText, AcceptedClientsOfBothFamilies) {
  if (!plat::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  plat::Socket listener;
  plat::ListenStage stage = plat::ListenStage::kNone;
  ASSERT_EQ(plat::ListenTcp(0, 4, &listener, &stage), 0);
  uint16_t port = plat::LocalPort(listener);
  ASSERT_NE(port, 0);
  plat::SocketAddress loopback6;
  ASSERT_TRUE(plat::ParseAddress("::1", &loopback6));
  struct Case {
    plat::SocketAddress to;
    const char* client;
  };
  const Case cases[] = {{IPv4(127, 0, 0, 1), "127.0.0.1"}, {loopback6, "::1"}};
  for (const Case& c : cases) {
    plat::Socket client;
    ASSERT_EQ(plat::ConnectTcp(c.to, port, &client), 0) << c.client;
    plat::Socket accepted;
    plat::SocketAddress from;
    int result = -1;
    for (int tries = 0; tries < 500 && result != 0; ++tries) {
      result = plat::AcceptTcp(listener, &accepted, &from);
      if (result != 0) plat::SleepMs(10);
    }
    ASSERT_EQ(result, 0) << c.client;
    EXPECT_EQ(Text(from), c.client);
    EXPECT_NE(from.port, 0);
    EXPECT_EQ(Text(plat::LocalAddressOf(accepted)), c.client);
    EXPECT_EQ(plat::LocalAddressOf(accepted).port, 0);
  }
}

}  // namespace
