// Keep-alive connections between requests wait parked for their next request: what they
// are sent then is served as on a connection that waits in its own receive, in order and
// byte for byte, and the idle and header limits hold for them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/password.h"
#include "tests/support/server.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

const std::string kKeepAliveGet = "GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
constexpr int kPromptMs = 3000;

class ParkedConnections : public ::testing::Test {
 protected:
  void SetUp() override { MakeSite(dir); }
  // A client that got one keep-alive response and now waits parked.
  void OpenParked(Client* client) {
    ASSERT_TRUE(client->Connect(server.port()));
    ASSERT_TRUE(client->Send(kKeepAliveGet));
    ASSERT_EQ(Body(client->ReadResponse()), "0123456789");
  }

  // The common log's lines once it holds at least `count` (a line is written just after
  // its response is sent).
  std::vector<std::string> LogTailsOnce(size_t count) const {
    std::vector<std::string> tails = CommonLogTails(dir);
    for (int i = 0; i < 100 && tails.size() < count; ++i) {
      plat::SleepMs(20);
      tails = CommonLogTails(dir);
    }
    return tails;
  }

  TestDir dir;
  TestServer server{dir};
};

TEST_F(ParkedConnections, PipelinedRequestsAreAnsweredInOrderByteForByte) {
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  // Kept-alive requests of every kind (cached file, other file, redirect, listing-free
  // directory), then one whose error response ends the connection.
  const std::vector<std::string> keptAlive = {
      kKeepAliveGet,
      "GET /README HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET /docs HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET /page.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      kKeepAliveGet,
  };
  const std::string last = "GET /missing.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
  // Each answer alone, on a connection of its own.
  std::string expected;
  size_t logged = CommonLogTails(dir).size();
  for (const std::string& request : keptAlive) {
    Client alone;
    ASSERT_TRUE(alone.Connect(server.port()));
    ASSERT_TRUE(alone.Send(request));
    std::string response = alone.ReadResponse();
    ASSERT_FALSE(response.empty()) << request;
    expected += response;
    // Its log line before the next request's, which another process writes.
    ASSERT_EQ(LogTailsOnce(++logged).size(), logged);
  }
  expected += Exchange(server.port(), last);
  std::vector<std::string> aloneTails = LogTailsOnce(++logged);
  ASSERT_EQ(aloneTails.size(), keptAlive.size() + 1);  // every answer has its line

  // All in one packet on a parked connection, and again split at every request.
  const std::vector<std::string> openTail = {"\"GET /x.txt\" 200 10"};
  for (bool split : {false, true}) {
    const size_t before = CommonLogTails(dir).size();
    Client client;
    OpenParked(&client);
    (void)LogTailsOnce(before + 1);
    plat::SleepMs(50);
    if (split) {
      for (const std::string& request : keptAlive) {
        ASSERT_TRUE(client.Send(request));
        plat::SleepMs(20);
      }
      ASSERT_TRUE(client.Send(last));
    } else {
      std::string all;
      for (const std::string& request : keptAlive) all += request;
      ASSERT_TRUE(client.Send(all + last));
    }
    std::string received;
    // The kept-alive answers and the closing error answer, then the close.
    for (size_t i = 0; i <= keptAlive.size(); ++i) received += client.ReadResponse();
    EXPECT_TRUE(client.ClosedByServer(kPromptMs));
    EXPECT_EQ(received, expected) << "split " << split;
    // The log lines repeat those of the single requests, in order, after the opening one.
    std::vector<std::string> tails = LogTailsOnce(before + 1 + aloneTails.size());
    ASSERT_EQ(tails.size(), before + 1 + aloneTails.size()) << "split " << split;
    EXPECT_EQ(tails[before], openTail[0]);
    for (size_t i = 0; i < aloneTails.size(); ++i)
      EXPECT_EQ(tails[before + 1 + i], aloneTails[i]) << "split " << split << " line " << i;
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ParkedConnections, RequestSplitAcrossPacketsIsAnsweredAndTheHeaderLimitHolds) {
  constexpr int kHeaderTimeMs = 800;
  server.AddArguments({"--header-time-ms", std::to_string(kHeaderTimeMs)});
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client client;
  OpenParked(&client);
  // The first bytes wake the connection; the rest come after a pause within the limit.
  ASSERT_TRUE(client.Send("GE"));
  plat::SleepMs(200);
  ASSERT_TRUE(client.Send("T /x.txt HTTP/1.0\r\nConnection: Ke"));
  plat::SleepMs(200);
  ASSERT_TRUE(client.Send("ep-Alive\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "0123456789");
  // Parked again; a header block that stops short ends at the limit from its first byte.
  plat::SleepMs(kHeaderTimeMs + 200);  // idle time does not count towards it
  int64_t start = plat::MonotonicMs();
  ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\n"));
  EXPECT_TRUE(client.ClosedByServer(kHeaderTimeMs + kPromptMs));
  EXPECT_GE(plat::MonotonicMs() - start, kHeaderTimeMs - 100);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(ParkedConnections, ParkedConnectionEndsAtTheIdleLimitCountedFromItsLastRequest) {
  constexpr int kIdleTimeMs = 700;
  server.AddArguments({"--idle-time-ms", std::to_string(kIdleTimeMs)});
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client client;
  OpenParked(&client);
  // Requests within the limit keep the connection, each one starting the limit anew.
  for (int i = 0; i < 3; ++i) {
    plat::SleepMs(kIdleTimeMs / 2);
    ASSERT_TRUE(client.Send(kKeepAliveGet));
    ASSERT_EQ(Body(client.ReadResponse()), "0123456789") << i;
  }
  int64_t start = plat::MonotonicMs();
  EXPECT_TRUE(client.ClosedByServer(kIdleTimeMs + kPromptMs));
  EXPECT_GE(plat::MonotonicMs() - start, kIdleTimeMs - 100);
  // Other connections are served as before.
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n")), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(ParkedConnections, ACachedFileBehindAUserRuleStillAsksForCredentials) {
  RegistryBuilder reg(server.port());
  reg.AddUser("alice", plat::HashPassword("WONDERLAND"));
  reg.AddMapping("/private", "www/docs", false, "None", "alice");
  ASSERT_TRUE(server.Start(reg));
  const std::string target = "GET /private/index.html HTTP/1.0\r\nConnection: Keep-Alive\r\n";
  const std::string granted = target + "Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n\r\n";
  Client client;
  OpenParked(&client);
  // The file is in the cache after the first answer; the credentials are checked each time.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(granted));
    EXPECT_EQ(StatusLine(client.ReadResponse()), "HTTP/1.0 200 OK") << i;
  }
  ASSERT_TRUE(client.Send(target + "\r\n"));
  EXPECT_EQ(StatusLine(client.ReadResponse()), "HTTP/1.0 401 Access Denied");
  EXPECT_TRUE(client.ClosedByServer(kPromptMs));
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ParkedConnections, StopEndsManyParkedConnectionsAtOnce) {
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  constexpr int kClients = 12;
  std::vector<Client> clients(kClients);
  for (Client& c : clients) OpenParked(&c);
  int64_t start = plat::MonotonicMs();
  EXPECT_EQ(server.Stop(kPromptMs), 0);
  EXPECT_LT(plat::MonotonicMs() - start, kPromptMs);
  for (Client& c : clients) EXPECT_TRUE(c.ClosedByServer(1000));
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

}  // namespace
}  // namespace olbtest
