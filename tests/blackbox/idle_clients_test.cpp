// Idle and slow clients never hold a stop, a reload or the pool: idle connections end at
// once at a stop, busy ones after their current request, the longest-idle connection gives
// its process up to a waiting client, and a header block has a time limit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/server.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

const std::string kKeepAliveGet = "GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
// Far below the stop's two minutes: an idle client must not be waited for at all.
constexpr int kPromptMs = 3000;

class IdleClients : public ::testing::Test {
 protected:
  void SetUp() override { MakeSite(dir); }
  // A client that got one keep-alive response and now sends nothing.
  void OpenIdleKeepAlive(Client* client) {
    ASSERT_TRUE(client->Connect(server.port()));
    ASSERT_TRUE(client->Send(kKeepAliveGet));
    ASSERT_EQ(Body(client->ReadResponse()), "0123456789");
  }

  TestDir dir;
  TestServer server{dir};
};

TEST_F(IdleClients, StopEndsIdleConnectionsAtOnce) {
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client keepAlive;
  OpenIdleKeepAlive(&keepAlive);
  Client silent;  // connected, never sent a byte
  ASSERT_TRUE(silent.Connect(server.port()));
  plat::SleepMs(100);  // the silent one is handed to a process
  int64_t start = plat::MonotonicMs();
  EXPECT_EQ(server.Stop(kPromptMs), 0);
  EXPECT_LT(plat::MonotonicMs() - start, kPromptMs);
  EXPECT_TRUE(keepAlive.ClosedByServer(1000));
  EXPECT_TRUE(silent.ClosedByServer(1000));
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(IdleClients, ReloadWithAnIdleClientServesAgainAtOnce) {
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client keepAlive;
  OpenIdleKeepAlive(&keepAlive);
  int64_t start = plat::MonotonicMs();
  ASSERT_TRUE(server.Signal(plat::ChildSignal::kReload));
  EXPECT_TRUE(keepAlive.ClosedByServer(kPromptMs));
  std::string body;
  while (body != "0123456789" && plat::MonotonicMs() - start < kPromptMs) {
    body = Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n", 1000));
    if (body != "0123456789") plat::SleepMs(20);
  }
  EXPECT_EQ(body, "0123456789");
  EXPECT_LT(plat::MonotonicMs() - start, kPromptMs);
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(IdleClients, RequestUnderWayAtAStopIsAnsweredThenTheConnectionEnds) {
  server.ShortenStopLimits(10000, 2000);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\n"));
  plat::SleepMs(200);
  ASSERT_TRUE(server.Signal(plat::ChildSignal::kTerminate));
  plat::SleepMs(300);
  ASSERT_TRUE(client.Send("Connection: Keep-Alive\r\n\r\n"));
  std::string response = client.ReadResponse();
  EXPECT_EQ(Body(response), "0123456789");
  // Keep-alive was asked for and announced, but no further request is served.
  EXPECT_TRUE(client.ClosedByServer(kPromptMs));
  EXPECT_EQ(server.WaitExit(kPromptMs), 0);
}

TEST_F(IdleClients, FullPoolEndsTheLongestIdleConnectionForAWaitingClient) {
  RegistryBuilder reg(server.port());
  reg.Set("HTTPD", "Initial Processes", "2");
  reg.Set("HTTPD", "Max Processes", "2");
  ASSERT_TRUE(server.Start(reg));
  Client oldest;
  OpenIdleKeepAlive(&oldest);
  plat::SleepMs(50);
  Client silent;
  ASSERT_TRUE(silent.Connect(server.port()));
  plat::SleepMs(100);
  // Both processes hold idle connections; the newcomer is served within moments.
  int64_t start = plat::MonotonicMs();
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n", kPromptMs)),
            "0123456789");
  EXPECT_LT(plat::MonotonicMs() - start, kPromptMs);
  EXPECT_TRUE(oldest.ClosedByServer(1000));
  // The newer idle connection kept its process and is still served.
  ASSERT_TRUE(silent.Send("GET /README HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(Body(silent.ReadResponse()), "readme");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(IdleClients, TricklingHeaderEndsAtTheHeaderTimeLimit) {
  constexpr int kHeaderTimeMs = 1000;
  server.AddArguments({"--header-time-ms", std::to_string(kHeaderTimeMs)});
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client slow;
  ASSERT_TRUE(slow.Connect(server.port()));
  const std::string request = "GET /x.txt HTTP/1.0\r\nUser-Agent: slow\r\n\r\n";
  int64_t start = plat::MonotonicMs();
  bool sendFailed = false;
  // One byte every 100 ms: far more often than any receive wait, but the whole header
  // would take four seconds.
  for (size_t i = 0; i < request.size() && !sendFailed; ++i) {
    sendFailed = !slow.Send(request.substr(i, 1));
    if (plat::MonotonicMs() - start > kHeaderTimeMs + 500) break;
    plat::SleepMs(100);
  }
  EXPECT_TRUE(slow.ClosedByServer(kPromptMs));
  EXPECT_LT(plat::MonotonicMs() - start, kHeaderTimeMs + kPromptMs);
  // A header that arrives in time is served as before.
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n")), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Reloads that give up on busy processes at once: the processes that outlive each stop
// finish their requests on the configuration they started with, never on tables the
// reload freed or refilled (which answered 500 "Error mapping path", or read freed memory).
TEST_F(IdleClients, ReloadsUnderKeepAliveLoadAnswerEveryRequestWhole) {
  server.ShortenStopLimits(0, 0);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  constexpr int kClients = 4;
  constexpr int kLoadMs = 2500;
  constexpr int kReloads = 8;
  const uint16_t port = server.port();
  const int64_t end = plat::MonotonicMs() + kLoadMs;
  std::atomic<int> answered{0};
  std::vector<std::string> wrong(kClients);
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&, k] {
      while (plat::MonotonicMs() < end && wrong[size_t(k)].empty()) {
        Client client;
        if (!client.Connect(port)) {
          plat::SleepMs(10);
          continue;
        }
        // Keep-alive requests until a stop ends the connection.
        for (int i = 0; i < 1000 && plat::MonotonicMs() < end; ++i) {
          if (!client.Send(kKeepAliveGet)) break;
          std::string response = client.ReadResponse(2000);
          if (response.empty()) break;  // ended by a stop: connect again
          if (Body(response) != "0123456789") {
            wrong[size_t(k)] = StatusLine(response);
            break;
          }
          answered.fetch_add(1);
        }
      }
    });
  }
  for (int r = 0; r < kReloads; ++r) {
    plat::SleepMs(kLoadMs / (kReloads + 2));
    ASSERT_TRUE(server.Signal(plat::ChildSignal::kReload));
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& w : wrong) EXPECT_EQ(w, "");
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace olbtest
