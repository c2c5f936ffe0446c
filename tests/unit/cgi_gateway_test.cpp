// The gateway in-process over a socket pair, with the watchdog's limit shortened: a script
// that hangs is ended and what it wrote so far is relayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/settings.h"
#include "content/cgi.h"
#include "http/request.h"
#include "log/access_log.h"
#include "platform/clock.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/paired_connection.h"

namespace {

namespace fs = std::filesystem;

// Runs real shell scripts through the CGI gateway and checks the response, the time taken and what
// is left on disk and in the error log. SetUp fills in a bare GET request and points the pipes
// setting at a new directory below the run directory. Run writes a script, hands it to the gateway
// with this limit and returns what the peer received. The server settings are shared by the
// process, so TearDown puts the saved copy back.
constexpr int kShortLimitMs = 300;

class CgiGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok());
    saved_ = olb::MutableSettingsForTest();
    olb::ServerSettings& s = olb::MutableSettingsForTest();
    ASSERT_TRUE(s.serverName.assign("gw.test"));
    ASSERT_TRUE(s.cgiPipesPath.assign(run_.Path("pipes") + "/"));
    fs::create_directories(run_.path() / "pipes");
    olb::CloseAccessLogs();  // no access-log files in this test
    pair_.connection().processNumber = 1234;
    ASSERT_TRUE(request_.method.assign("GET"));
    ASSERT_TRUE(request_.url.assign("/cgi/x"));
    ASSERT_TRUE(request_.version.assign("HTTP/1.0"));
  }
  void TearDown() override { olb::MutableSettingsForTest() = saved_; }

  // Runs the script, then closes the connection's socket so the peer reads to the end.
  std::string Run(const std::string& name, const std::string& text, int64_t* tookMs) {
    run_.Write(name, text);
    fs::permissions(run_.path() / name, fs::perms(0755));
    int64_t start = plat::MonotonicMs();
    olb::RunCgiScriptWithLimit(run_.Path(name).c_str(), "", request_, pair_.connection(),
                               kShortLimitMs);
    *tookMs = plat::MonotonicMs() - start;
    pair_.connection().socket.Close();
    return pair_.Receive(1 << 20);
  }

  olbtest::CurrentRunDir run_;
  olbtest::PairedConnection pair_;
  olb::HttpRequest request_;
  olb::ServerSettings saved_;
};

TEST_F(CgiGatewayTest, HangingScriptIsEndedAndItsOutputSoFarRelayed) {
  int64_t took = 0;
  // With exec the sleep takes over the shell's process, so the process that wrote the output is
  // also the one that hangs.
  std::string response =
      Run("hang.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nso far'\nexec sleep 60\n",
          &took);
  EXPECT_EQ(response,
            "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-type: text/plain\r\n"
            "Server: Olbrek 2.0\r\n\r\nso far");
  // The sleep lasts 60 s: a time from 300 ms to under 10 s shows that the limit ended it.
  EXPECT_GE(took, kShortLimitMs);
  EXPECT_LT(took, 10000);
  // The response carries no Content-Length, so only the close tells the client where the body
  // ends.
  EXPECT_EQ(pair_.connection().keepAlive, 0);
  EXPECT_TRUE(fs::is_empty(run_.path() / "pipes"));
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(CgiGatewayTest, HangingScriptWithoutOutputIsAnError) {
  int64_t took = 0;
  std::string response = Run("mute.sh", "#!/bin/sh\nexec sleep 60\n", &took);
  EXPECT_EQ(response.substr(0, response.find("\r\n")),
            "HTTP/1.0 500 CGI script ended without output");
  EXPECT_LT(took, 10000);
  EXPECT_TRUE(fs::is_empty(run_.path() / "pipes"));
  EXPECT_EQ(run_.ErrorLog(), "Error: CGI script ended without output\r\n");
}

}  // namespace
