// The HTTPS port end to end: the same site over TLS 1.2 and 1.3 (a file byte-exact, a
// listing, redirects with https), a plain request on the HTTPS port, garbage instead of a
// handshake, and the plain port's redirect of a password-protected mapping to HTTPS.
// Certificates are made at run time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

constexpr int kPollStepMs = 20;
constexpr int kOpenLimitMs = 10000;
constexpr int kGarbageLimitMs = 10000;

#define OLB_NEEDS_CURL()                                   \
  if (std::system("curl --version > /dev/null 2>&1") != 0) \
  GTEST_SKIP() << "curl is not installed (scripts/deps.sh installs it)"

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    dir.Write("www/dir/b.txt", "inside\n");
    dir.Write("www/private/secret.txt", "secret\n");
    certificate = MakeTestCertificate();
    dir.Write("cert.pem", certificate.certificatePem);
    dir.Write("key.pem", certificate.keyPem);
    std::filesystem::permissions(dir.path() / "key.pem", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
  }
  void TearDown() override {
    if (HasFailure()) server.DumpLogs();
  }
  RegistryBuilder Registry() {
    RegistryBuilder reg(server.port());
    reg.Set("HTTPD", "HTTPS Port", std::to_string(httpsPort));
    reg.Set("HTTPD", "Certificate File", "cert.pem");
    reg.Set("HTTPD", "Key File", "key.pem");
    reg.Set("", "DNS Entry", "localhost:" + std::to_string(server.port()));
    reg.AddMapping("/dir", "www/dir", true);
    reg.AddMapping("/private", "www/private", false, "None", "alice");
    reg.AddUser("alice", "wonder");
    return reg;
  }
  // Starts the server and waits until the HTTPS port takes connections.
  void StartServer(RegistryBuilder reg) {
    ASSERT_TRUE(server.Start(reg));
    const int64_t deadline = plat::MonotonicMs() + kOpenLimitMs;
    for (;;) {
      plat::Socket probe;
      if (plat::ConnectLoopback(httpsPort, &probe) == 0 &&
          plat::WaitSocketReady(probe, true, kOpenLimitMs))
        return;
      ASSERT_LT(plat::MonotonicMs(), deadline) << "the HTTPS port never opened";
      plat::SleepMs(kPollStepMs);
    }
  }
  // Runs curl against the HTTPS port with `options`; its standard output (the response
  // with its header when `-i` is among them).
  std::string Curl(const std::string& options, const std::string& target) {
    std::string line = "cd '" + dir.path().string() +
                       "' && curl -sS --max-time 20 --cacert cert.pem " + options +
                       " 'https://localhost:" + std::to_string(httpsPort) + target +
                       "' > curl.out 2> curl.err; echo $? > curl.status";
    if (std::system(line.c_str()) != 0) return "";
    EXPECT_EQ(dir.Read("curl.status"), "0\n") << dir.Read("curl.err");
    return dir.Read("curl.out");
  }

  TestDir dir;
  TestServer server{dir};
  uint16_t httpsPort = FreePort();
  TestCertificate certificate;
};

// Every answer of the site over both protocol versions.
TEST_F(Https, TheSiteOverTls12And13) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  OLB_NEEDS_CURL();
  StartServer(Registry());
  const std::string port = std::to_string(httpsPort);
  for (const std::string version : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(Curl(version, "/dir/b.txt"), "inside\n");
    std::string listing = Curl(version, "/dir/");
    EXPECT_NE(listing.find("<A HREF=\"b.txt\">b.txt</A>"), std::string::npos) << listing;
    EXPECT_EQ(Curl(version + " -i", "/dir"),
              "HTTP/1.0 301 Moved\r\nServer: Olbrek 2.0\r\nLocation: https://localhost:" + port +
                  "/dir/\r\nContent-Length: 0\r\n\r\n");
  }
  // The access log has the same form on both ports.
  std::string plain = Exchange(server.port(), "GET /dir/b.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(plain), "HTTP/1.0 200 OK");
}

// A plain request on the HTTPS port gets the short plain 400 page and the close; other
// bytes that are no handshake end the connection without an answer, and so does half a
// handshake once the header block's time (shortened here) is over.
TEST_F(Https, WhatIsNoHandshakeIsRefused) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  server.AddArguments({"--header-time-ms", "500"});
  StartServer(Registry());
  const std::string body =
      "<HTML><HEAD><TITLE>Bad Request</TITLE></HEAD><BODY>\n"
      "<H1>Error 400: Bad Request</H1>\n"
      "This port speaks HTTPS only.\n"
      "</BODY></HTML>";
  EXPECT_EQ(Exchange(httpsPort, "GET / HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  for (const std::string& garbage : {std::string("\x01\x02\x03 garbage\r\n\r\n"),
                                     // a handshake record that announces 512 bytes and brings 4
                                     std::string("\x16\x03\x01\x02\x00\x01\x00\x01", 8)}) {
    SCOPED_TRACE(garbage.size());
    // At most a TLS alert comes back, never an HTTP answer, and the connection ends well
    // before the exchange's own limit.
    const int64_t start = plat::MonotonicMs();
    std::string answer = Exchange(httpsPort, garbage, kGarbageLimitMs);
    EXPECT_LT(plat::MonotonicMs() - start, kGarbageLimitMs);
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  }
  // The plain port is untouched by all this.
  EXPECT_EQ(StatusLine(Exchange(server.port(), "GET /dir/b.txt HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 OK");
}

// A password-protected mapping on the plain port is sent to HTTPS before any password is
// looked at; with "Passwords Over HTTPS Only" 0 the plain port asks for it as before.
TEST_F(Https, ThePlainPortSendsPasswordsToHttps) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  StartServer(Registry());
  EXPECT_EQ(Exchange(server.port(), "GET /private/secret.txt?x=1 HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 301 Moved\r\nServer: Olbrek 2.0\r\nLocation: https://localhost:" +
                std::to_string(httpsPort) + "/private/secret.txt?x=1\r\nContent-Length: 0\r\n\r\n");
  // Credentials sent in the clear change nothing: they are not checked.
  EXPECT_EQ(StatusLine(Exchange(server.port(),
                                "GET /private/secret.txt HTTP/1.0\r\n"
                                "Authorization: Basic YWxpY2U6d29uZGVy\r\n\r\n")),
            "HTTP/1.0 301 Moved");
  if (std::system("curl --version > /dev/null 2>&1") == 0) {
    EXPECT_EQ(Curl("-u alice:wonder", "/private/secret.txt"), "secret\n");
  }
  ASSERT_EQ(server.Stop(), 0);

  RegistryBuilder open = Registry();
  open.Set("HTTPD", "Passwords Over HTTPS Only", "0");
  StartServer(open);
  EXPECT_EQ(StatusLine(Exchange(server.port(), "GET /private/secret.txt HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 401 Access Denied");
}

}  // namespace
}  // namespace olbtest
