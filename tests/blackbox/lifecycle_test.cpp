// Start-up, shutdown and reload of the real server: exit status and ERROR.TXT bytes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/eventually.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

// Regular expression source, so the dots of the message are escaped and the error code may be any
// lower-case hex number. It stops before the closing "-" line: a test that matches the whole log
// appends "-\r\n" itself.
const std::string kCorruptedPattern =
    "Critical Error: Registry has been corrupted\\.  Re-install Olbrek\\.  Or run olbcfg "
    "repair\\.\r\n"
    "Last Error = 0x[0-9a-f]+\r\n";
// Has no separator at its end, so it only suits regex_search; regex_match on a finished log would
// fail on the trailing "-\r\n".
const std::regex kCorruptedRecord(kCorruptedPattern);
// The lines of a critical error in ERROR.TXT, for the fixture's check.
const std::string kLastErrorLine = "Last Error = 0x[0-9a-f]+";
// The result is a list of patterns without line ends, one per line of ERROR.TXT. The message goes
// in unescaped, so a caller whose text holds dots must escape them first, as kCorruptedMessage
// does.
std::vector<std::string> CriticalLines(const std::string& message) {
  return {"Critical Error: " + message, kLastErrorLine};
}
// The same sentence as in kCorruptedPattern, without the "Critical Error: " that CriticalLines
// puts in front. When the server's wording changes, both constants have to change together.
const std::string kCorruptedMessage =
    "Registry has been corrupted\\.  Re-install Olbrek\\.  Or run olbcfg repair\\.";

// The fixture's own check: a line in ERROR.TXT that the test did not expect fails it.
TEST(Lifecycle, FixtureRefusesUnexpectedErrorLines) {
  // No server is launched here: the log is written by hand, and the check runs when the TestServer
  // is destroyed at the end of the inner block. The macro wants exactly one non-fatal failure with
  // this text, so the expected line and the "-" separators must pass without a failure of their
  // own.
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
  // Control only delivers the interrupt; the exit status is collected by AwaitStop afterwards. The
  // log must look exactly as it does after an ordinary stop.
  ASSERT_TRUE(server.Control(plat::ChildControl::kBreak));
  EXPECT_EQ(server.AwaitStop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Each case takes a registry that would work, breaks one thing in it and expects the start to fail
// with status 1. ERROR.TXT gives the same general message for all of them, so only standard error
// can tell the cases apart.
TEST(Lifecycle, MissingOrOversizedValueIsTheCorruptedRegistry) {
  // Each case also names the reason that standard error must give (after "olbrek: ").
  const std::string root = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";
  struct Case {
    // Shown by SCOPED_TRACE, so a failure in the shared loop names its case.
    const char* what;
    // Runs on a fresh RegistryBuilder for each case, so no edit carries over. The count cases rely
    // on the builder's defaults: three MIME subkeys against a count of 9, and one mapping against
    // a count of 5.
    std::function<void(RegistryBuilder&)> edit;
    // Plain text looked up with find, not a pattern, so brackets, backslashes and dots stand for
    // themselves. Some cases give only the end of the message and leave the key out.
    std::string reason;
  } cases[] = {
      {"no Port", [](RegistryBuilder& r) { r.Remove("HTTPD", "Port"); },
       root + "\\HTTPD] has no value \"Port\""},
      {"no DNS Entry", [](RegistryBuilder& r) { r.Remove("", "DNS Entry"); },
       root + "] has no value \"DNS Entry\""},
      {"no reference log file name",
       [](RegistryBuilder& r) { r.Remove("Logs\\HTTPD Reference", "File Name"); },
       root + "\\Logs\\HTTPD Reference] has no value \"File Name\""},
      {"five-character port", [](RegistryBuilder& r) { r.Set("HTTPD", "Port", "65535"); },
       root + "\\HTTPD] \"Port\"=\"65535\" is longer than 4 characters"},
      {"three-character flag",
       [](RegistryBuilder& r) { r.Set("HTTPD", "Reverse DNS lookups", "yes"); },
       root + "\\HTTPD] \"Reverse DNS lookups\"=\"yes\" is longer than 2 characters"},
      {"more MIME types than subkeys", [](RegistryBuilder& r) { r.Set("MIME", "MIME Types", "9"); },
       root + "\\MIME] has 3 subkeys, fewer than its count says"},
      {"more mappings than subkeys",
       [](RegistryBuilder& r) { r.Set("Directory Mappings", "Number of Directories", "5"); },
       root + "\\Directory Mappings] has 1 subkeys, fewer than its count says"},
      {"mapping user of 100 characters",
       [](RegistryBuilder& r) { r.AddMapping("/x", "www", false, "None", std::string(100, 'u')); },
       "\"Authorized User\"=\"" + std::string(100, 'u') + "\" is longer than 99 characters"},
      {"mapping directory of 260 characters",
       [](RegistryBuilder& r) { r.AddMapping("/x", std::string(260, 'd')); },
       "is longer than 259 characters"},
      {"user name of 40 characters",
       [](RegistryBuilder& r) { r.AddUser(std::string(40, 'n'), "pw"); },
       "key name " + root + "\\Users\\" + std::string(40, 'n') + "] is longer than 39 characters"},
      {"plain password of 40 characters",
       [](RegistryBuilder& r) { r.AddUser("alice", std::string(40, 'p')); },
       root + "\\Users\\alice] \"Password\" (value not shown) is not accepted"},
      {"group name of 40 characters",
       [](RegistryBuilder& r) { r.AddGroup(std::string(40, 'g'), {}); },
       "is longer than 39 characters"},
      {"MIME type of 127 characters",
       [](RegistryBuilder& r) { r.AddMime("xyz", std::string(127, 't')); },
       root + "\\MIME\\xyz] \"MIME Description\"=\"" + std::string(127, 't') +
           "\" is longer than 126 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestDir dir;
    TestServer server(dir);
    // Without this the fixture would fail the test for the very lines the case is meant to cause.
    server.ExpectErrorLines(CriticalLines(kCorruptedMessage));
    RegistryBuilder reg(server.port());
    c.edit(reg);
    // Launch takes no registry, so the broken file has to be in place before the process starts.
    dir.Write("olbrek.reg", reg.Text());
    ASSERT_TRUE(server.Launch());
    EXPECT_EQ(server.WaitExit(20000), 1);
    std::string log = server.ErrorLog();
    // regex_match covers the whole log: one record and one separator, with nothing before, between
    // or after them.
    EXPECT_TRUE(std::regex_match(log, std::regex(kCorruptedPattern + "-\r\n"))) << log;
    std::string err = server.Stderr();
    // Standard error ends its lines with a bare newline where ERROR.TXT has "\r\n", and the
    // shut-down notice follows the message directly.
    EXPECT_NE(err.find("Critical Error: Registry has been corrupted.  Re-install "
                       "Olbrek.  Or run olbcfg repair.\nOlbrek will be shut down."),
              std::string::npos)
        << err;
    // The reason comes first, once, naming the file and (for a value) its line.
    size_t at = err.find("olbrek: " + dir.Path("olbrek.reg") + ": ");
    // Position 0 means that nothing was printed before the reason. The test stops here otherwise,
    // because the first line taken below would then be some other message.
    ASSERT_EQ(at, 0u) << err;
    std::string first = err.substr(0, err.find('\n'));
    EXPECT_NE(first.find(c.reason), std::string::npos) << first;
    // The search starts at 1 to step over the prefix already found at 0; any further hit would be
    // a second reason. The notice "Olbrek will be shut down" does not count, as its capital letter
    // differs.
    EXPECT_EQ(err.find("olbrek: ", 1), std::string::npos) << err;
    // The password itself never reaches standard error.
    EXPECT_EQ(err.find(std::string(40, 'p')), std::string::npos) << err;
  }
}

TEST(Lifecycle, UnreadableRegistryFileSaysWhyAndExitsOne) {
  TestDir dir;
  TestServer server(dir);
  server.ExpectErrorLines(CriticalLines(kCorruptedMessage));
  // The header is in order, but the key line lacks its closing bracket and the line after it is no
  // value, so the file fails as text before any value can be missing or too long.
  dir.Write("olbrek.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\r\nnot a value line\r\n");
  ASSERT_TRUE(server.Launch());
  EXPECT_EQ(server.WaitExit(20000), 1);
  EXPECT_NE(server.Stderr().find("olbrek.reg"), std::string::npos) << server.Stderr();
  EXPECT_NE(server.Stderr().find("line"), std::string::npos) << server.Stderr();
  std::string log = server.ErrorLog();
  // Searches for the record instead of matching the whole log; the separator at the end is checked
  // on its own below.
  EXPECT_TRUE(std::regex_search(log, kCorruptedRecord)) << log;
  EXPECT_TRUE(log.ends_with("-\r\n")) << log;
}

TEST(Lifecycle, AMissingConfigurationSaysHowToWriteOne) {
  TestDir dir;
  TestServer server(dir);
  server.ExpectErrorLines(CriticalLines(kCorruptedMessage));
  ASSERT_TRUE(server.Launch());
  EXPECT_EQ(server.WaitExit(20000), 1);
  // Nothing was written to the directory, so the file is truly absent. Comparing the position with
  // 0 requires the advice and the system's reason, in that order, to be the first output.
  std::string file = dir.Path("olbrek.reg");
  EXPECT_EQ(server.Stderr().find("olbrek: there is no " + file +
                                 ": run olbcfg init to write one\nolbrek: " + file +
                                 ": cannot be read: " + MissingFileText() + "\n"),
            0u)
      << server.Stderr();
}

TEST(Lifecycle, PortInUseIsACriticalError) {
  TestDir dir;
  TestServer server(dir);
  server.ExpectErrorLines(CriticalLines("Couldn't bind socket"));
  plat::Socket holder;
  plat::ListenStage stage;
  // The test itself listens on the server's port before the launch and holds it until the server
  // has given up, so the bind must fail.
  ASSERT_EQ(plat::ListenTcp(server.port(), 5, &holder, &stage), 0);
  dir.Write("olbrek.reg", RegistryBuilder(server.port()).Text());
  ASSERT_TRUE(server.Launch());
  EXPECT_EQ(server.WaitExit(20000), 1);
  std::string log = server.ErrorLog();
  // The address is in use: 0x62 here, WinSock's 0x2740 in the Windows build.
  const std::string inUse = UnderWine() ? "0x2740" : "0x62";
  // 0x62 is 98, EADDRINUSE on Linux, and 0x2740 is 10048, WSAEADDRINUSE. The code is fixed here,
  // unlike in kCorruptedPattern, so a bind that fails for another reason does not pass.
  EXPECT_TRUE(std::regex_match(log, std::regex("Critical Error: Couldn't bind socket\r\n"
                                               "Last Error = " + inUse + "\r\n-\r\n")))
      << log;
  // Standard error names the port and the system's reason.
  EXPECT_EQ(server.Stderr().find("olbrek: port " + std::to_string(server.port()) +
                                 " cannot be bound: Address already in use\n"),
            0u)
      << server.Stderr();
}

TEST(Lifecycle, ReloadOnHangupKeepsServing) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  TestDir dir;
  TestServer server(dir);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  // The reload closes the error log with its separator and starts again.
  bool separated = false;
  // Up to 500 looks 20 ms apart, about ten seconds. The separator shows only that the old run has
  // ended; the second loop waits until the port accepts connections again.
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
  // Closed before the stop, so that the probe is not left as an open connection while the server
  // shuts down.
  probe.Close();
  EXPECT_EQ(server.Stop(), 0);
  // One separator from the reload and one from the final stop.
  EXPECT_EQ(server.ErrorLog(), "-\r\n-\r\n");
}

// Returns the whole response, status line included. A test that expects 200 has to write www/x
// first.
std::string Get(uint16_t port) {
  return Exchange(port, "GET /x HTTP/1.0\r\n\r\n");
}

// Shared by the reload and the --check tests, which must give the same reason. It is searched for
// as plain text.
constexpr const char* kNoProcessReason =
    "\"Max Processes\"=\"0\" is not accepted: a server without processes serves nothing; "
    "a number from 1 to 9999 in decimal digits is needed";

TEST(Lifecycle, AReloadThatWouldFailKeepsTheRunningConfiguration) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  TestDir dir;
  TestServer server(dir);
  // One pattern serves all the cases: the fixed beginning is checked here and ".*" stands for the
  // reason, which the loop checks case by case.
  server.ExpectErrorLines({"Error: Configuration not reloaded, the previous one stays: .*"});
  RegistryBuilder reg(server.port());
  // Only www gets a file x. The refused configurations map "/" to "other", where nothing is
  // written, so a 200 can only come from the old mapping.
  dir.Write("www/x", "old");
  ASSERT_TRUE(server.Start(reg));
  plat::Socket holder;
  plat::ListenStage stage;
  uint16_t taken = FreePort();
  // Keeps the port occupied through all the cases, so the one that moves the server there has to
  // fail at the bind although its number is well formed.
  ASSERT_EQ(plat::ListenTcp(taken, 5, &holder, &stage), 0);
  struct Case {
    const char* what;
    std::function<void(RegistryBuilder&)> edit;
    std::string reason;  // the ERROR.TXT line after its fixed beginning
  } cases[] = {
      {"a value missing", [](RegistryBuilder& r) { r.Remove("HTTPD", "Index File Name"); },
       "has no value \"Index File Name\""},
      {"a number too long", [](RegistryBuilder& r) { r.Set("HTTPD", "Port", "65535"); },
       "\"Port\"=\"65535\" is longer than 4 characters"},
      {"a port that another program holds",
       [&](RegistryBuilder& r) { r.Set("HTTPD", "Port", std::to_string(taken)); },
       "port " + std::to_string(taken) + " cannot be bound: Address already in use"},
      // Mistyped numbers are refused, not read as some other number.
      {"a port with a letter", [](RegistryBuilder& r) { r.Set("HTTPD", "Port", "54x1"); },
       "\"Port\"=\"54x1\" is not accepted: a number from 1 to 9999 in decimal digits is needed"},
      {"an empty port", [](RegistryBuilder& r) { r.Set("HTTPD", "Port", ""); },
       "\"Port\"=\"\" is not accepted: a number from 1 to 9999 in decimal digits is needed"},
      {"port 0", [](RegistryBuilder& r) { r.Set("HTTPD", "Port", "0"); },
       "\"Port\"=\"0\" is not accepted: a number from 1 to 9999 in decimal digits is needed"},
      {"no process", [](RegistryBuilder& r) { r.Set("HTTPD", "Max Processes", "0"); },
       std::string(kNoProcessReason)},
  };
  // All of ERROR.TXT that earlier cases have accounted for. The log only grows while the server
  // runs, so what lies beyond this length belongs to the current case.
  std::string expectedLog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of the working registry, so that the faults do not add up from case to case.
    RegistryBuilder changed = reg;
    c.edit(changed);
    // The new configuration would also serve another directory: it must not be taken.
    changed.ClearMappings().AddMapping("/", "other");
    dir.Write("olbrek.reg", changed.Text());
    ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
    // The reload runs in the server's own time after the signal; a longer log is the sign that it
    // has been decided.
    ASSERT_TRUE(Eventually([&] { return server.ErrorLog().size() > expectedLog.size(); }));
    std::string log = server.ErrorLog();
    std::string line = log.substr(expectedLog.size());
    EXPECT_EQ(line.find("Error: Configuration not reloaded, the previous one stays: " +
                        dir.Path("olbrek.reg") + ": "),
              0u)
        << line;
    // With the line end attached, the reason must be the last thing on the line.
    EXPECT_NE(line.find(c.reason + "\r\n"), std::string::npos) << line;
    // A refused reload writes its one line and no "-" separator, because the running configuration
    // never ended.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    expectedLog = log;
    EXPECT_NE(server.Stderr().find("olbrek: configuration not reloaded: " + dir.Path("olbrek.reg")),
              std::string::npos);
    // Still serving, from the old mapping, on the old port.
    EXPECT_EQ(StatusLine(Get(server.port())), "HTTP/1.0 200 OK");
  }
  EXPECT_EQ(server.Stop(), 0);
  // A single separator after all the refusals: only the final stop closed the log.
  EXPECT_EQ(server.ErrorLog(), expectedLog + "-\r\n");
}

TEST(Lifecycle, AReloadToAFreePortMovesTheServer) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  TestDir dir;
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  dir.Write("www/x", "x");
  ASSERT_TRUE(server.Start(reg));
  // The port has to fit the four characters that the Port value allows, or the reload would be
  // refused instead of moving the server.
  uint16_t next = FreePort();
  reg.Set("HTTPD", "Port", std::to_string(next));
  dir.Write("olbrek.reg", reg.Text());
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  // Polls the new port, since the server needs a moment to close its run and listen again. Until
  // then the status line differs and the look is repeated.
  EXPECT_TRUE(Eventually([&] { return StatusLine(Get(next)) == "HTTP/1.0 200 OK"; }));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n-\r\n");
}

TEST(Lifecycle, NoProcessesIsACriticalErrorAtTheFirstConnection) {
  TestDir dir;
  TestServer server(dir);
  server.ExpectErrorLines(CriticalLines("Failure waiting for an available thread"));
  RegistryBuilder reg(server.port());
  reg.Set("HTTPD", "Max Processes", "0");
  // The start itself succeeds with 0 processes; the shortage shows only when a connection needs a
  // thread.
  ASSERT_TRUE(server.Start(reg));
  plat::Socket client;
  // Connecting is enough: no request is sent, and the server ends by itself with status 1, so
  // there is no Stop here.
  ASSERT_EQ(plat::ConnectLoopback(server.port(), &client), 0);
  EXPECT_EQ(server.WaitExit(20000), 1);
  std::string log = server.ErrorLog();
  EXPECT_TRUE(std::regex_match(log, std::regex("Critical Error: Failure waiting for an available "
                                               "thread\r\nLast Error = 0x[0-9a-f]+\r\n-\r\n")))
      << log;
}

// A number that is not 1 to 4 decimal digits within its range is a corrupted configuration
// at start, never read as atol would read it (54x1 moved the server to port 54, -1 to 65535).
TEST(Lifecycle, AMistypedNumberIsTheCorruptedRegistryAtStart) {
  const std::string httpd = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] ";
  // The range is part of the expected message: Port starts at 1, while the process and entry
  // counts may be 0. The Port texts have at most four characters, so the length limit cannot
  // answer in place of the digit check.
  struct Case {
    const char* key;
    const char* name;
    const char* text;
    const char* range;
  } cases[] = {
      {"HTTPD", "Port", "54x1", "1 to 9999"},
      {"HTTPD", "Port", "", "1 to 9999"},
      {"HTTPD", "Port", "0", "1 to 9999"},
      {"HTTPD", "Port", "0x10", "1 to 9999"},
      {"HTTPD", "Port", "-1", "1 to 9999"},
      {"HTTPD", "Initial Processes", "4 ", "0 to 9999"},
      {"Directory Mappings", "Number of Directories", "1x", "0 to 9999"},
      {"Users", "Number of Users", "+0", "0 to 9999"},
  };
  for (const Case& c : cases) {
    // The quotes make an empty text or the trailing space of "4 " visible in the trace.
    SCOPED_TRACE(std::string(c.name) + " \"" + c.text + "\"");
    TestDir dir;
    TestServer server(dir);
    server.ExpectErrorLines(CriticalLines(kCorruptedMessage));
    RegistryBuilder reg(server.port());
    reg.Set(c.key, c.name, c.text);
    dir.Write("olbrek.reg", reg.Text());
    ASSERT_TRUE(server.Launch());
    EXPECT_EQ(server.WaitExit(20000), 1);
    EXPECT_TRUE(std::regex_match(server.ErrorLog(), std::regex(kCorruptedPattern + "-\r\n")))
        << server.ErrorLog();
    std::string err = server.Stderr();
    std::string first = err.substr(0, err.find('\n'));
    EXPECT_EQ(first.find("olbrek: " + dir.Path("olbrek.reg") + ": line "), 0u) << err;
    // For the first case this looks for "Port"="54x1" is not accepted: a number from 1 to 9999 in
    // decimal digits is needed.
    EXPECT_NE(
        first.find(std::string("\"") + c.name + "\"=\"" + c.text +
                   "\" is not accepted: a number from " + c.range + " in decimal digits is needed"),
        std::string::npos)
        << first;
  }
}

// `olbrek --check` refuses a "Max Processes" of 0 (a reload refuses it too, above), though
// a start with it starts.
TEST(Lifecycle, CheckRefusesAServerWithoutProcesses) {
  TestDir dir;
  RegistryBuilder reg(FreePort());
  reg.Set("HTTPD", "Max Processes", "0");
  dir.Write("www/x", "old");
  dir.Write("olbrek.reg", reg.Text());
  // No error lines are announced for this fixture, so a check that wrote its complaint to
  // ERROR.TXT would fail the test; the reason belongs on standard error only.
  TestServer check(dir);
  check.AddArguments({"--check"});
  ASSERT_TRUE(check.Launch());
  EXPECT_EQ(check.WaitExit(20000), 1);
  EXPECT_NE(check.Stderr().find(kNoProcessReason), std::string::npos) << check.Stderr();
}

}  // namespace
}  // namespace olbtest
