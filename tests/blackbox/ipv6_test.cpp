// IPv6 clients end to end: every kind of answer from ::1 with its log lines, the CGI
// variables, the location classes, "Listen Address" of either family, and --serve on both
// loopbacks. IPv4 clients of the same socket keep their IPv4 form.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

namespace fs = std::filesystem;

constexpr int kStartLimitMs = 10000;
constexpr int kPollStepMs = 20;

#define OLB_NEEDS_IPV6()        \
  if (!plat::HasIPv6Loopback()) \
  GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to test with"

plat::SocketAddress Loopback4() {
  return plat::IPv4SocketAddress(IPv4(127, 0, 0, 1));
}

class IPv6Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    dir.Write("www/maps/nav.map", "rect /page.html 0,0 10,10\ndefault /index.html\n");
  }
  void TearDown() override {
    if (HasFailure()) server.DumpLogs();
  }
  RegistryBuilder Registry() {
    RegistryBuilder reg(server.port());
    reg.AddMapping("/empty", "www/empty", true);
    return reg;
  }
  // The DNS Entry names the server by its bracketed IPv6 literal and its port.
  void StartNamedByLiteral() {
    RegistryBuilder reg = Registry();
    reg.Set("", "DNS Entry", "[::1]:" + std::to_string(server.port()));
    ASSERT_TRUE(server.Start(reg));
  }
  std::string Get6(const std::string& target) {
    return ExchangeWith(IPv6Loopback(), server.port(), "GET " + target + " HTTP/1.0\r\n\r\n");
  }
  std::string Get4(const std::string& target) {
    return ExchangeWith(Loopback4(), server.port(), "GET " + target + " HTTP/1.0\r\n\r\n");
  }
  // The lines of logs/access.log without their dates: the client part and the rest.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::string log = dir.Read("logs/access.log");
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find("\r\n", at);
      if (end == std::string::npos) break;
      std::string line = log.substr(at, end - at);
      size_t open = line.find(" [");
      size_t close = line.find("] ");
      if (open != std::string::npos && close != std::string::npos)
        line = line.substr(0, open) + " [date]" + line.substr(close + 1);
      lines.push_back(line);
      at = end + 2;
    }
    return lines;
  }

  TestDir dir;
  TestServer server{dir};
};

TEST_F(IPv6Clients, EveryKindOfAnswerGoesToAClientOnTheIPv6Loopback) {
  OLB_NEEDS_IPV6();
  StartNamedByLiteral();
  const std::string host = "http://[::1]:" + std::to_string(server.port());
  EXPECT_EQ(Get6("/x.txt"),
            "HTTP/1.0 200 OK\r\nServer: Olbrek 2.0\r\nLast-Modified: " + std::string(kSiteDate) +
                "\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123456789");
  // Redirects name the server as its DNS Entry does, brackets and port included.
  const std::string index = Get6("/docs");
  EXPECT_EQ(index, Moved(host + "/docs/index.html"));
  const std::string click = Get6("/maps/nav.map?5,5");
  EXPECT_EQ(click, Moved(host + "/page.html"));
  const std::string fallback = Get6("/maps/nav.map?50,50");
  EXPECT_EQ(fallback, Moved(host + "/index.html"));
  const std::string listing = Get6("/empty/");
  EXPECT_EQ(StatusLine(listing), "HTTP/1.0 200 OK") << listing;
  EXPECT_NE(listing.find("<TITLE>Directory of /empty/</TITLE>"), std::string::npos) << listing;
  const std::string missing = Get6("/missing.txt");
  EXPECT_EQ(StatusLine(missing), "HTTP/1.0 404 Could not find the requested element");
  // The same socket answers IPv4 clients, and logs them in their IPv4 form.
  EXPECT_EQ(Body(Get4("/x.txt")), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  auto bytes = [](const std::string& response) { return std::to_string(response.size()); };
  const std::vector<std::string> expected = {
      "::1 - - [date] \"GET /x.txt\" 200 10",
      "::1 - - [date] \"GET /docs\" 301 " + bytes(index),
      "::1 - - [date] \"GET /maps/nav.map?5,5\" 301 " + bytes(click),
      "::1 - - [date] \"GET /maps/nav.map?50,50\" 301 " + bytes(fallback),
      "::1 - - [date] \"GET /empty/\" 200 " + bytes(listing),
      "::1 - - [date] \"GET /missing.txt\" 404 " + bytes(missing),
      "127.0.0.1 - - [date] \"GET /x.txt\" 200 10",
  };
  EXPECT_EQ(LogLines(), expected);
  // The activity lines name the client the same way.
  std::string out = server.Stdout();
  EXPECT_NE(out.find("     ::1      /x.txt     200\n"), std::string::npos) << out;
  EXPECT_NE(out.find("     127.0.0.1      /x.txt     200\n"), std::string::npos) << out;
}

// The standard-error copy of an ERROR.TXT line names an IPv6 client in its usual form.
TEST_F(IPv6Clients, ErrorLinesNameTheIPv6Client) {
  OLB_NEEDS_IPV6();
  server.ExpectErrorLines({"Error: From field truncated"});
  ASSERT_TRUE(server.Start(Registry()));
  const std::string request =
      "GET /x.txt HTTP/1.0\r\nFrom: " + std::string(200, 'f') + "\r\n\r\n";
  EXPECT_EQ(Body(ExchangeWith(IPv6Loopback(), server.port(), request)), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "Error: From field truncated\r\n-\r\n");
  const std::string err = server.Stderr();
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  EXPECT_TRUE(std::regex_search(
      err, std::regex("(^|\n)olbrek: " + time +
                      " ::1 \"GET /x\\.txt HTTP/1\\.0\" Error: From field truncated\n")))
      << err;
}

TEST_F(IPv6Clients, ScriptsAreToldBothAddressesInTheirUsualForm) {
  OLB_NEEDS_IPV6();
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  dir.Write("scripts/addr.sh",
            "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\n"
            "printf '%s|%s|%s|%s\\n' \"$REMOTE_ADDR\" \"$REMOTE_HOST\" \"$SERVER_ADDR\" "
            "\"$SERVER_NAME\"\n");
  fs::permissions(dir.path() / "scripts/addr.sh", fs::perms(0755));
  fs::create_directories(dir.path() / "pipes");
  RegistryBuilder reg = Registry();
  reg.AddMapping("/cgi-bin", "scripts", false, "CGI");
  reg.Set("", "DNS Entry", "[::1]:" + std::to_string(server.port()));
  ASSERT_TRUE(server.Start(reg));
  EXPECT_EQ(Body(Get6("/cgi-bin/addr.sh")), "::1|::1|::1|[::1]\n");
  EXPECT_EQ(Body(Get4("/cgi-bin/addr.sh")), "127.0.0.1|127.0.0.1|127.0.0.1|[::1]\n");
  EXPECT_EQ(server.Stop(), 0);
}

// A client on ::1 that reaches ::1 is this machine for every class: the same address
// (class D) and so the same /64 network (classes A to C). An IPv4 client of the same
// socket is compared by its IPv4 address, never by the mapped form.
TEST_F(IPv6Clients, LocationClassesAdmitTheLoopbackClientOfEachFamily) {
  OLB_NEEDS_IPV6();
  RegistryBuilder reg(server.port());
  reg.ClearMappings()
      .AddMapping("/", "www")
      .AddMapping("/a", "www/docs", false, "None", "Anyone", "Class A Subnet")
      .AddMapping("/b", "www/docs", false, "None", "Anyone", "Class B Subnet")
      .AddMapping("/c", "www/docs", false, "None", "Anyone", "Class C Subnet")
      .AddMapping("/d", "www/docs", false, "None", "Anyone", "Class D Subnet");
  ASSERT_TRUE(server.Start(reg));
  for (const char* prefix : {"/a", "/b", "/c", "/d"}) {
    SCOPED_TRACE(prefix);
    const std::string target = std::string(prefix) + "/index.html";
    EXPECT_EQ(Body(Get6(target)), "<html>docs</html>\n");
    EXPECT_EQ(Body(Get4(target)), "<html>docs</html>\n");
  }
  // 127.0.0.1 reaching 127.0.0.2 on the socket of both families: class C, not class D.
  auto from = [&](const char* path) {
    return StatusLine(ExchangeFrom(IPv4(127, 0, 0, 1), IPv4(127, 0, 0, 2), server.port(),
                                   std::string("GET ") + path + " HTTP/1.0\r\n\r\n"));
  };
  EXPECT_EQ(from("/c/index.html"), "HTTP/1.0 200 OK");
  EXPECT_EQ(from("/d/index.html"), "HTTP/1.0 401 Access Denied");
  EXPECT_EQ(server.Stop(), 0);
}

// "Listen Address" of either family: ::1 takes IPv6 clients only, :: both families, an
// IPv4 address IPv4 clients only.
TEST_F(IPv6Clients, ListenAddressOfEitherFamily) {
  OLB_NEEDS_IPV6();
  struct Case {
    const char* listen;
    bool ipv4, ipv6;
  };
  const Case cases[] = {
      {"::1", false, true},
      {"::", true, true},
      {"127.0.0.1", true, false},
      {"::ffff:127.0.0.1", true, false},  // the mapped form is its IPv4 address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    TestServer one(dir);
    RegistryBuilder reg(one.port());
    reg.Set("HTTPD", "Listen Address", c.listen);
    ASSERT_TRUE(one.Start(reg));
    const std::string request = "GET /x.txt HTTP/1.0\r\n\r\n";
    std::string four = ExchangeWith(Loopback4(), one.port(), request);
    std::string six = ExchangeWith(IPv6Loopback(), one.port(), request);
    EXPECT_EQ(four == "<connect failed>", !c.ipv4) << four;
    EXPECT_EQ(six == "<connect failed>", !c.ipv6) << six;
    if (c.ipv4) {
      EXPECT_EQ(Body(four), "0123456789");
    }
    if (c.ipv6) {
      EXPECT_EQ(Body(six), "0123456789");
    }
    EXPECT_EQ(one.Stop(), 0);
  }
}

// olbrek --serve listens at every address, as it always has: that is both loopbacks now.
TEST_F(IPv6Clients, ServeAnswersOnBothLoopbacks) {
  OLB_NEEDS_IPV6();
  dir.Write("site/a.txt", "folder file\n");
  uint16_t port = FreePort();
  std::string portText = std::to_string(port);
  std::vector<std::string> words = ServerCommand();
  words.insert(words.end(), {"--serve", "site", "--port", portText, "--headless"});
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  plat::ChildProcess child;
  ASSERT_EQ(
      plat::SpawnProcess(argv[0], argv.data(), dir.path().c_str(), dir.Path("stdout.txt").c_str(),
                         dir.Path("stderr.txt").c_str(), &child),
      0);
  int64_t deadline = plat::MonotonicMs() + kStartLimitMs;
  while (dir.Read("stdout.txt").find("serving on port") == std::string::npos &&
         plat::MonotonicMs() < deadline)
    plat::SleepMs(kPollStepMs);
  const std::string request = "GET /a.txt HTTP/1.0\r\n\r\n";
  EXPECT_EQ(Body(ExchangeWith(IPv6Loopback(), port, request)), "folder file\n");
  EXPECT_EQ(Body(ExchangeWith(Loopback4(), port, request)), "folder file\n");
  ASSERT_EQ(plat::ControlProcess(
                child, UnderWine() ? plat::ChildControl::kBreak : plat::ChildControl::kStop),
            0);
  EXPECT_EQ(AwaitServerStop(&child, port), 0);
}

}  // namespace
}  // namespace olbtest
