// testssl.sh against the HTTPS port: protocols, every cipher of every protocol version,
// forward secrecy, the server's own picks and defaults (the certificate included), the
// known attacks. The certificate comes from an authority made for the
// run, which testssl.sh is told to trust, and which publishes its revocation list on the
// server itself, as the certificate says; so no finding needs to be excused, and any finding
// rated worse than LOW fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/https_site.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/shell_run.h"
#include "tests/support/site.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

// One whole run of testssl.sh (about 30 s here) may take this long before it is ended.
constexpr int kScanLimitSeconds = 300;
// One connection or one openssl run of testssl.sh.
constexpr int kStepLimitSeconds = 20;

// The severities of testssl.sh that fail the test: worse than LOW, and the scan's own
// errors (a check that could not run proves nothing).
const std::set<std::string> kFailing = {"MEDIUM", "HIGH", "CRITICAL", "WARN", "FATAL"};

struct Finding {
  std::string id;
  std::string severity;
  std::string finding;
};

// The findings of a testssl.sh JSON file, read with python3 into lines of
// "id TAB severity TAB finding".
std::vector<Finding> ReadFindings(const TestDir& dir, const std::string& jsonFile) {
  Ran ran = RunIn(dir,
                  "python3 -c 'import json,sys\n"
                  "for f in json.load(open(sys.argv[1])):\n"
                  "  print(\"\\t\".join(str(f.get(k, \"\")).replace(\"\\t\", \" \")"
                  ".replace(\"\\n\", \" \") for k in (\"id\", \"severity\", \"finding\")))' " +
                      jsonFile);
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<Finding> findings;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    size_t first = line.find('\t');
    size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    findings.push_back(Finding{line.substr(0, first), line.substr(first + 1, second - first - 1),
                               line.substr(second + 1)});
  }
  return findings;
}

class TestSsl : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    authority = MakeTestAuthority();
    // The authority's list is published where the certificate says, on the server itself.
    TestServerCertificateSpec spec;
    spec.hosts = {"localhost", "127.0.0.1", "::1"};
    spec.crlUrl = "https://localhost:" + std::to_string(httpsPort) + "/test-authority.crl";
    TestCertificate certificate = MakeSignedCertificate(authority, spec);
    dir.Write("www/test-authority.crl", MakeRevocationList(authority));
    dir.Write("authority.pem", authority.certificatePem);
    WriteCertificatePair(dir, certificate);
  }
  void TearDown() override {
    if (HasFailure()) server.DumpLogs();
  }
  // Starts the server and waits until the HTTPS port takes connections.
  void StartServer() {
    RegistryBuilder reg(server.port());
    SetHttpsSettings(reg, httpsPort, "localhost", server.port());
    reg.AddMime("crl", "application/pkix-crl");
    ASSERT_TRUE(server.Start(reg));
    ASSERT_TRUE(AwaitHttpsPort(httpsPort)) << "the HTTPS port never opened";
  }

  TestDir dir;
  TestServer server{dir};
  uint16_t httpsPort = FreePort();
  TestAuthority authority;
};

TEST_F(TestSsl, NoFindingWorseThanLow) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  if (std::system("testssl --version > /dev/null 2>&1 && python3 --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "testssl.sh (Debian's testssl.sh) or python3 is not installed "
                    "(scripts/deps.sh installs them)";
  StartServer();
  // The host name the certificate names, at 127.0.0.1 (--ip), with no DNS query at all
  // (--nodns none): nothing leaves the machine. --phone-out stays off for the same reason.
  // The header check (-h) is left out: the server answers every request with its own fixed
  // set of headers, which has none of the browsers' security headers by design.
  const std::string step = std::to_string(kStepLimitSeconds);
  Ran scan = RunIn(
      dir, "timeout " + std::to_string(kScanLimitSeconds) +
               " testssl --quiet --color 0 --warnings off --nodns none"
               " --ip 127.0.0.1 --add-ca authority.pem --connect-timeout " +
               step + " --openssl-timeout " + step +
               " --jsonfile scan.json -p -E -s -f -P -S -U localhost:" + std::to_string(httpsPort));
  ASSERT_TRUE(scan.status == 0 || dir.Exists("scan.json"))
      << "testssl.sh ended with " << scan.status << "\n"
      << scan.out << scan.err;
  std::vector<Finding> findings = ReadFindings(dir, "scan.json");
  std::map<std::string, Finding> byId;
  for (const Finding& f : findings) byId.emplace(f.id, f);
  // The scan ran to its end and saw the certificate through the test authority.
  ASSERT_TRUE(byId.count("scanTime")) << scan.out;
  EXPECT_EQ(byId["cert_chain_of_trust"].severity, "OK") << byId["cert_chain_of_trust"].finding;
  EXPECT_EQ(byId["cert_trust"].severity, "OK") << byId["cert_trust"].finding;
  EXPECT_EQ(byId["TLS1_3"].finding, "offered with final");
  EXPECT_EQ(byId["SSLv3"].finding, "not offered");
  for (const Finding& f : findings) {
    if (kFailing.count(f.severity) == 0) continue;
    ADD_FAILURE() << f.id << " (" << f.severity << "): " << f.finding;
  }
  if (HasFailure()) std::cout << scan.out;

  // testssl.sh fetches a revocation list only with --phone-out (which also asks outside
  // services), so the test does what it would: the list comes from where the certificate
  // says, and the certificate checks against it.
  const std::string port = std::to_string(httpsPort);
  Ran check =
      RunIn(dir, "curl -sS --max-time 20 --cacert authority.pem --resolve localhost:" + port +
                     ":127.0.0.1 -o list.der " + byId["cert_crlDistributionPoints"].finding +
                     " && openssl crl -inform DER -in list.der -out list.pem"
                     " && openssl verify -crl_check -CAfile authority.pem"
                     " -CRLfile list.pem cert.pem");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "cert.pem: OK\n");
}

}  // namespace
}  // namespace olbtest
