// The server under a low descriptor limit: it raises its soft limit to the hard one, says
// when the limit cannot hold "Max Processes", and when accepting fails for lack of
// descriptors it pauses instead of retrying at once, names the cause in few lines, and
// serves the waiting clients once descriptors are free again.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/eventually.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

constexpr const char* kShortageLine = "Accepting paused: Too many open files";
constexpr const char* kShortagePattern =
    "Error: Accepting paused: Too many open files( \\([0-9]+ more held back\\))?";

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The soft and hard "Max open files" of a running process (Linux /proc), as "soft hard".
std::string OpenFileLimits(int64_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("Max open files").size()));
    std::string soft;
    std::string hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// The first `bytes` of the server's standard error: a server that floods it must not make
// each look slower than the last.
std::string StderrHead(const TestDir& dir, size_t bytes) {
  std::ifstream file(dir.Path("stderr.txt"), std::ios::binary);
  std::string head(bytes, '\0');
  file.read(head.data(), std::streamsize(bytes));
  head.resize(size_t(file.gcount()));
  return head;
}

std::string NoteFor(int limit, int fit, int maxProcesses) {
  return "the limit of " + std::to_string(limit) + " open files holds " + std::to_string(fit) +
         " processes and their files, not the " + std::to_string(maxProcesses) +
         " of \"Max Processes\"";
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedAndALimitTooLowForMaxProcessesIsNamedOnce) {
  OLB_LINUX_ONLY("descriptor limits set with ulimit");
  // 256 descriptors hold (256 - 64) / 6 = 32 processes.
  struct Case {
    const char* maxProcesses;
    bool named;
  } cases[] = {{"999", true}, {"33", true}, {"32", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxProcesses);
    TestDir dir;
    MakeSite(dir);
    const std::string note = NoteFor(256, 32, std::stoi(c.maxProcesses));
    {
      TestServer server(dir);
      server.LimitDescriptors(64, 256);
      RegistryBuilder reg(server.port());
      reg.Set("HTTPD", "Max Processes", c.maxProcesses);
      ASSERT_TRUE(server.Start(reg));
      EXPECT_EQ(OpenFileLimits(server.Pid()), "256 256");
      EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n")), "0123456789");
      EXPECT_EQ(server.Stop(), 0);
      EXPECT_EQ(CountOf(server.Stderr(), note), c.named ? 1u : 0u) << server.Stderr();
      EXPECT_EQ(CountOf(server.Stderr(), "open files holds"), c.named ? 1u : 0u);
    }
    // The check says so too, as a note: the configuration still passes.
    TestServer check(dir);
    check.LimitDescriptors(64, 256);
    check.AddArguments({"--check"});
    ASSERT_TRUE(check.Launch());
    EXPECT_EQ(check.WaitExit(20000), 0) << check.Stderr();
    EXPECT_EQ(CountOf(check.Stderr(), "note: " + note), c.named ? 1u : 0u) << check.Stderr();
  }
}

// Accepting fails once the held connections take every descriptor. The server must then
// neither spin nor flood its logs, keep the connections that wait queued, and answer them
// as soon as the held ones close.
TEST(DescriptorLimit, AcceptingPausesWhileDescriptorsRunOutAndGoesOnOnceTheyAreFree) {
  OLB_LINUX_ONLY("descriptor limits set with ulimit");
  constexpr int kLimit = 128;
  constexpr int kMostHeld = 240;  // the limit, and a queue's worth of connections beyond it
  constexpr int kHeldPeriodMs = 2000;
  // Clock ticks are hundredths of a second in /proc: a server that retries at once uses
  // all of a core (200 ticks over the period); a paused one next to nothing.
  constexpr int64_t kMostTicksWhileHeld = 50;
  // One line a second at most, and one more for the failures held back at the end.
  constexpr size_t kMostShortageLines = 2 + kHeldPeriodMs / 1000 + 4;
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  server.LimitDescriptors(kLimit, kLimit);
  server.ExpectErrorLines({kShortagePattern});
  RegistryBuilder reg(server.port());
  reg.Set("HTTPD", "Max Processes", "300");
  ASSERT_TRUE(server.Start(reg));
  constexpr size_t kHeadBytes = 64 * 1024;
  auto shortageSaid = [&] {
    return StderrHead(dir, kHeadBytes).find(kShortageLine) != std::string::npos;
  };
  // Idle connections, until one of them cannot be accepted.
  std::vector<plat::Socket> held;
  while (int(held.size()) < kMostHeld && !shortageSaid()) {
    plat::Socket socket;
    ASSERT_EQ(plat::ConnectLoopback(server.port(), &socket), 0) << held.size();
    held.push_back(std::move(socket));
    if (held.size() % 8 == 0) plat::SleepMs(20);  // time for the server to accept them
  }
  ASSERT_TRUE(Eventually(shortageSaid))
      << held.size() << " connections held; standard error begins:\n"
      << StderrHead(dir, 2000);
  // A client that comes now waits in the queue with its whole request.
  Client waiting;
  ASSERT_TRUE(waiting.Connect(server.port()));
  ASSERT_TRUE(waiting.Send("GET /x.txt HTTP/1.0\r\n\r\n"));
  const int64_t before = CpuTicks(server.Pid());
  ASSERT_GE(before, 0);
  // The period the server spends without descriptors: its CPU time over it tells a busy
  // retry from a pause.
  plat::SleepMs(kHeldPeriodMs);
  const int64_t used = CpuTicks(server.Pid()) - before;
  EXPECT_LT(used, kMostTicksWhileHeld) << "clock ticks over " << kHeldPeriodMs << " ms";
  held.clear();
  // The waiting client is answered, and so is a new one.
  std::string answer = waiting.ReadResponse(10000);
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(Body(answer), "0123456789");
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n", 10000)), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  // Few lines, each naming the cause; no line without one.
  const std::string errors = StderrHead(dir, kHeadBytes);
  size_t lines = CountOf(errors, kShortageLine);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, kMostShortageLines) << errors.substr(0, 2000);
  EXPECT_EQ(CountOf(errors, "Invalid client socket"), 0u) << errors.substr(0, 2000);
  EXPECT_EQ(CountOf(server.ErrorLog(), kShortageLine), lines) << server.ErrorLog();
}

}  // namespace
}  // namespace olbtest
