// `olbcfg cert --self-signed` on the command line: the pair it writes passes `olbrek
// --check`, is what the certificate tool reads it as, and a second run renews it in place.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/shell_run.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

namespace fs = std::filesystem;

// The registry path is relative, so the command acts on the olbrek.reg of the directory that RunIn
// is given. Callers append the subcommand, which must follow the --registry option.
std::string Olbcfg() {
  return ShellWords(ConfigProgramCommand()) + " --registry olbrek.reg";
}
// Names the same relative olbrek.reg as Olbcfg(), so --check judges the very settings that cert
// has just written.
std::string Olbrek() {
  return ShellWords(ServerCommand()) + " --registry olbrek.reg";
}

// The fingerprint olbcfg printed.
std::string PrintedFingerprint(const std::string& out) {
  std::smatch match;
  // Thirty-one pairs with a colon and one without make the 32 bytes of a SHA-256 digest. The
  // newline right after the last pair keeps a longer value from matching. No match gives an empty
  // string, which callers must test for.
  static const std::regex line("SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})\n");
  return std::regex_search(out, match, line) ? match[1].str() : std::string();
}

TEST(SelfSigned, ThePairPassesTheCheckAndIsWhatWasAskedFor) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  if (std::system("openssl version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "the openssl command is not installed (scripts/deps.sh installs it)";
  TestDir dir;
  dir.Write("www/index.html", "x");
  dir.Write("www/cgi-bin/.keep", "");
  // Only the plain port is given here, so HTTPS Port stays unset and cert has to report the 8443
  // it fills in.
  ASSERT_EQ(RunIn(dir, Olbcfg() + " init --port " + std::to_string(FreePort())).status, 0);
  Ran made = RunIn(dir, Olbcfg() +
                            " cert --self-signed --host localhost --host 127.0.0.1 --host "
                            "www.test.example --days 30");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "");
  std::string fingerprint = PrintedFingerprint(made.out);
  ASSERT_FALSE(fingerprint.empty()) << made.out;
  // The fingerprint was cut out of this same output, so this comparison proves only the wording
  // around it; its value is proved further down against what openssl computes from the file.
  EXPECT_EQ(made.out,
            "wrote olbrek-cert.pem and olbrek-key.pem (the key readable by its owner only): a "
            "self-signed ECDSA P-256 certificate for localhost, 127.0.0.1, www.test.example, "
            "valid for 30 days\n"
            "HTTPD/HTTPS Port = 8443 (it was not set)\n"
            "HTTPD/Certificate File = olbrek-cert.pem\n"
            "HTTPD/Key File = olbrek-key.pem\n"
            "SHA-256 fingerprint " +
                fingerprint +
                "\n"
                "Browsers warn about a self-signed certificate: compare the fingerprint they show "
                "with this one before you accept it.\n");
  // The mask leaves the permission bits alone, and equality then demands exactly 0600: one bit for
  // group or others fails.
  EXPECT_EQ(fs::status(dir.path() / "olbrek-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Ran check = RunIn(dir, Olbrek() + " --check");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err, "");

  Ran text = RunIn(dir, "openssl x509 -in olbrek-cert.pem -noout -text");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("NIST CURVE: P-256"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("DNS:localhost, IP Address:127.0.0.1, DNS:www.test.example"),
            std::string::npos)
      << text.out;
  // The first --host also becomes the subject.
  EXPECT_NE(text.out.find("Subject: CN = localhost"), std::string::npos) << text.out;
  // Valid for 29 days more, not for 31.
  EXPECT_EQ(RunIn(dir, "openssl x509 -in olbrek-cert.pem -noout -checkend 2505600").status, 0);
  // -checkend takes seconds and exits with 1 if the certificate will have expired by then: 29 *
  // 86400 = 2505600 and 31 * 86400 = 2678400. Thirty days lies a full day from either, so the time
  // the test takes does not matter.
  EXPECT_EQ(RunIn(dir, "openssl x509 -in olbrek-cert.pem -noout -checkend 2678400").status, 1);
  Ran sha = RunIn(dir, "openssl x509 -in olbrek-cert.pem -noout -fingerprint -sha256");
  EXPECT_EQ(sha.out, "sha256 Fingerprint=" + fingerprint + "\n");
  EXPECT_EQ(RunIn(dir, "openssl pkey -in olbrek-key.pem -noout").status, 0);

  // A second run renews the pair where the configuration names it, on the port it has.
  ASSERT_EQ(RunIn(dir, Olbcfg() + " set 'HTTPD/HTTPS Port' 9443").status, 0);
  // Without --host the names fall back to the local defaults; those of the first certificate are
  // not carried over.
  Ran renewed = RunIn(dir, Olbcfg() + " cert --self-signed --days 1");
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_NE(renewed.out.find("for localhost, 127.0.0.1, ::1, valid for 1 day\n"
                             "HTTPD/HTTPS Port = 9443 (as it was)\n"),
            std::string::npos)
      << renewed.out;
  std::string second = PrintedFingerprint(renewed.out);
  EXPECT_FALSE(second.empty());
  // A different fingerprint shows that a new certificate was made, and the openssl run after it
  // that the new one replaced the old file.
  EXPECT_NE(second, fingerprint);
  EXPECT_EQ(RunIn(dir, "openssl x509 -in olbrek-cert.pem -noout -fingerprint -sha256").out,
            "sha256 Fingerprint=" + second + "\n");
  // A day is within the two weeks that draw the renewal note.
  Ran soon = RunIn(dir, Olbrek() + " --check");
  // A certificate close to its end is only noted on standard error; the check still succeeds.
  EXPECT_EQ(soon.status, 0);
  // Made a moment ago: a day less the seconds since.
  EXPECT_TRUE(std::regex_search(
      soon.err, std::regex("\"Certificate File\"=\"olbrek-cert\\.pem\": the certificate expires "
                           "(in 1 day|within a day), on [0-9-]+ [0-9:]+ UTC: renew it\n")))
      << soon.err;
}

TEST(SelfSigned, WhatCannotBeMadeIsRefusedAndNothingIsWritten) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  TestDir dir;
  ASSERT_EQ(RunIn(dir, Olbcfg() + " init").status, 0);
  // Taken after init, so that any later difference comes from a cert run.
  std::string before = dir.Read("olbrek.reg");
  // Each case pairs the arguments with the exact error text. 0 and 3651 lie just outside the
  // accepted 1 to 3650, and the quoted host with a comma must be refused whole, not split into two
  // names.
  struct Case {
    const char* arguments;
    const char* error;
  } cases[] = {
      {"", "olbcfg: usage: cert --self-signed [--host NAME]... [--days N]\n"},
      {"--self-signed --days 0",
       "olbcfg: cert: --days \"0\" is not a number from 1 to 3650 in decimal digits\n"},
      {"--self-signed --days 3651",
       "olbcfg: cert: --days \"3651\" is not a number from 1 to 3650 in decimal digits\n"},
      {"--self-signed --host 'a,DNS:evil.example'",
       "olbcfg: cert: --host \"a,DNS:evil.example\" is not a host name or an IP address\n"},
      {"--self-signed --host", "olbcfg: usage: cert --self-signed [--host NAME]... [--days N]\n"},
  };
  for (const Case& c : cases) {
    Ran ran = RunIn(dir, Olbcfg() + " cert " + c.arguments);
    EXPECT_EQ(ran.status, 1) << c.arguments;
    EXPECT_EQ(ran.err, c.error) << c.arguments;
  }
  // All cases share one directory, so these checks after the loop catch a change or a file left
  // behind by any of them.
  EXPECT_EQ(dir.Read("olbrek.reg"), before);
  EXPECT_FALSE(dir.Exists("olbrek-key.pem"));
  EXPECT_FALSE(dir.Exists("olbrek-cert.pem"));
}

}  // namespace
}  // namespace olbtest
