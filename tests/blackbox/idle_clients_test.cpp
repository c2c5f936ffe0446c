// Idle and slow clients never hold a stop, a reload or the pool: idle connections end at
// once at a stop, busy ones after their current request, the longest-idle connection gives
// its slot up to a waiting client, and a header block has a time limit. Idle keep-alive
// connections wait in the event loop for their next request: what they are sent then is
// served in order and byte for byte, and the idle limit holds for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/password.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "tests/support/eventually.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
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

  // A registry whose responses write only the common log: connections whose last answer
  // the event loop answers what it can from memory.
  RegistryBuilder QuickLogs() const {
    RegistryBuilder reg(server.port());
    reg.Set("Logs\\HTTPD Count", "Enabled", "0");
    reg.Set("Logs\\HTTPD Reference", "Enabled", "0");
    return reg;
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
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client keepAlive;
  OpenIdleKeepAlive(&keepAlive);
  int64_t start = plat::MonotonicMs();
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  while (server.ErrorLog() != "-\r\n" && plat::MonotonicMs() - start < kPromptMs)
    plat::SleepMs(20);
  std::string body;
  while (body != "0123456789" && plat::MonotonicMs() - start < kPromptMs) {
    body = Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n", 1000));
    if (body != "0123456789") plat::SleepMs(20);
  }
  EXPECT_EQ(body, "0123456789");
  EXPECT_LT(plat::MonotonicMs() - start, kPromptMs);
  // The idle client was not dropped by the reload: its next request is answered.
  ASSERT_TRUE(keepAlive.Send("GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
  EXPECT_EQ(Body(keepAlive.ReadResponse(kPromptMs)), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(IdleClients, RequestUnderWayAtAStopIsAnsweredThenTheConnectionEnds) {
  server.ShortenStopLimits(10000, 2000);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\n"));
  // A moment for the server to take the first bytes (nothing outside shows it).
  plat::SleepMs(200);
  ASSERT_TRUE(server.Control(plat::ChildControl::kStop));
  // The stop is under way (the listening socket is closed) before the request is complete.
  ASSERT_TRUE(Eventually([&] {
    plat::Socket probe;
    return plat::ConnectLoopback(server.port(), &probe) != 0;
  }, kPromptMs));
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
  // A header that arrives in time is served.
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n")), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Reloads that give up on busy processes at once: the processes that outlive each stop
// finish their requests on the configuration they started with, never on tables the
// reload freed or refilled (which answered 500 "Error mapping path", or read freed memory).
TEST_F(IdleClients, ReloadsUnderKeepAliveLoadAnswerEveryRequestWhole) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  server.ShortenStopLimits(0, 0);
  ASSERT_TRUE(server.Start(QuickLogs()));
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
    ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  }
  for (std::thread& t : clients) t.join();
  for (const std::string& w : wrong) EXPECT_EQ(w, "");
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(server.Stop(), 0);
}

// `size` bytes that differ from one position to the next, so that a piece sent twice, or
// out of place, shows.
std::string Patterned(size_t size, char salt) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = char('a' + (i * 7 + size_t(salt)) % 26);
  return text;
}

bool IsHead(const std::string& request) { return request.rfind("HEAD ", 0) == 0; }

TEST_F(IdleClients, PipelinedRequestsAreAnsweredInOrderByteForByte) {
  // Too large for the small-file cache: a process reads it whole for each answer.
  dir.Write("www/mid.bin", Patterned(150 * 1000, 'm'));
  ASSERT_TRUE(server.Start(QuickLogs()));
  // Kept-alive requests of every kind (cached file, a file read whole, other file,
  // redirect, listing-free directory), then one whose error response ends the connection.
  const std::vector<std::string> keptAlive = {
      kKeepAliveGet,
      "GET /mid.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "HEAD /mid.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET /mid.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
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
    std::string response = alone.ReadResponse(10000, IsHead(request));
    ASSERT_FALSE(response.empty()) << request;
    expected += response;
    // Its log line before the next request's, which another process writes.
    ASSERT_EQ(LogTailsOnce(++logged).size(), logged);
  }
  expected += Exchange(server.port(), last);
  std::vector<std::string> aloneTails = LogTailsOnce(++logged);
  ASSERT_EQ(aloneTails.size(), keptAlive.size() + 1);  // every answer has its line

  // All in one packet on an idle keep-alive connection, and again split at every request.
  const std::vector<std::string> openTail = {"\"GET /x.txt\" 200 10"};
  for (bool split : {false, true}) {
    const size_t before = CommonLogTails(dir).size();
    Client client;
    OpenIdleKeepAlive(&client);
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
    for (size_t i = 0; i <= keptAlive.size(); ++i)
      received += client.ReadResponse(10000, i < keptAlive.size() && IsHead(keptAlive[i]));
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

TEST_F(IdleClients, RequestSplitAcrossPacketsIsAnsweredAndTheHeaderLimitHolds) {
  constexpr int kHeaderTimeMs = 800;
  server.AddArguments({"--header-time-ms", std::to_string(kHeaderTimeMs)});
  ASSERT_TRUE(server.Start(QuickLogs()));
  Client client;
  OpenIdleKeepAlive(&client);
  // The first bytes wake the connection; the rest come after a pause within the limit.
  ASSERT_TRUE(client.Send("GE"));
  plat::SleepMs(200);
  ASSERT_TRUE(client.Send("T /x.txt HTTP/1.0\r\nConnection: Ke"));
  plat::SleepMs(200);
  ASSERT_TRUE(client.Send("ep-Alive\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "0123456789");
  // Idle again; a header block that stops short ends at the limit from its first byte.
  plat::SleepMs(kHeaderTimeMs + 200);  // idle time does not count towards it
  int64_t start = plat::MonotonicMs();
  ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\n"));
  EXPECT_TRUE(client.ClosedByServer(kHeaderTimeMs + kPromptMs));
  EXPECT_GE(plat::MonotonicMs() - start, kHeaderTimeMs - 100);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(IdleClients, KeepAliveConnectionEndsAtTheIdleLimitCountedFromItsLastRequest) {
  constexpr int kIdleTimeMs = 700;
  server.AddArguments({"--idle-time-ms", std::to_string(kIdleTimeMs)});
  ASSERT_TRUE(server.Start(QuickLogs()));
  Client client;
  OpenIdleKeepAlive(&client);
  // Requests within the limit keep the connection, each one starting the limit anew.
  for (int i = 0; i < 3; ++i) {
    plat::SleepMs(kIdleTimeMs / 2);
    ASSERT_TRUE(client.Send(kKeepAliveGet));
    ASSERT_EQ(Body(client.ReadResponse()), "0123456789") << i;
  }
  int64_t start = plat::MonotonicMs();
  EXPECT_TRUE(client.ClosedByServer(kIdleTimeMs + kPromptMs));
  EXPECT_GE(plat::MonotonicMs() - start, kIdleTimeMs - 100);
  // Other connections are served.
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n")), "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(IdleClients, ACachedFileBehindAUserRuleStillAsksForCredentials) {
  RegistryBuilder reg = QuickLogs();
  reg.AddUser("alice", plat::HashPassword("WONDERLAND"));
  reg.AddMapping("/private", "www/docs", false, "None", "alice");
  ASSERT_TRUE(server.Start(reg));
  const std::string target = "GET /private/index.html HTTP/1.0\r\nConnection: Keep-Alive\r\n";
  const std::string granted = target + "Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n\r\n";
  Client client;
  OpenIdleKeepAlive(&client);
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

TEST_F(IdleClients, StopEndsManyIdleKeepAliveConnectionsAtOnce) {
  ASSERT_TRUE(server.Start(QuickLogs()));
  constexpr int kClients = 12;
  std::vector<Client> clients(kClients);
  for (Client& c : clients) OpenIdleKeepAlive(&c);
  int64_t start = plat::MonotonicMs();
  EXPECT_EQ(server.Stop(kPromptMs), 0);
  EXPECT_LT(plat::MonotonicMs() - start, kPromptMs);
  for (Client& c : clients) EXPECT_TRUE(c.ClosedByServer(1000));
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Clients that send request after request and read nothing fill their sockets: their
// answers then wait in their own processes, never in what serves the other connections.
// Answers that a waiting connection's socket does not take at once go out whole once the
// client reads, in order, each with its log line.
TEST_F(IdleClients, AnswersBehindAClientThatReadsLateArriveWhole) {
  struct Case {
    const char* what;
    size_t bytes;
    int requests;  // together far more than the socket buffers hold (a send buffer may
                   // grow to 4 MiB), sent while the client reads nothing
  } cases[] = {
      {"small enough for the cache", 60 * 1000, 120},
      {"read whole for each answer", 200 * 1000, 40},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    files.push_back(Patterned(c.bytes, char('a' + files.size())));
    std::string name = "www/f" + std::to_string(c.bytes) + ".txt";
    dir.Write(name, files.back());
    ASSERT_EQ(plat::SetFileModifiedTime(dir.Path(name).c_str(), kSiteTime), 0);
  }
  ASSERT_TRUE(server.Start(QuickLogs()));
  size_t lines = 0;  // in the common log so far
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.what);
    const std::string url = "/f" + std::to_string(c.bytes) + ".txt";
    const std::string get = "GET " + url + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    Client client;
    OpenIdleKeepAlive(&client);
    ASSERT_EQ(Body(Exchange(server.port(), "GET " + url + " HTTP/1.0\r\n\r\n")), files[k]);
    lines += 2;  // the idle client's first answer and this one
    ASSERT_EQ(LogTailsOnce(lines).size(), lines);
    const size_t before = lines;
    for (int i = 0; i < c.requests; ++i) {
      ASSERT_TRUE(client.Send(get));
      plat::SleepMs(i < 10 ? 20 : 1);
    }
    plat::SleepMs(300);
    for (int i = 0; i < c.requests; ++i) {
      std::string response = client.ReadResponse(kPromptMs);
      // Compared whole, but reported by size and first difference: the bodies are long.
      std::string body = Body(response);
      auto differ = std::mismatch(body.begin(), body.end(), files[k].begin(), files[k].end());
      ASSERT_TRUE(body == files[k]) << "answer " << i << ": " << body.size() << " bytes, first "
                                    << "difference at " << (differ.first - body.begin())
                                    << "\n" << response.substr(0, 300);
    }
    ASSERT_TRUE(client.Send(kKeepAliveGet));
    EXPECT_EQ(Body(client.ReadResponse(kPromptMs)), "0123456789");
    lines = before + size_t(c.requests) + 1;
    std::vector<std::string> tails = LogTailsOnce(lines);
    ASSERT_EQ(tails.size(), lines);
    for (int i = 0; i < c.requests; ++i)
      EXPECT_EQ(tails[before + size_t(i)],
                "\"GET " + url + "\" 200 " + std::to_string(c.bytes)) << i;
    EXPECT_EQ(tails.back(), "\"GET /x.txt\" 200 10");
  }
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(IdleClients, ClientsThatNeverReadHoldNobodyElse) {
  constexpr size_t kFileBytes = 60 * 1000;  // small enough for the cache
  dir.Write("www/big.txt", std::string(kFileBytes, 'b'));
  // An old file: one written moments ago is not kept in memory.
  ASSERT_EQ(plat::SetFileModifiedTime(dir.Path("www/big.txt").c_str(), kSiteTime), 0);
  RegistryBuilder reg = QuickLogs();
  reg.Set("HTTPD", "Max Processes", "8");
  ASSERT_TRUE(server.Start(reg));
  const std::string bigGet = "GET /big.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
  constexpr int kNonReaders = 2;  // at least as many as there are threads that could stall
  std::vector<Client> nonReaders(kNonReaders);
  for (Client& c : nonReaders) {
    OpenIdleKeepAlive(&c);
    ASSERT_TRUE(c.Send(bigGet));
    ASSERT_GT(c.ReadResponse().size(), kFileBytes);  // the file is in the cache now
  }
  Client reader;
  OpenIdleKeepAlive(&reader);
  // Far more than any socket buffers hold, one request at a time, each after the
  // connection went back to waiting.
  constexpr int kRequests = 400;
  for (int i = 0; i < kRequests; ++i) {
    for (Client& c : nonReaders)
      if (!c.Send(bigGet)) break;
    plat::SleepMs(2);
  }
  plat::SleepMs(200);
  for (int i = 0; i < 3; ++i) {
    int64_t start = plat::MonotonicMs();
    ASSERT_TRUE(reader.Send(kKeepAliveGet));
    EXPECT_EQ(Body(reader.ReadResponse(kPromptMs)), "0123456789") << i;
    EXPECT_LT(plat::MonotonicMs() - start, kPromptMs);
  }
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n", kPromptMs)),
            "0123456789");
  nonReaders.clear();
  EXPECT_EQ(server.Stop(), 0);
}

// Clients that send their request slowly hold processes without work for them: with the
// pool full, each waiting client takes the process of the one whose request has been
// arriving longest, which is closed without a byte; the others are answered when done.
TEST_F(IdleClients, SlowRequestsGiveTheirProcessesUpToAWaitingClient) {
  RegistryBuilder reg(server.port());
  constexpr int kMaxProcesses = 8;
  reg.Set("HTTPD", "Max Processes", std::to_string(kMaxProcesses));
  // The header and body limits stay at their half minute: only the pool ends anyone here.
  ASSERT_TRUE(server.Start(reg));
  struct Slow {
    const char* sent;  // at once; then nothing until the end
    const char* rest;
    const char* status;
  };
  const Slow kinds[] = {
      {"GET /x.txt HTTP/1.0\r\n", "\r\n", "HTTP/1.0 200 OK"},
      {"POST /x.txt HTTP/1.0\r\nContent-Length: 10\r\n\r\n01234", "56789",
       "HTTP/1.0 405 Only GET and HEAD requests supported for this resource"},
  };
  constexpr int kSlow = 20;
  std::vector<Client> slow(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    ASSERT_TRUE(slow[size_t(i)].Connect(server.port()));
    ASSERT_TRUE(slow[size_t(i)].Send(kinds[i % 2].sent));
    plat::SleepMs(10);
  }
  // Answered well before the header limit's half minute, which is what the newcomer would
  // wait without the pool freeing a process: the bound leaves a busy machine its time.
  constexpr int kFreedWithinMs = 20000;
  EXPECT_EQ(Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n", kFreedWithinMs)),
            "0123456789");
  // The oldest went first, each closed without a byte; at most the pool's worth of the
  // newest kept their processes, and their requests, finished now, are answered whole. A
  // closed client's read ends at the close, an open one's with its answer: no guess at how
  // soon a close shows.
  int closed = 0;
  for (int i = 0; i < kSlow; ++i) {
    Client& client = slow[size_t(i)];
    (void)client.Send(kinds[i % 2].rest);  // fails on a connection already closed
    std::string response = client.ReadResponse(kFreedWithinMs);
    if (response.empty()) {
      EXPECT_EQ(closed++, i) << "a newer slow client was closed before an older one";
      continue;
    }
    EXPECT_EQ(StatusLine(response), kinds[i % 2].status) << i;
  }
  EXPECT_GE(closed, kSlow + 1 - kMaxProcesses);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

}  // namespace
}  // namespace olbtest
