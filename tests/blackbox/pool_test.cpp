// The process pool under load, its shrinking on the time-to-live timer, and a stop while a
// client keeps a process busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

// The threads a server holds with no request under way and one process in reserve: the
// main thread, the event loop and that process.
constexpr int kReserveThreads = 3;

TEST(Pool, SixtyFourSimultaneousConnectionsAreAllServed) {
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  reg.Set("HTTPD", "Max Processes", "100");
  ASSERT_TRUE(server.Start(reg));
  constexpr int kClients = 64;
  std::vector<Client> clients(kClients);
  // All connect and send before any response is read: each needs a process of its own.
  for (Client& c : clients) {
    ASSERT_TRUE(c.Connect(server.port()));
    ASSERT_TRUE(c.Send("GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
  }
  for (Client& c : clients) EXPECT_EQ(Body(c.ReadResponse()), "0123456789");
  clients.clear();
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST(Pool, IdleProcessesExpireBackToTheReserve) {
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  reg.Set("HTTPD", "Initial Processes", "1");
  reg.Set("HTTPD", "Free Processes", "1");
  reg.Set("HTTPD", "Process Time-To-Live", "1");
  reg.Set("HTTPD", "Time-To-Live Checking", "1");
  ASSERT_TRUE(server.Start(reg));
  // The reserve (and under Wine the threads of the Windows build's output and of Wine
  // itself).
  const int reserve = ThreadCount(server.Pid());
  if (!UnderWine()) {
    EXPECT_EQ(reserve, kReserveThreads);
  }
  {
    constexpr int kClients = 12;
    std::vector<Client> clients(kClients);
    // Each request under way holds a process while its head arrives.
    for (Client& c : clients) {
      ASSERT_TRUE(c.Connect(server.port()));
      ASSERT_TRUE(c.Send("GET /x.txt HTTP/1.0\r\n"));
    }
    int threads = 0;
    for (int i = 0; i < 100 && threads < reserve + kClients - 1; ++i) {
      threads = ThreadCount(server.Pid());
      if (threads < reserve + kClients - 1) plat::SleepMs(50);
    }
    EXPECT_GE(threads, reserve + kClients - 1);
    for (Client& c : clients) ASSERT_TRUE(c.Send("Connection: Keep-Alive\r\n\r\n"));
    for (Client& c : clients) ASSERT_EQ(Body(c.ReadResponse()), "0123456789");
  }
  // The clients are gone; within a few checks only the reserve stays.
  int threads = -1;
  for (int i = 0; i < 100; ++i) {
    threads = ThreadCount(server.Pid());
    if (threads == reserve) break;
    plat::SleepMs(100);
  }
  EXPECT_EQ(threads, reserve);
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n")), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(Pool, ClientsThatResetMidResponseNeverStallTheServer) {
  TestDir dir;
  MakeSite(dir);
  dir.Write("www/big.bin", std::string(4 << 20, 'b'));
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  reg.Set("HTTPD", "Max Processes", "2");
  ASSERT_TRUE(server.Start(reg));
  for (int i = 0; i < 20; ++i) {
    plat::Socket s;
    ASSERT_EQ(plat::ConnectLoopback(server.port(), &s), 0);
    const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(plat::SendAll(s, request.data(), request.size(), 5000), 0);
    plat::SleepMs(5);
    // Closing with unread response bytes resets the connection under the server's send.
  }
  // Two processes only: both must be free again for these to be answered.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n")), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST(Pool, StopWithABusyProcessEndsWithinTheLimits) {
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  // The stop's waits (two minutes, then thirty seconds) shortened to the same shape.
  constexpr int kIdleWaitMs = 1500;
  constexpr int kAckWaitMs = 1000;
  server.ShortenStopLimits(kIdleWaitMs, kAckWaitMs);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client slow;
  ASSERT_TRUE(slow.Connect(server.port()));
  ASSERT_TRUE(slow.Send("GET /x.txt HTTP/1.0\r\n"));  // and never the empty line
  plat::SleepMs(200);
  int64_t start = plat::MonotonicMs();
  ASSERT_TRUE(server.Control(plat::ChildControl::kStop));
  // The request in progress is waited for up to the first limit, then the idle processes
  // end within the second; the busy one ends when its client is done.
  int code = server.WaitExit(20000);
  int64_t took = plat::MonotonicMs() - start;
  EXPECT_EQ(code, 0);
  EXPECT_GE(took, kIdleWaitMs - 100);
  EXPECT_LE(took, kIdleWaitMs + kAckWaitMs + 5000);
}

}  // namespace
}  // namespace olbtest
