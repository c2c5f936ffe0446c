// Start-up, shutdown and reload of the real server: exit status and ERROR.TXT bytes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/server.h"

namespace olbtest {
namespace {

const std::string kCorruptedPattern =
    "Critical Error: Registry has been corrupted\\.  Re-install Olbrek\\.\r\n"
    "Last Error = 0x[0-9a-f]+\r\n";
const std::regex kCorruptedRecord(kCorruptedPattern);
// The lines of a critical error in ERROR.TXT, for the fixture's check.
const std::string kLastErrorLine = "Last Error = 0x[0-9a-f]+";
std::vector<std::string> CriticalLines(const std::string& message) {
  return {"Critical Error: " + message, kLastErrorLine};
}
const std::string kCorruptedMessage = "Registry has been corrupted\\.  Re-install Olbrek\\.";

// The fixture's own check: a line in ERROR.TXT that the test did not expect fails it.
TEST(Lifecycle, FixtureRefusesUnexpectedErrorLines) {
  EXPECT_NONFATAL_FAILURE(
      {
        TestDir dir;
        TestServer server(dir);
        server.ExpectErrorLines({"Error: expected"});
        dir.Write("ERROR.TXT", "Error: expected\r\n-\r\nError: stray\r\n-\r\n");
      },
      "unexpected ERROR.TXT line: Error: stray");
}

TEST(Lifecycle, NormalShutdownExitsZeroWithSeparator) {
  TestDir dir;
  TestServer server(dir);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST(Lifecycle, InterruptAlsoShutsDown) {
  TestDir dir;
  TestServer server(dir);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  ASSERT_TRUE(server.Signal(plat::ChildSignal::kInterrupt));
  EXPECT_EQ(server.WaitExit(20000), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST(Lifecycle, MissingOrOversizedValueIsTheCorruptedRegistry) {
  struct Case {
    const char* what;
    std::function<void(RegistryBuilder&)> edit;
  } cases[] = {
      {"no Port", [](RegistryBuilder& r) { r.Remove("HTTPD", "Port"); }},
      {"no DNS Entry", [](RegistryBuilder& r) { r.Remove("", "DNS Entry"); }},
      {"no reference log file name",
       [](RegistryBuilder& r) { r.Remove("Logs\\HTTPD Reference", "File Name"); }},
      {"five-character port", [](RegistryBuilder& r) { r.Set("HTTPD", "Port", "65535"); }},
      {"three-character flag",
       [](RegistryBuilder& r) { r.Set("HTTPD", "Reverse DNS lookups", "yes"); }},
      {"more MIME types than subkeys", [](RegistryBuilder& r) { r.Set("MIME", "MIME Types", "9"); }},
      {"more mappings than subkeys",
       [](RegistryBuilder& r) { r.Set("Directory Mappings", "Number of Directories", "5"); }},
      {"mapping user of 100 characters",
       [](RegistryBuilder& r) { r.AddMapping("/x", "www", false, "None", std::string(100, 'u')); }},
      {"mapping directory of 260 characters",
       [](RegistryBuilder& r) { r.AddMapping("/x", std::string(260, 'd')); }},
      {"user name of 40 characters",
       [](RegistryBuilder& r) { r.AddUser(std::string(40, 'n'), "pw"); }},
      {"plain password of 40 characters",
       [](RegistryBuilder& r) { r.AddUser("alice", std::string(40, 'p')); }},
      {"group name of 40 characters",
       [](RegistryBuilder& r) { r.AddGroup(std::string(40, 'g'), {}); }},
      {"MIME type of 127 characters",
       [](RegistryBuilder& r) { r.AddMime("xyz", std::string(127, 't')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    TestServer server(dir);
    server.ExpectErrorLines(CriticalLines(kCorruptedMessage));
    RegistryBuilder reg(server.port());
    c.edit(reg);
    dir.Write("olbrek.reg", reg.Text());
    ASSERT_TRUE(server.Launch());
    EXPECT_EQ(server.WaitExit(20000), 1);
    std::string log = server.ErrorLog();
    EXPECT_TRUE(std::regex_match(log, std::regex(kCorruptedPattern + "-\r\n"))) << log;
    EXPECT_NE(server.Stderr().find("Critical Error: Registry has been corrupted.  Re-install "
                                   "Olbrek.\nOlbrek will be shut down."),
              std::string::npos)
        << server.Stderr();
  }
}

TEST(Lifecycle, UnreadableRegistryFileSaysWhyAndExitsOne) {
  TestDir dir;
  TestServer server(dir);
  server.ExpectErrorLines(CriticalLines(kCorruptedMessage));
  dir.Write("olbrek.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\r\nnot a value line\r\n");
  ASSERT_TRUE(server.Launch());
  EXPECT_EQ(server.WaitExit(20000), 1);
  EXPECT_NE(server.Stderr().find("olbrek.reg"), std::string::npos) << server.Stderr();
  EXPECT_NE(server.Stderr().find("line"), std::string::npos) << server.Stderr();
  std::string log = server.ErrorLog();
  EXPECT_TRUE(std::regex_search(log, kCorruptedRecord)) << log;
  EXPECT_TRUE(log.ends_with("-\r\n")) << log;
}

TEST(Lifecycle, PortInUseIsACriticalError) {
  TestDir dir;
  TestServer server(dir);
  server.ExpectErrorLines(CriticalLines("Couldn't bind socket"));
  plat::Socket holder;
  plat::ListenStage stage;
  ASSERT_EQ(plat::ListenTcp(server.port(), 5, &holder, &stage), 0);
  dir.Write("olbrek.reg", RegistryBuilder(server.port()).Text());
  ASSERT_TRUE(server.Launch());
  EXPECT_EQ(server.WaitExit(20000), 1);
  std::string log = server.ErrorLog();
  EXPECT_TRUE(std::regex_match(log, std::regex("Critical Error: Couldn't bind socket\r\n"
                                               "Last Error = 0x62\r\n-\r\n")))
      << log;  // 0x62: the address is in use
}

TEST(Lifecycle, ReloadOnHangupKeepsServing) {
  TestDir dir;
  TestServer server(dir);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  ASSERT_TRUE(server.Signal(plat::ChildSignal::kReload));
  // The reload closes the error log with its separator and starts again.
  bool separated = false;
  for (int i = 0; i < 500 && !separated; ++i) {
    separated = server.ErrorLog() == "-\r\n";
    if (!separated) plat::SleepMs(20);
  }
  EXPECT_TRUE(separated) << server.ErrorLog();
  plat::Socket probe;
  bool connected = false;
  for (int i = 0; i < 500 && !connected; ++i) {
    connected = plat::ConnectLoopback(server.port(), &probe) == 0;
    if (!connected) plat::SleepMs(20);
  }
  EXPECT_TRUE(connected);
  probe.Close();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n-\r\n");
}

TEST(Lifecycle, ACorruptedRegistryAtReloadEndsTheServer) {
  TestDir dir;
  TestServer server(dir);
  server.ExpectErrorLines(CriticalLines(kCorruptedMessage));
  RegistryBuilder reg(server.port());
  ASSERT_TRUE(server.Start(reg));
  reg.Remove("HTTPD", "Index File Name");
  dir.Write("olbrek.reg", reg.Text());
  ASSERT_TRUE(server.Signal(plat::ChildSignal::kReload));
  EXPECT_EQ(server.WaitExit(20000), 1);
  std::string log = server.ErrorLog();
  EXPECT_TRUE(std::regex_match(log, std::regex("-\r\n" + kCorruptedPattern + "-\r\n"))) << log;
}

TEST(Lifecycle, NoProcessesIsACriticalErrorAtTheFirstConnection) {
  TestDir dir;
  TestServer server(dir);
  server.ExpectErrorLines(CriticalLines("Failure waiting for an available thread"));
  RegistryBuilder reg(server.port());
  reg.Set("HTTPD", "Max Processes", "0");
  ASSERT_TRUE(server.Start(reg));
  plat::Socket client;
  ASSERT_EQ(plat::ConnectLoopback(server.port(), &client), 0);
  EXPECT_EQ(server.WaitExit(20000), 1);
  std::string log = server.ErrorLog();
  EXPECT_TRUE(std::regex_match(log, std::regex("Critical Error: Failure waiting for an available "
                                               "thread\r\nLast Error = 0x[0-9a-f]+\r\n-\r\n")))
      << log;
}

}  // namespace
}  // namespace olbtest
