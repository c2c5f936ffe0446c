// A configuration that the server refuses, mended with the program it names: the critical
// error points to `olbcfg repair`, which writes the default for the refused value only, and
// the server then starts with everything else as it was and serves the site.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/shell_run.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

// Limit in milliseconds for both waits on a server: the refused one's exit and the mended one's
// report that it serves.
constexpr int kStartLimitMs = 20000;
constexpr int kPollStepMs = 20;

std::string Olbcfg() {
  return ShellWords(ConfigProgramCommand());
}

// Replaces the value of the line `"name"=...` of a registry file.
std::string WithValue(std::string text, const std::string& name, const std::string& value) {
  // The quotes and the equals sign are part of the search, so a longer name that merely ends in
  // this one does not match. Only the first such line changes, and a text without the name comes
  // back as it was.
  size_t at = text.find("\"" + name + "\"=");
  if (at == std::string::npos) return text;
  size_t end = text.find("\r\n", at);
  return text.replace(at, end - at, "\"" + name + "\"=\"" + value + "\"");
}

TEST(Repair, TheCriticalErrorNamesRepairWhichMendsTheRefusedValueOnly) {
  TestDir dir;
  dir.Write("www/index.html", "<p>home</p>");
  const uint16_t port = FreePort();
  ASSERT_EQ(
      RunIn(dir, Olbcfg() + " --registry olbrek.reg init --root www --port " + std::to_string(port))
          .status,
      0);
  // Kept to compare with the file after the repair. The two can match byte for byte only because
  // init wrote "2" here, the same default that repair puts back.
  std::string good = dir.Read("olbrek.reg");
  dir.Write("olbrek.reg", WithValue(good, "Time-To-Live Checking", "2s"));

  // Written as a pattern, hence the escaped full stops. Both servers run in the same directory, so
  // the lines of the refused start are declared for the second one too.
  const std::string critical =
      "Critical Error: Registry has been corrupted\\.  Re-install Olbrek\\.  Or run olbcfg "
      "repair\\.";
  {
    // The inner block ends this server's lifetime before the repair rewrites the registry and the
    // second server launches in the directory.
    TestServer refused(dir);
    refused.ExpectErrorLines({critical, "Last Error = 0x[0-9a-f]+"});
    ASSERT_TRUE(refused.Launch());
    EXPECT_EQ(refused.WaitExit(kStartLimitMs), 1);
    EXPECT_NE(refused.Stderr().find("\"Time-To-Live Checking\"=\"2s\""), std::string::npos)
        << refused.Stderr();
    EXPECT_NE(refused.Stderr().find("Critical Error: Registry has been corrupted.  Re-install "
                                    "Olbrek.  Or run olbcfg repair.\n"),
              std::string::npos)
        << refused.Stderr();
  }

  Ran repaired = RunIn(dir, Olbcfg() + " --registry olbrek.reg repair");
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.out,
            "repaired [HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] "
            "\"Time-To-Live Checking\": \"2s\" refused, now \"2\"\n"
            "wrote olbrek.reg: 1 values repaired, every other value kept\n");
  EXPECT_EQ(dir.Read("olbrek.reg"), good);

  TestServer server(dir);
  // The port in the registry is the one init was given, so the new server object must be told of
  // it.
  server.set_port(port);
  server.ExpectErrorLines({critical, "Last Error = 0x[0-9a-f]+"});
  ASSERT_TRUE(server.Launch());
  int64_t deadline = plat::MonotonicMs() + kStartLimitMs;
  // Ends on the message, on an early exit or at the deadline; the assertion below then tells
  // success from the other two.
  while (server.Stdout().find("serving on port") == std::string::npos && server.Running() &&
         plat::MonotonicMs() < deadline)
    plat::SleepMs(kPollStepMs);
  ASSERT_NE(server.Stdout().find("serving on port"), std::string::npos) << server.Stderr();
  std::string answer = Exchange(port, "GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  // "<p>home</p>" is 11 characters long, so this compares the end of the answer with the whole
  // page.
  EXPECT_EQ(answer.substr(answer.size() - 11), "<p>home</p>");
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace olbtest
