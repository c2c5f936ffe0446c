// The HTTPS port end to end: the same site over TLS 1.2 and 1.3 (a file byte-exact, a
// listing, redirects with https), a plain request on the HTTPS port, garbage instead of a
// handshake, the plain port's redirect of a password-protected mapping to HTTPS, the CGI
// variables and access-log lines of either port, what an ordinary TLS client sees of the
// protocol versions, resumption and renegotiation, a reload onto renewed or broken files,
// and an IPv6 client. Certificates are made at run time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "tests/support/eventually.h"
#include "tests/support/https_site.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

constexpr int kGarbageLimitMs = 10000;

#define OLB_NEEDS_CURL()                                   \
  if (std::system("curl --version > /dev/null 2>&1") != 0) \
  GTEST_SKIP() << "curl is not installed (scripts/deps.sh installs it)"

#define OLB_NEEDS_OPENSSL()                                                                       \
  if (std::system("openssl version > /dev/null 2>&1 && timeout --version > /dev/null 2>&1") != 0) \
  GTEST_SKIP() << "the openssl command (or timeout) is not installed (scripts/deps.sh installs "  \
                  "it)"

// The time one run of the openssl command may take before it is ended.
constexpr int kClientLimitSeconds = 30;

// What a command of the shell printed, and how it ended.
struct ClientRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The lines of logs/access.log with the date of each replaced by "[date]" (after checking
// its form).
std::vector<std::string> AccessLines(const TestDir& dir) {
  static const std::regex kDate(" \\[\\d\\d/[A-Z][a-z][a-z]/\\d{4}:\\d\\d:\\d\\d:\\d\\d -0000\\] ");
  std::vector<std::string> lines;
  const std::string log = dir.Read("logs/access.log");
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(std::regex_replace(log.substr(at, end - at), kDate, " [date] "));
    at = end + 2;
  }
  return lines;
}

class Https : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    dir.Write("www/dir/b.txt", "inside\n");
    dir.Write("www/private/secret.txt", "secret\n");
    certificate = MakeTestCertificate();
    WriteCertificatePair(dir, certificate);
  }
  void TearDown() override {
    if (HasFailure()) server.DumpLogs();
  }
  RegistryBuilder Registry() {
    RegistryBuilder reg(server.port());
    SetHttpsSettings(reg, httpsPort, "localhost", server.port());
    reg.AddMapping("/dir", "www/dir", true);
    reg.AddMapping("/private", "www/private", false, "None", "alice");
    reg.AddUser("alice", "wonder");
    return reg;
  }
  // Starts the server and waits until the HTTPS port takes connections.
  void StartServer(RegistryBuilder reg) {
    ASSERT_TRUE(server.Start(reg));
    ASSERT_TRUE(AwaitHttpsPort(httpsPort)) << "the HTTPS port never opened";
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

  // Runs `openssl s_client` to the HTTPS port at `host` with `options` and `input` on its
  // standard input, bounded in time.
  ClientRun SClient(const std::string& options, const std::string& input = "",
                    const std::string& host = "127.0.0.1") {
    dir.Write("client.in", input);
    return Shell("timeout " + std::to_string(kClientLimitSeconds) + " openssl s_client -connect " +
                 host + ":" + std::to_string(httpsPort) + " " + options + " < client.in");
  }
  // Runs `command` in the test directory; its output and exit status.
  ClientRun Shell(const std::string& command) {
    std::string line = "cd '" + dir.path().string() + "' && { " + command +
                       "; } > client.out 2> client.err; echo $? > client.status";
    ClientRun run;
    if (std::system(line.c_str()) != 0) return run;
    run.status = std::atoi(dir.Read("client.status").c_str());
    run.out = dir.Read("client.out");
    run.err = dir.Read("client.err");
    return run;
  }
  // The SHA-256 fingerprint of the certificate the HTTPS port sends, "AB:CD:...", or "".
  std::string ServedFingerprint() {
    ClientRun run = Shell("timeout " + std::to_string(kClientLimitSeconds) +
                          " openssl s_client -connect 127.0.0.1:" + std::to_string(httpsPort) +
                          " < /dev/null 2> /dev/null | openssl x509 -noout -fingerprint -sha256");
    size_t equals = run.out.find('=');
    if (run.status != 0 || equals == std::string::npos) return "";
    std::string fingerprint = run.out.substr(equals + 1);
    while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
    return fingerprint;
  }
  // Writes the certificate pair the registry names.
  void WritePair(const std::string& certificatePem, const std::string& keyPem) {
    WriteCertificatePair(dir, TestCertificate{certificatePem, keyPem, ""});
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

// A CGI script learns from its variables which port the request came on: HTTPS=on and the
// HTTPS port there, no HTTPS and the plain port on the plain one.
TEST_F(Https, CgiScriptsAreToldWhichPortTheyServe) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  OLB_NEEDS_OPENSSL();
  dir.Write(
      "scripts/env.sh",
      "#!/bin/sh\n"
      "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
      "printf 'HTTPS=[%s]\\nSERVER_PORT=[%s]\\n' \"${HTTPS-unset}\" \"${SERVER_PORT-unset}\"\n");
  std::filesystem::permissions(dir.path() / "scripts/env.sh", std::filesystem::perms(0755));
  std::filesystem::create_directories(dir.path() / "pipes");
  RegistryBuilder reg = Registry();
  reg.AddMapping("/cgi-bin", "scripts", false, "CGI");
  StartServer(reg);
  const std::string request = "GET /cgi-bin/env.sh HTTP/1.0\r\n\r\n";
  const std::string header =
      "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-type: text/plain\r\n"
      "Server: Olbrek 2.0\r\n\r\n";
  struct Case {
    const char* port;
    std::string response;
    std::string expected;
  } cases[] = {
      {"HTTPS", SClient("-quiet", request).out,
       "HTTPS=[on]\nSERVER_PORT=[" + std::to_string(httpsPort) + "]\n"},
      {"plain", Exchange(server.port(), request, 20000),
       "HTTPS=[unset]\nSERVER_PORT=[" + std::to_string(server.port()) + "]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(c.response, header + c.expected);
  }
}

// The same requests over either port leave access-log lines of one form: the client, the
// date, the request, the status and the size (the file's for a file, the whole answer's
// for one the server builds), whatever the transport. Lines of answers of the same size are
// the same.
TEST_F(Https, TheAccessLogLineHasOneFormOnBothPorts) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  OLB_NEEDS_OPENSSL();
  StartServer(Registry());
  struct Case {
    std::string request;
    std::string logged;  // the request as logged
    const char* status;
    int size;  // the size logged; -1: the whole answer's
  } cases[] = {
      {"GET /x.txt HTTP/1.0\r\n\r\n", "GET /x.txt", "200", 10},
      {"HEAD /x.txt HTTP/1.0\r\n\r\n", "HEAD /x.txt", "200", 10},
      {"GET /dir HTTP/1.0\r\n\r\n", "GET /dir", "301", -1},
      {"GET /none.txt HTTP/1.0\r\n\r\n", "GET /none.txt", "404", -1},
      {"GET /dir/ HTTP/1.0\r\n\r\n", "GET /dir/", "200", -1},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string answers[2] = {SClient("-quiet", c.request).out,
                                    Exchange(server.port(), c.request)};
    logged += 2;
    ASSERT_TRUE(Eventually([&] { return AccessLines(dir).size() >= logged; }));
    std::vector<std::string> lines = AccessLines(dir);
    ASSERT_EQ(lines.size(), logged);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "HTTPS" : "plain");
      const size_t size = c.size >= 0 ? size_t(c.size) : answers[i].size();
      EXPECT_EQ(lines[logged - 2 + size_t(i)], "127.0.0.1 - - [date] \"" + c.logged + "\" " +
                                                   c.status + " " + std::to_string(size));
    }
    if (answers[0].size() == answers[1].size()) {
      EXPECT_EQ(lines[logged - 2], lines[logged - 1]);
    }
  }
}

// What an ordinary TLS client sees: TLS 1.2 and 1.3 are spoken, older versions are refused
// with the protocol_version alert, a TLS 1.2 session is resumed on every reconnection, and
// a renegotiation the client asks for is refused, which ends that connection only.
TEST_F(Https, AnOrdinaryClientSeesTheProtocolsResumptionAndNoRenegotiation) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  OLB_NEEDS_OPENSSL();
  StartServer(Registry());
  struct Case {
    const char* options;
    bool accepted;
    const char* shown;
  } cases[] = {
      {"-tls1_2", true, "New, TLSv1.2, Cipher is "},
      {"-tls1_3", true, "New, TLSv1.3, Cipher is "},
      // The client's own floor is lowered so that it really offers the old version.
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, "alert protocol version"},
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", false, "alert protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ClientRun run = SClient(c.options);
    EXPECT_EQ(run.status == 0, c.accepted) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.shown), std::string::npos) << run.out << run.err;
    if (!c.accepted) {
      EXPECT_NE(run.out.find("New, (NONE), Cipher is (NONE)"), std::string::npos);
    }
  }

  // Resumption: the first connection is new, every reconnection reuses its session.
  ClientRun resumed = SClient("-tls1_2 -reconnect");
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  std::vector<std::string> sessions;
  std::regex session("^(New|Reused), TLSv1\\.2, Cipher is ");
  for (size_t at = 0; at < resumed.out.size();) {
    size_t end = resumed.out.find('\n', at);
    if (end == std::string::npos) end = resumed.out.size();
    std::smatch match;
    std::string line = resumed.out.substr(at, end - at);
    if (std::regex_search(line, match, session)) sessions.push_back(match[1]);
    at = end + 1;
  }
  ASSERT_GE(sessions.size(), 2u) << resumed.out;
  EXPECT_EQ(sessions[0], "New");
  for (size_t i = 1; i < sessions.size(); ++i) EXPECT_EQ(sessions[i], "Reused") << i;

  // Renegotiation: the client's "R" command. The input waits (bounded) until the client
  // said it renegotiates (on its standard error), so that its end of input does not end
  // the connection first.
  ClientRun renegotiated = Shell(
      "{ printf 'R\\n'; i=0; while [ $i -lt 200 ] && ! grep -q RENEGOTIATING client.err; do "
      "sleep 0.05; i=$((i+1)); done; } | timeout " +
      std::to_string(kClientLimitSeconds) +
      " openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(httpsPort));
  EXPECT_NE(renegotiated.err.find("RENEGOTIATING"), std::string::npos) << renegotiated.err;
  EXPECT_NE(renegotiated.status, 0) << renegotiated.out;
  EXPECT_NE(renegotiated.err.find("no renegotiation"), std::string::npos) << renegotiated.err;
  // The server goes on serving.
  EXPECT_EQ(Body(SClient("-quiet", "GET /x.txt HTTP/1.0\r\n\r\n").out), "0123456789");
}

// The records an answer comes in: a header and a small file share one record (and one
// send), a larger cached file fills whole records of 16 KiB before the last. A TLS 1.2
// client (after whose handshake only the answer and the closing alert come) counts the
// application-data records on the wire and decrypts them.
TEST_F(Https, AHeaderAndItsFileShareRecords) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  if (std::system("python3 --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 is not installed (scripts/deps.sh installs it)";
  constexpr size_t kTwoRecordsFile = 20000;  // header and file: one whole record and a rest
  dir.Write("www/large.txt", std::string(kTwoRecordsFile, 'l'));
  dir.Write("records.py",
            "import socket, ssl, sys\n"
            "context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
            "context.check_hostname = False\n"
            "context.verify_mode = ssl.CERT_NONE\n"
            "context.maximum_version = ssl.TLSVersion.TLSv1_2\n"
            "wire_in, wire_out = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
            "tls = context.wrap_bio(wire_in, wire_out, server_hostname='localhost')\n"
            "sock = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20)\n"
            "while True:\n"
            "    try:\n"
            "        tls.do_handshake()\n"
            "        break\n"
            "    except ssl.SSLWantReadError:\n"
            "        sock.sendall(wire_out.read())\n"
            "        wire_in.write(sock.recv(65536))\n"
            "tls.write(('GET ' + sys.argv[2] + ' HTTP/1.0\\r\\n\\r\\n').encode())\n"
            "sock.sendall(wire_out.read())\n"
            "raw = b''\n"
            "while True:\n"
            "    chunk = sock.recv(65536)\n"
            "    if not chunk:\n"
            "        break\n"
            "    raw += chunk\n"
            "sizes, at = [], 0\n"
            "while at + 5 <= len(raw):\n"
            "    length = int.from_bytes(raw[at + 3:at + 5], 'big')\n"
            "    if raw[at] == 23:\n"
            "        sizes.append(length)\n"
            "    at += 5 + length\n"
            "wire_in.write(raw)\n"
            "plain = b''\n"
            "try:\n"
            "    while True:\n"
            "        piece = tls.read(65536)\n"
            "        if not piece:\n"
            "            break\n"
            "        plain += piece\n"
            "except (ssl.SSLZeroReturnError, ssl.SSLWantReadError):\n"
            "    pass\n"
            "print('records', len(sizes), 'answer', len(plain))\n");
  StartServer(Registry());
  const std::string port = std::to_string(httpsPort);
  struct Case {
    const char* target;
    size_t fileSize;
    const char* records;
  } cases[] = {{"/x.txt", 10, "1"}, {"/large.txt", kTwoRecordsFile, "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string header =
        Exchange(server.port(), std::string("HEAD ") + c.target + " HTTP/1.0\r\n\r\n");
    ClientRun run = Shell("timeout " + std::to_string(kClientLimitSeconds) +
                          " python3 records.py " + port + " " + c.target);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string("records ") + c.records + " answer " +
                           std::to_string(header.size() + c.fileSize) + "\n");
  }
}

// A reload reads renewed files: the new certificate is served once the reload is through.
// A pair that no longer loads (a key that is garbage) refuses the reload, and the
// certificate served stays.
TEST_F(Https, AReloadServesRenewedFilesAndRefusesBrokenOnes) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  OLB_NEEDS_OPENSSL();
  server.ExpectErrorLines({"Error: Configuration not reloaded, the previous one stays: .*"});
  StartServer(Registry());
  ASSERT_EQ(ServedFingerprint(), certificate.fingerprint);

  TestCertificateSpec rsa;
  rsa.key = TestKeyKind::kRsa2048;
  TestCertificate renewed = MakeTestCertificate(rsa);
  ASSERT_NE(renewed.fingerprint, certificate.fingerprint);
  WritePair(renewed.certificatePem, renewed.keyPem);
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  EXPECT_TRUE(Eventually([&] { return ServedFingerprint() == renewed.fingerprint; }, 20000, 50))
      << ServedFingerprint();

  WritePair(renewed.certificatePem,
            "-----BEGIN PRIVATE KEY-----\ngarbage\n"
            "-----END PRIVATE KEY-----\n");
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  ASSERT_TRUE(Eventually(
      [&] { return server.ErrorLog().find("Configuration not reloaded") != std::string::npos; }));
  EXPECT_EQ(ServedFingerprint(), renewed.fingerprint);
  EXPECT_EQ(Body(SClient("-quiet", "GET /x.txt HTTP/1.0\r\n\r\n").out), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
}

// An IPv6 client on ::1 gets the file byte-exact over TLS, and the log names it ::1.
TEST_F(Https, AnIPv6ClientIsServedOverTls) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  OLB_NEEDS_OPENSSL();
  if (!plat::HasIPv6Loopback())
    GTEST_SKIP() << "this machine has no IPv6 loopback (::1) to test with";
  StartServer(Registry());
  EXPECT_EQ(SClient("-quiet", "GET /x.txt HTTP/1.0\r\n\r\n", "[::1]").out,
            std::string("HTTP/1.0 200 OK\r\nServer: Olbrek 2.0\r\nLast-Modified: ") + kSiteDate +
                "\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_TRUE(Eventually([&] { return !AccessLines(dir).empty(); }));
  EXPECT_EQ(AccessLines(dir), std::vector<std::string>{"::1 - - [date] \"GET /x.txt\" 200 10"});
}

}  // namespace
}  // namespace olbtest
