// Directory mappings: loading and order, the longest-prefix match, location and user rules,
// the local path with its percent decoding, and the dot rule against every encoding of "..".
#include "config/mappings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "config/users.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/registry_builder.h"
#include "tests/support/registry_load.h"

namespace olb {
namespace {

constexpr int kAnyPort = 8080;  // the mappings do not depend on it

struct MappingEntry {
  std::string subkey;
  std::string localDirectory;
  std::string listings = "0";
  std::string scripting = "None";
  std::string user = "Anyone";
  std::string location = "Anywhere";
};

plat::SocketAddress Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address = 0;
  std::memcpy(&address, bytes, sizeof(address));  // network byte order
  return plat::IPv4SocketAddress(address);
}

class MappingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::ResetMessageQueue();
    // The address of this machine that the client connected to.
    asker_.reachedAddress = Address(192, 168, 1, 5);
    asker_.clientAddress = Address(192, 168, 1, 77);
  }
  void TearDown() override {
    FreeDirectoryMappings();
    FreeUsersAndGroups();
    RegistryUnload();
    plat::ResetMessageQueue();
  }
  // Loads the mappings (and a user table: alice/Secret in the group staff); true when the
  // load reported the corrupted registry.
  bool Load(const std::vector<MappingEntry>& mappings, const std::string& count = "") {
    olbtest::RegistryBuilder registry(kAnyPort);
    registry.AddUser("alice", "Secret").AddGroup("staff", {"alice"}).ClearMappings();
    for (const MappingEntry& m : mappings) {
      registry.AddMapping(m.subkey, m.localDirectory, false, m.scripting, m.user, m.location);
      registry.Set("Directory Mappings\\" + m.subkey, "Allow Directory Listings", m.listings);
    }
    registry.Set("Directory Mappings", "Number of Directories",
                 count.empty() ? std::to_string(mappings.size()) : count);
    olbtest::LoadRegistryText(run_, registry.Text());
    FreeUsersAndGroups();
    LoadUsersAndGroups();
    FreeDirectoryMappings();
    LoadDirectoryMappings();
    return olbtest::ShutdownPosted();
  }

  struct Mapped {
    MapResult result;
    ScriptingKind scripting;
    int32_t listings;
    std::string localPath;
    std::string localDirectory;
    std::string prefix;
  };
  Mapped Map(const std::string& url) {
    Mapped m{};
    char localPath[kMapPathSize] = "";
    char localDirectory[kMapPathSize] = "";
    char prefix[kMapPathSize] = "";
    m.result = MapRequestPath(&m.scripting, &m.listings, localPath, localDirectory, prefix,
                              Asker(), url.c_str());
    m.localPath = localPath;
    m.localDirectory = localDirectory;
    m.prefix = prefix;
    return m;
  }
  void StandardTable() {
    ASSERT_FALSE(Load({
        {"/", "/www/root/"},
        {"/docs/", "/www/docs/", "1"},
        {"/docs/img", "/www/img"},
        {"/cgi-bin", "/www/scripts", "0", "cgi"},
        {"/private", "/www/private", "0", "None", "staff"},
    }));
  }
  olbtest::CurrentRunDir run_;
  MapAsker& Asker() {
    asker_.authorization = authorization_.c_str();
    asker_.remoteUser = remoteUser_;
    return asker_;
  }
  MapAsker asker_;
  std::string authorization_;
  char remoteUser_[kRemoteUserSize] = "";
};

TEST_F(MappingsTest, LongestPrefixWinsAndLocalPathIsBuilt) {
  StandardTable();
  struct Case {
    const char* url;
    const char* prefix;
    const char* localPath;
  };
  const Case cases[] = {
      {"/docs/img/a.gif", "/docs/img", "/www/img/a.gif"},
      {"/docs/index.html", "/docs", "/www/docs/index.html"},
      {"/docsx/a", "", "/www/root/docsx/a"},
      {"/index.html", "", "/www/root/index.html"},
      {"/", "", "/www/root/"},
      {"/DOCS/A.HTML", "/docs", "/www/docs/A.HTML"},
      {"/DOCS", "/docs", "/www/docs"},
      {"/docs/", "/docs", "/www/docs/"},
      {"/docs%20x", "", "/www/root/docs x"},
      {"/docs/my%20file.txt", "/docs", "/www/docs/my file.txt"},
      {"/docs/a%2fb.txt", "/docs", "/www/docs/a/b.txt"},
      {"/docs\\a", "/docs", "/www/docs/a"},  // a backslash is a separator
      {"/docs//a", "/docs", "/www/docs/a"},   // a run of separators is one
      {"//docs/%2F%5c/a", "/docs", "/www/docs/a"},
      {"/%64ocs/a", "/docs", "/www/docs/a"},  // escapes are decoded before the match
      {"/docs%2fa", "/docs", "/www/docs/a"},
      {"/docs/a%4", "/docs", "/www/docs/a%4"},
      {"/docs/a%", "/docs", "/www/docs/a%"},
      {"/docs/%41%4a%4A", "/docs", "/www/docs/AJJ"},
      {"/docs/%g1", "/docs", "/www/docs/\x01"},  // a character that is not hex counts 0
      {"/docs/a%zzb", "/docs", "/www/docs/a"},   // %zz is a zero byte: the path ends
      {"/docs/%00", "/docs", "/www/docs/"},
      {"/docs/%252e%252e", "/docs", "/www/docs/%2e%2e"},  // decoded once only
      {"/docs/a..b", "/docs", "/www/docs/a..b"},
  };
  for (const Case& c : cases) {
    Mapped m = Map(c.url);
    EXPECT_EQ(m.result, MapGranted) << c.url;
    EXPECT_EQ(m.prefix, c.prefix) << c.url;
    EXPECT_EQ(m.localPath, c.localPath) << c.url;
  }
  Mapped docs = Map("/docs/x");
  EXPECT_EQ(docs.localDirectory, "/www/docs/");
  EXPECT_EQ(docs.listings, 1);
  EXPECT_EQ(docs.scripting, ScriptingNone);
  Mapped cgi = Map("/cgi-bin/tool/a");
  EXPECT_EQ(cgi.scripting, ScriptingCgi);  // "cgi" in any letter case
  EXPECT_EQ(cgi.listings, 0);
  EXPECT_EQ(cgi.localPath, "/www/scripts/tool/a");
}

TEST_F(MappingsTest, WithoutAMatchingPrefixTheResultIsNotFound) {
  ASSERT_FALSE(Load({{"/docs", "/www/docs"}}));
  for (const char* url : {"/index.html", "/docsx", "/doc", "", "docs/a", "index.html", "/"})
    EXPECT_EQ(Map(url).result, MapNotFound) << url;
  EXPECT_EQ(Map("/docs").result, MapGranted);

  StandardTable();
  // A URL that does not begin with a separator is not taken by the empty prefix.
  EXPECT_EQ(Map("index.html").result, MapNotFound);
  EXPECT_EQ(Map("\\index.html").result, MapGranted);

  ASSERT_FALSE(Load({{"/", "/www"}}, "0"));
  EXPECT_EQ(Map("/").result, MapNotFound);
  // A count that is not decimal digits is not taken for 0: the configuration is refused.
  for (const char* count : {"none", "1x", "-1", "0x1"})
    EXPECT_TRUE(Load({{"/", "/www"}}, count)) << count;
}

TEST_F(MappingsTest, SubkeysWithAndWithoutTheTrailingSlashShareAPrefix) {
  // "/dup" enumerates before "/dup/": the first one serves every request below it.
  ASSERT_FALSE(Load({{"/dup/", "/www/second"}, {"/dup", "/www/first"}}));
  EXPECT_EQ(Map("/dup/x").localPath, "/www/first/x");
  EXPECT_EQ(Map("/DUP").localPath, "/www/first");
}

TEST_F(MappingsTest, EveryEncodingOfADotNameIsForbidden) {
  StandardTable();
  const char* cases[] = {
      "/docs/../secret.txt",
      "/docs/%2e%2e/secret.txt",
      "/docs/%2E%2E/secret.txt",
      "/docs/%2e./x",
      "/docs/.%2E/x",
      "/docs/x%2f..%2fy",
      "/docs/x%2F..%2Fy",
      "/docs/x%5c..%5cy",
      "/docs/x%5C%2e%2e%5Cy",
      "/docs/x%2f%2e%2e",
      "/docs\\..\\x",
      "/docs/%5c..",
      "/docs/.hidden",
      "/docs/.",
      "/docs/..",
      "/docs/a/.",
      "/docs/a/..",
      "/docs/...",
      "/docs/..%00x",
      "/docs/..%zz",
      "/docs%2f..%2fetc",
      "/.%2e/etc/passwd",
      "/%2e",
      "/%2E%2E%2F%2E%2E%2Fetc",
      "/docs//..",
      "/docs/img/../../x",
      "/cgi-bin/../x",
      "/docs/%2e%2e%5csecret",
      "\\..\\x",
      "/docs\\.profile",
  };
  for (const char* url : cases) EXPECT_EQ(Map(url).result, MapForbidden) << url;

  // The local directory's own text is tested too.
  ASSERT_FALSE(Load({{"/", "/www/.site/"}}));
  EXPECT_EQ(Map("/index.html").result, MapForbidden);
}

TEST_F(MappingsTest, PathLongerThanItsRoomIsRefusedNotCut) {
  StandardTable();
  // "/www/docs" is 9 characters: 250 more fill the 259 exactly.
  std::string fits = "/docs/" + std::string(249, 'a');
  Mapped m = Map(fits);
  EXPECT_EQ(m.result, MapGranted);
  EXPECT_EQ(m.localPath.size(), 259u);
  EXPECT_EQ(Map(fits + "b").result, MapTooLong);
  EXPECT_EQ(Map("/docs/" + std::string(400, 'a')).result, MapTooLong);
  // Escapes count by their decoded length.
  std::string escaped = "/docs/";
  for (int i = 0; i < 249; ++i) escaped += "%61";
  EXPECT_EQ(Map(escaped).result, MapGranted);
  EXPECT_EQ(Map(escaped + "%61").result, MapTooLong);
}

TEST_F(MappingsTest, LocationClassesCompareLeadingOctets) {
  ASSERT_FALSE(Load({
      {"/a", "/www/a", "0", "None", "Anyone", "class a subnet"},
      {"/b", "/www/b", "0", "None", "Anyone", "Class B Subnet"},
      {"/c", "/www/c", "0", "None", "Anyone", "Class C Subnet"},
      {"/d", "/www/d", "0", "None", "Anyone", "CLASS D SUBNET"},
      {"/any", "/www/any", "0", "None", "Anyone", "Anywhere"},
      {"/odd", "/www/odd", "0", "None", "Anyone", "Class E Subnet"},
  }));
  struct Case {
    plat::SocketAddress client;
    bool a, b, c, d;
  };
  const Case cases[] = {
      {Address(192, 168, 1, 5), true, true, true, true},
      {Address(192, 168, 1, 77), true, true, true, false},
      {Address(192, 168, 2, 77), true, true, false, false},
      {Address(192, 169, 1, 5), true, false, false, false},
      {Address(10, 168, 1, 5), false, false, false, false},
      {Address(5, 1, 168, 192), false, false, false, false},  // byte order matters
  };
  for (const Case& c : cases) {
    asker_.clientAddress = c.client;
    EXPECT_EQ(Map("/a/x").result == MapGranted, c.a);
    EXPECT_EQ(Map("/b/x").result == MapGranted, c.b);
    EXPECT_EQ(Map("/c/x").result == MapGranted, c.c);
    EXPECT_EQ(Map("/d/x").result == MapGranted, c.d);
    EXPECT_EQ(Map("/any/x").result, MapGranted);
    EXPECT_EQ(Map("/odd/x").result, MapGranted);  // an unknown text is Anywhere
  }
  // The client is compared with the address it reached, not with one address of the
  // machine: a client on this machine that connects to 127.0.0.1 is this machine, and the
  // same client is a stranger to the classes when it connects to 192.168.1.5.
  struct Reached {
    plat::SocketAddress client;
    plat::SocketAddress reached;
    bool a, b, c, d;
  };
  const Reached reachedCases[] = {
      {Address(127, 0, 0, 1), Address(127, 0, 0, 1), true, true, true, true},
      {Address(127, 0, 0, 1), Address(127, 0, 0, 2), true, true, true, false},
      {Address(127, 0, 0, 1), Address(192, 168, 1, 5), false, false, false, false},
      {Address(192, 168, 1, 77), Address(127, 0, 0, 1), false, false, false, false},
      {Address(10, 0, 3, 9), Address(10, 0, 3, 1), true, true, true, false},
  };
  for (const Reached& c : reachedCases) {
    asker_.clientAddress = c.client;
    asker_.reachedAddress = c.reached;
    EXPECT_EQ(Map("/a/x").result == MapGranted, c.a);
    EXPECT_EQ(Map("/b/x").result == MapGranted, c.b);
    EXPECT_EQ(Map("/c/x").result == MapGranted, c.c);
    EXPECT_EQ(Map("/d/x").result == MapGranted, c.d);
  }
  // Without an address of its own the server refuses every client of a class mapping.
  asker_.reachedAddress = {};
  for (const plat::SocketAddress& client : {Address(192, 168, 1, 5), Address(0, 0, 0, 0)}) {
    asker_.clientAddress = client;
    for (const char* url : {"/a", "/b", "/c", "/d"}) EXPECT_EQ(Map(url).result, MapDenied) << url;
    EXPECT_EQ(Map("/any").result, MapGranted);
  }
}

plat::SocketAddress Address6(const char* text) {
  plat::SocketAddress address;
  EXPECT_TRUE(plat::ParseAddress(text, &address)) << text;
  return address;
}

// The location rule for both families: an IPv4 client by its leading bytes, an IPv6 client
// by the /64 network of the address it reached (classes A to C) or by that address
// (class D); a mapped address is its IPv4 address on either side.
TEST(LocationRule, ClassesForBothFamiliesAndMappedAddresses) {
  struct Case {
    const char* client;
    const char* reached;
    bool a, b, c, d;
  };
  const Case cases[] = {
      {"::1", "::1", true, true, true, true},
      {"2001:db8:1:2::77", "2001:db8:1:2::5", true, true, true, false},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::5", true, true, true, false},
      {"2001:db8:1:3::5", "2001:db8:1:2::5", false, false, false, false},  // another /64
      {"2001:db9:1:2::5", "2001:db8:1:2::5", false, false, false, false},
      {"fe80::1", "::1", false, false, false, false},
      {"2001:db8:1:2::5", "2001:db8:1:2::5", true, true, true, true},
      // A mapped client is its IPv4 address, compared by its octets.
      {"::ffff:192.168.1.77", "192.168.1.5", true, true, true, false},
      {"::ffff:192.168.2.77", "192.168.1.5", true, true, false, false},
      {"::ffff:192.168.1.5", "192.168.1.5", true, true, true, true},
      {"192.168.1.77", "::ffff:192.168.1.5", true, true, true, false},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", true, true, true, true},
      // The families never match each other.
      {"127.0.0.1", "::1", false, false, false, false},
      {"::1", "127.0.0.1", false, false, false, false},
      {"::7f00:1", "127.0.0.1", false, false, false, false},  // not the mapped form
      // Without an address of its own every class refuses.
      {"::", "::", false, false, false, false},
      {"::1", "::", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " reaching " + c.reached);
    const plat::SocketAddress client = Address6(c.client);
    const plat::SocketAddress reached = Address6(c.reached);
    EXPECT_TRUE(LocationAllows(LocationAnywhere, client, reached));
    EXPECT_EQ(LocationAllows(LocationClassA, client, reached), c.a);
    EXPECT_EQ(LocationAllows(LocationClassB, client, reached), c.b);
    EXPECT_EQ(LocationAllows(LocationClassC, client, reached), c.c);
    EXPECT_EQ(LocationAllows(LocationClassD, client, reached), c.d);
  }
  // A record without an address of its own refuses too, and admits no client without one.
  EXPECT_FALSE(LocationAllows(LocationClassC, Address6("::1"), {}));
  EXPECT_FALSE(LocationAllows(LocationClassD, {}, Address6("::1")));
}

// The address the client reached is asked of the connection's socket the first time a
// location class is compared, and kept for the connection's later requests; a mapping that
// allows every location never asks.
TEST_F(MappingsTest, ReachedAddressIsAskedOfTheSocketOnlyForALocationClass) {
  ASSERT_FALSE(Load({
      {"/c", "/www/c", "0", "None", "Anyone", "Class C Subnet"},
      {"/d", "/www/d", "0", "None", "Anyone", "Class D Subnet"},
      {"/any", "/www/any", "0", "None", "Anyone", "Anywhere"},
  }));
  plat::Socket listener;
  plat::ListenStage stage = plat::ListenStage::kNone;
  ASSERT_EQ(plat::ListenTcp(0, 1, &listener, &stage, Address(127, 0, 0, 3)), 0);
  plat::Socket client;
  ASSERT_EQ(plat::ConnectFrom(Address(127, 0, 0, 1).address, Address(127, 0, 0, 3).address,
                              plat::LocalPort(listener), &client),
            0);
  plat::SocketAddress from = {};
  plat::Socket accepted;
  int result = -1;
  for (int tries = 0; tries < 200 && result != 0; ++tries) {
    result = plat::AcceptTcp(listener, &accepted, &from);
    if (result != 0) plat::SleepMs(10);
  }
  ASSERT_EQ(result, 0);
  asker_.clientAddress = from;
  asker_.socket = &accepted;
  asker_.reachedAddress = {};
  asker_.reachedKnown = false;
  EXPECT_EQ(Map("/any/x").result, MapGranted);
  EXPECT_FALSE(asker_.reachedKnown);
  // 127.0.0.1 reaching 127.0.0.3: the same class C subnet, another class D address.
  EXPECT_EQ(Map("/d/x").result, MapDenied);
  EXPECT_TRUE(asker_.reachedKnown);
  EXPECT_EQ(asker_.reachedAddress, Address(127, 0, 0, 3));
  EXPECT_EQ(Map("/c/x").result, MapGranted);
}

TEST_F(MappingsTest, UserRuleRunsAfterTheLocationRule) {
  ASSERT_FALSE(Load({
      {"/private", "/www/private", "0", "None", "staff"},
      {"/local", "/www/local", "0", "None", "alice", "Class D Subnet"},
      {"/open", "/www/open", "0", "None", "ANYONE"},
  }));
  // alice:Secret and alice:wrong.
  const std::string good = "Basic YWxpY2U6U2VjcmV0";
  const std::string bad = "Basic YWxpY2U6d3Jvbmc=";

  EXPECT_EQ(Map("/private/a").result, MapDenied);
  EXPECT_STREQ(remoteUser_, "");

  authorization_ = bad;
  EXPECT_EQ(Map("/private/a").result, MapDenied);
  EXPECT_STREQ(remoteUser_, "alice");  // the claimed name

  remoteUser_[0] = '\0';
  authorization_ = good;
  Mapped m = Map("/private/a");
  EXPECT_EQ(m.result, MapGranted);
  EXPECT_EQ(m.localPath, "/www/private/a");
  EXPECT_STREQ(remoteUser_, "alice");

  // The location rule refuses before the credentials are looked at.
  remoteUser_[0] = '\0';
  EXPECT_EQ(Map("/local/a").result, MapDenied);
  EXPECT_STREQ(remoteUser_, "");
  asker_.clientAddress = asker_.reachedAddress;
  EXPECT_EQ(Map("/local/a").result, MapGranted);

  // "Anyone" in any letter case skips the user rule and leaves remoteUser alone.
  remoteUser_[0] = '\0';
  EXPECT_EQ(Map("/open/a").result, MapGranted);
  EXPECT_STREQ(remoteUser_, "");

  // Denied and forbidden results still give out the mapping's outputs.
  authorization_.clear();
  Mapped denied = Map("/private/../x");
  EXPECT_EQ(denied.result, MapDenied);
  EXPECT_EQ(denied.prefix, "/private");
  EXPECT_EQ(denied.localDirectory, "/www/private");
}

TEST_F(MappingsTest, RegistryThatDoesNotFitItsRoomIsCorruption) {
  EXPECT_TRUE(Load({{"/a", "/www/a"}}, "2"));
  EXPECT_TRUE(Load({{"/a", "/www/" + std::string(255, 'd')}}));
  EXPECT_FALSE(Load({{"/a", "/www/" + std::string(254, 'd')}}));
  MappingEntry flag{"/a", "/www/a"};
  flag.listings = "yes";
  EXPECT_TRUE(Load({flag}));
  MappingEntry user{"/a", "/www/a"};
  user.user = std::string(100, 'u');
  EXPECT_TRUE(Load({user}));
  // Mappings beyond the count are ignored ("/a" enumerates first).
  ASSERT_FALSE(Load({{"/b", "/www/b"}, {"/a", "/www/a"}}, "1"));
  EXPECT_EQ(Map("/a/x").result, MapGranted);
  EXPECT_EQ(Map("/b/x").result, MapNotFound);
}

}  // namespace
}  // namespace olb
