// The HTTPS settings as `olbrek --check` and a start judge them, with real certificate files
// made by the test: what refuses the configuration and what is only a note.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"
#include "tests/support/test_certificates.h"

namespace olbtest {
namespace {

namespace fs = std::filesystem;

constexpr int kCheckLimitMs = 20000;
constexpr int64_t kDay = 86400;
const std::string kHttpd = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] ";

// A configuration with HTTPS on its own port and the pair at tls/cert.pem and tls/key.pem.
// Two free ports may come out the same: the HTTPS one is drawn again (a bounded number of
// times) until it differs, since a shared port is a refusal of its own.
constexpr int kPortDraws = 16;
RegistryBuilder HttpsRegistry(const std::string& certificate = "tls/cert.pem",
                              const std::string& key = "tls/key.pem") {
  const uint16_t port = FreePort();
  uint16_t httpsPort = FreePort();
  for (int i = 0; i < kPortDraws && httpsPort == port; ++i) httpsPort = FreePort();
  RegistryBuilder reg(port);
  reg.Set("HTTPD", "HTTPS Port", std::to_string(httpsPort));
  reg.Set("HTTPD", "Certificate File", certificate);
  reg.Set("HTTPD", "Key File", key);
  return reg;
}

void WritePair(const TestDir& dir, const TestCertificate& certificate, const TestCertificate& key,
               fs::perms keyPerms = fs::perms::owner_read | fs::perms::owner_write) {
  dir.Write("tls/cert.pem", certificate.certificatePem);
  dir.Write("tls/key.pem", key.keyPem);
  fs::permissions(dir.path() / "tls/key.pem", keyPerms);
}

struct CheckRun {
  int status;
  std::vector<std::string> lines;  // standard error, line by line
};

CheckRun RunCheck(const TestDir& dir, const RegistryBuilder& reg) {
  dir.Write("www/index.html", "x");
  dir.Write("www/cgi-bin/.keep", "");
  dir.Write("olbrek.reg", reg.Text());
  TestServer check(dir);
  check.AddArguments({"--check"});
  EXPECT_TRUE(check.Launch());
  CheckRun run{check.WaitExit(kCheckLimitMs), {}};
  std::string err = check.Stderr();
  for (size_t start = 0; start < err.size();) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    run.lines.push_back(err.substr(start, end - start));
    start = end + 1;
  }
  return run;
}

TEST(HttpsCheck, EachBrokenPairIsRefusedWithItsReason) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  const TestCertificate good = MakeTestCertificate();
  const TestCertificate other = MakeTestCertificate();
  TestCertificateSpec expiredSpec;
  expiredSpec.validFromOffset = -30 * kDay;
  expiredSpec.validUntilOffset = -kDay;
  const TestCertificate expired = MakeTestCertificate(expiredSpec);

  struct Case {
    const char* what;
    TestCertificate certificate;
    TestCertificate key;
    std::string certificateName;
    std::string keyName;
    std::string expected;  // from the value on; "olbrek: " before it
  } cases[] = {
      {"a missing certificate", good, good, "tls/none.pem", "tls/key.pem",
       "\"Certificate File\"=\"tls/none.pem\" is not accepted: the certificate file does not "
       "exist"},
      {"a missing key", good, good, "tls/cert.pem", "tls/none.pem",
       "\"Key File\"=\"tls/none.pem\" is not accepted: the key file does not exist"},
      {"a folder for a key", good, good, "tls/cert.pem", "tls",
       "\"Key File\"=\"tls\" is not accepted: the key file cannot be read (not a regular file)"},
      {"a key that does not match", good, other, "tls/cert.pem", "tls/key.pem",
       "\"Key File\"=\"tls/key.pem\" is not accepted: the key does not match the certificate"},
      {"the key named as the certificate", good, good, "tls/key.pem", "tls/key.pem",
       "\"Certificate File\"=\"tls/key.pem\" is not accepted: the certificate file holds no PEM "
       "certificate"},
      {"an expired certificate", expired, expired, "tls/cert.pem", "tls/key.pem",
       "\"Certificate File\"=\"tls/cert.pem\" is not accepted: the certificate has expired (it "
       "was valid until "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    WritePair(dir, c.certificate, c.key);
    CheckRun run = RunCheck(dir, HttpsRegistry(c.certificateName, c.keyName));
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.lines.empty());
    // The refusal comes first: a reload names the first line as its reason.
    EXPECT_EQ(run.lines[0].rfind("olbrek: " + dir.Path("olbrek.reg") + ": line ", 0), 0u)
        << run.lines[0];
    std::string refusal = run.lines[0].substr(run.lines[0].find(kHttpd) + kHttpd.size());
    EXPECT_EQ(refusal.substr(0, c.expected.size()), c.expected);
  }
}

TEST(HttpsCheck, APairThatLoadsPassesWithItsNotes) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  TestCertificateSpec soonSpec;
  soonSpec.validUntilOffset = 10 * kDay + 3600;
  const TestCertificate soon = MakeTestCertificate(soonSpec);
  const TestCertificate good = MakeTestCertificate();
  const std::string soonNote =
      "\"Certificate File\"=\"tls/cert.pem\": the certificate expires in 10 days, on ";
  const std::string keyNote =
      "\"Key File\"=\"tls/key.pem\": the key file may be read by other users than its owner: "
      "make it readable by its owner only";
  struct Case {
    const char* what;
    TestCertificate pair;
    fs::perms keyPerms;
    std::vector<std::string> notes;
  } cases[] = {
      {"a good pair", good, fs::perms::owner_read | fs::perms::owner_write, {}},
      {"a certificate that expires in 10 days", soon, fs::perms::owner_read, {soonNote}},
      {"a key others may read",
       good,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
       {keyNote}},
      {"a key its group may read", good, fs::perms::owner_read | fs::perms::group_read, {keyNote}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    WritePair(dir, c.pair, c.pair, c.keyPerms);
    CheckRun run = RunCheck(dir, HttpsRegistry());
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> notes;
    for (const std::string& line : run.lines)
      if (line.find(kHttpd) != std::string::npos) notes.push_back(line);
    ASSERT_EQ(notes.size(), c.notes.size()) << (notes.empty() ? "" : notes[0]);
    for (size_t i = 0; i < notes.size(); ++i) {
      std::string prefix = "olbrek: note: " + dir.Path("olbrek.reg") + ": line ";
      EXPECT_EQ(notes[i].rfind(prefix, 0), 0u) << notes[i];
      std::string text = notes[i].substr(notes[i].find(kHttpd) + kHttpd.size());
      EXPECT_EQ(text.substr(0, c.notes[i].size()), c.notes[i]);
      if (c.notes[i] == soonNote) {
        EXPECT_EQ(text.substr(text.size() - 14), " UTC: renew it");
      }
    }
  }
}

TEST(HttpsCheck, HttpsNeedsItsThreeValuesAndAPortOfItsOwn) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  const TestCertificate good = MakeTestCertificate();
  RegistryBuilder alone(FreePort());
  alone.Set("HTTPD", "HTTPS Port", "8443");
  RegistryBuilder same = HttpsRegistry();
  same.Set("HTTPD", "HTTPS Port", same.Get("HTTPD", "Port"));
  struct Case {
    const char* what;
    RegistryBuilder reg;
    std::string expected;
  } cases[] = {
      {"a port alone", alone,
       "\"HTTPS Port\"=\"8443\": HTTPS needs \"HTTPS Port\", \"Certificate File\" and \"Key "
       "File\" together; \"Certificate File\" and \"Key File\" are missing"},
      {"the plain port", same,
       "\"HTTPS Port\"=\"" + same.Get("HTTPD", "Port") +
           "\" is not accepted: it is the \"Port\" of plain HTTP too; HTTPS needs a port of its "
           "own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    WritePair(dir, good, good);
    CheckRun run = RunCheck(dir, c.reg);
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0].substr(run.lines[0].find(kHttpd) + kHttpd.size()), c.expected);
  }
}

// The Windows build has no TLS yet: it refuses a configuration with HTTPS and says why,
// rather than start without what was asked for.
TEST(HttpsCheck, TheWindowsBuildRefusesHttps) {
  OLB_WINDOWS_ONLY("its TLS is not built yet");
  const TestCertificate good = MakeTestCertificate();
  TestDir dir;
  WritePair(dir, good, good);
  CheckRun run = RunCheck(dir, HttpsRegistry());
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_NE(run.lines[0].find(kHttpd + "\"HTTPS Port\"=\""), std::string::npos) << run.lines[0];
  EXPECT_NE(run.lines[0].find("\" is not accepted: HTTPS is not available in the Windows build: "
                              "its TLS on the system's own library is not built yet"),
            std::string::npos)
      << run.lines[0];
}

// A start of the Windows build with HTTPS ends with the critical error that says why,
// instead of serving plain HTTP alone.
TEST(HttpsCheck, TheWindowsBuildRefusesToStartWithHttps) {
  OLB_WINDOWS_ONLY("its TLS is not built yet");
  const std::string reason =
      "HTTPS is not available in the Windows build: its TLS on the system's own library is not "
      "built yet";
  const TestCertificate good = MakeTestCertificate();
  TestDir dir;
  WritePair(dir, good, good);
  dir.Write("www/index.html", "x");
  TestServer server(dir);
  server.ExpectErrorLines({"Critical Error: " + reason, "Last Error = 0x[0-9a-f]+"});
  RegistryBuilder reg = HttpsRegistry();
  reg.Set("HTTPD", "Port", std::to_string(server.port()));
  dir.Write("olbrek.reg", reg.Text());
  ASSERT_TRUE(server.Launch());
  EXPECT_EQ(server.WaitExit(kCheckLimitMs), 1);
  EXPECT_TRUE(std::regex_match(
      server.ErrorLog(),
      std::regex("Critical Error: " + reason + "\r\nLast Error = 0x[0-9a-f]+\r\n-\r\n")))
      << server.ErrorLog();
  EXPECT_NE(server.Stderr().find("Critical Error: " + reason + "\nOlbrek will be shut down."),
            std::string::npos)
      << server.Stderr();
  EXPECT_EQ(server.Stdout().find("serving on port"), std::string::npos) << server.Stdout();
}

// A start tells of a key file that others may read in ERROR.TXT (and on standard error), and
// serves on.
TEST(HttpsCheck, AStartNotesAKeyThatOthersMayRead) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  const TestCertificate good = MakeTestCertificate();
  TestDir dir;
  WritePair(dir, good, good, fs::perms::owner_read | fs::perms::others_read);
  dir.Write("www/index.html", "x");
  const std::string line =
      "Error: \"Key File\" tls/key.pem may be read by other users than its owner: make it "
      "readable by its owner only";
  TestServer server(dir);
  server.ExpectErrorLines({std::regex_replace(line, std::regex("[.\"]"), "\\$&")});
  RegistryBuilder reg = HttpsRegistry();
  reg.Set("HTTPD", "Port", std::to_string(server.port()));
  ASSERT_TRUE(server.Start(reg));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.ErrorLog().find(line + "\r\n"), std::string::npos) << server.ErrorLog();
  EXPECT_NE(server.Stderr().find(line.substr(7)), std::string::npos) << server.Stderr();
}

}  // namespace
}  // namespace olbtest
