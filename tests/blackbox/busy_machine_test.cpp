// Tests that keep every core of the machine busy, so that the server's threads run late.
// They run alone (the build marks them serial): the load would slow every other test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

const std::string kKeepAliveGet = "GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
constexpr int kPromptMs = 3000;

// Programs that keep every core busy while a test runs, so that the server's threads are
// late to run; ended by their process ids when the record goes.
class CpuBurners {
 public:
  explicit CpuBurners(const TestDir& dir) {
    const char* const argv[] = {"yes", nullptr};
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      plat::ChildProcess child;
      if (plat::SpawnProcess("/usr/bin/yes", argv, dir.path().c_str(), "/dev/null", "/dev/null",
                             &child) == 0)
        burners_.push_back(std::move(child));
    }
  }
  size_t count() const { return burners_.size(); }

 private:
  std::vector<plat::ChildProcess> burners_;  // each killed by its destructor
};

// A full pool ends an idle connection for a newcomer, but never one whose next request has
// arrived, nor one while a process just added is about to serve the newcomer, however late
// the server's threads run: every core is kept busy meanwhile. Each round on a new server,
// as its pool first grows.
TEST(BusyMachine, FullPoolUnderLoadAnswersTheRequestThatWaited) {
  // Under Wine every system call of the server passes through the wineserver, which the
  // busy cores starve: the times measured are Wine's.
  OLB_LINUX_ONLY("a race of the pool with the scheduler of a loaded machine");
  TestDir dir;
  struct Case {
    const char* what;
    bool quickLogs;  // the event loop answers what it can
  } cases[] = {{"answered by a process", false}, {"answered in the loop", true}};
  constexpr int kRounds = 3;
  CpuBurners burners(dir);
  ASSERT_GT(burners.count(), 0u);
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      TestDir roundDir;
      MakeSite(roundDir);
      TestServer pooled{roundDir};
      RegistryBuilder reg(pooled.port());
      if (c.quickLogs) {
        reg.Set("Logs\\HTTPD Count", "Enabled", "0");
        reg.Set("Logs\\HTTPD Reference", "Enabled", "0");
      }
      reg.Set("HTTPD", "Initial Processes", "1");
      reg.Set("HTTPD", "Max Processes", "2");
      reg.Set("HTTPD", "Free Processes", "0");
      ASSERT_TRUE(pooled.Start(reg));
      // The second one makes the pool grow: the first keeps its process meanwhile.
      std::vector<Client> idle(2);
      for (Client& client : idle) {
        ASSERT_TRUE(client.Connect(pooled.port()));
        ASSERT_TRUE(client.Send(kKeepAliveGet));
        ASSERT_EQ(Body(client.ReadResponse(kPromptMs)), "0123456789");
      }
      plat::SleepMs(100);  // both sit idle, each holding a process
      // The longest idle sends its next request just as a newcomer arrives: the other
      // idle connection is the one to go.
      ASSERT_TRUE(idle[0].Send(kKeepAliveGet));
      Client third;
      ASSERT_TRUE(third.Connect(pooled.port()));
      ASSERT_TRUE(third.Send("GET /x.txt HTTP/1.0\r\n\r\n"));
      EXPECT_EQ(Body(third.ReadResponse(kPromptMs)), "0123456789");
      EXPECT_EQ(Body(idle[0].ReadResponse(kPromptMs)), "0123456789");
      EXPECT_TRUE(idle[1].ClosedByServer(kPromptMs));
      EXPECT_EQ(pooled.Stop(), 0);
    }
  }
}

}  // namespace
}  // namespace olbtest
