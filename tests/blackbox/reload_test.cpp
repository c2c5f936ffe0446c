// Reloads under load and the configuration a connection keeps across a reload, against the
// real server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/eventually.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

constexpr int kLoadThreads = 4;
constexpr int kReloads = 5;
constexpr int kReloadGapMs = 150;
constexpr int kLoadLimitMs = 6000;  // the load stops by then whatever happens
// The long run: rounds of reloads until this many answers (OLBREK_RELOAD_ANSWERS sets it;
// 100000 take under half a minute on two cores), within this time. A server built with the
// address sanitizer answers about three times slower: it gets a quarter of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultManyAnswers = 25000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kDefaultManyAnswers = 25000;
#else
constexpr int kDefaultManyAnswers = 100000;
#endif
#else
constexpr int kDefaultManyAnswers = 100000;
#endif
constexpr int kManyAnswersLimitMs = 150 * 1000;

size_t Separators(const std::string& log) {
  size_t count = 0;
  for (size_t at = log.find("-\r\n"); at != std::string::npos; at = log.find("-\r\n", at + 3))
    ++count;
  return count;
}

// The file every request asks for: large enough that a cut answer shows.
std::string Payload() {
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

struct LoadResult {
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::string firstFailure;  // written once, by the thread whose failure was first
  std::atomic<bool> noted{false};
  void Fail(const std::string& what) {
    failed.fetch_add(1);
    if (!noted.exchange(true)) firstFailure = what;
  }
};

// Requests /p.txt until `stop`, each on its own connection or all on one kept alive, and
// counts answers that are not the whole 200 answer as failures.
void RunClient(uint16_t port, bool keepAlive, const std::string& payload,
               const std::atomic<bool>& stop, int64_t limitMs, LoadResult* result) {
  const int64_t limit = plat::MonotonicMs() + limitMs;
  const std::string request =
      std::string("GET /p.txt HTTP/1.0\r\n") + (keepAlive ? "Connection: Keep-Alive\r\n" : "") +
      "\r\n";
  Client client;
  bool connected = false;
  while (!stop.load() && plat::MonotonicMs() < limit) {
    std::string response;
    if (keepAlive) {
      if (!connected && !(connected = client.Connect(port))) {
        result->Fail("connect refused");
        continue;
      }
      if (!client.Send(request)) {
        result->Fail("send failed");
        connected = false;
        continue;
      }
      response = client.ReadResponse(5000);
    } else {
      response = Exchange(port, request, 5000);
    }
    if (StatusLine(response) != "HTTP/1.0 200 OK" || Body(response) != payload) {
      result->Fail(response.empty() ? "no answer" : "answer: " + response.substr(0, 200));
      client = Client();
      connected = false;
      continue;
    }
    result->answered.fetch_add(1);
  }
}

// Reloads the server five times, 150 ms apart, under the load of four clients; with
// `wantedAnswers`, again and again until the clients have had that many answers (or a
// request failed, or the time is up). Every request must be answered whole.
void ReloadUnderLoad(bool keepAlive, int wantedAnswers = 0) {
  TestDir dir;
  MakeSite(dir);
  const std::string payload = Payload();
  dir.Write("www/p.txt", payload);
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  ASSERT_TRUE(server.Start(reg));
  const int64_t limitMs = wantedAnswers > 0 ? kManyAnswersLimitMs : kLoadLimitMs;
  const int64_t deadline = plat::MonotonicMs() + limitMs;
  std::atomic<bool> stop{false};
  LoadResult result;
  std::vector<std::thread> clients;
  for (int i = 0; i < kLoadThreads; ++i)
    clients.emplace_back(RunClient, server.port(), keepAlive, std::cref(payload),
                         std::cref(stop), limitMs, &result);
  bool reloaded = true;
  int reloads = 0;
  do {
    for (int i = 0; i < kReloads && reloaded; ++i) {
      plat::SleepMs(kReloadGapMs);
      reloaded = server.Control(plat::ChildControl::kReload);
      ++reloads;
      reloaded = reloaded &&
                 Eventually([&] { return Separators(server.ErrorLog()) >= size_t(reloads); });
    }
  } while (reloaded && result.failed.load() == 0 && result.answered.load() < wantedAnswers &&
           plat::MonotonicMs() < deadline);
  plat::SleepMs(kReloadGapMs);
  stop.store(true);
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(reloaded) << server.ErrorLog();
  EXPECT_EQ(result.failed.load(), 0)
      << result.firstFailure << " (" << result.answered.load() << " answered, " << reloads
      << " reloads)";
  EXPECT_GT(result.answered.load(), 0);
  EXPECT_GE(result.answered.load(), wantedAnswers) << "in " << reloads << " reloads";
  EXPECT_EQ(server.Stop(), 0);
  // One "-" line per reload and one for the stop, nothing else.
  std::string expected;
  for (int i = 0; i <= reloads; ++i) expected += "-\r\n";
  EXPECT_EQ(server.ErrorLog(), expected);
}

TEST(Reload, NoRequestFailsUnderOneConnectionPerRequest) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  ReloadUnderLoad(false);
}

TEST(Reload, NoRequestFailsUnderKeepAlive) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  ReloadUnderLoad(true);
}

// A connection that arrives while a reload retires the processes or swaps the
// configuration is rare: many reloads and many connections show whether any is dropped.
TEST(Reload, NoneOfManyConnectionsIsDroppedAcrossRepeatedReloads) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  int wanted = kDefaultManyAnswers;
  if (const char* text = std::getenv("OLBREK_RELOAD_ANSWERS")) wanted = std::atoi(text);
  ReloadUnderLoad(false, wanted > 0 ? wanted : kDefaultManyAnswers);
}

}  // namespace
}  // namespace olbtest

namespace olbtest {
namespace {

const std::string kOldSite = "0123456789";  // www/x.txt of the site
const std::string kNewSite = "the new site";

// A server on the site whose next configuration maps "/" to another directory.
struct TwoSites {
  TestDir dir;
  TestServer server{dir};
  RegistryBuilder reg{server.port()};

  bool Start(bool quickLogsOnly = true) {
    // Only the common log: its records are quick, so the event loop answers what it can.
    // With the count and reference logs each request goes to a process.
    if (quickLogsOnly) {
      reg.Set("Logs\\HTTPD Count", "Enabled", "0");
      reg.Set("Logs\\HTTPD Reference", "Enabled", "0");
    }
    MakeSite(dir);
    dir.Write("other/x.txt", kNewSite);
    return server.Start(reg);
  }
  // Reloads onto the other site and waits until a new connection is served from it.
  bool ReloadOntoTheOtherSite() {
    RegistryBuilder changed = reg;
    changed.ClearMappings().AddMapping("/", "other");
    dir.Write("olbrek.reg", changed.Text());
    if (!server.Control(plat::ChildControl::kReload)) return false;
    return Eventually([&] {
      return Body(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n", 2000)) == kNewSite;
    });
  }
};

TEST(Reload, ARequestUnderWayIsAnsweredFromTheConfigurationItStartedWith) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  TwoSites sites;
  ASSERT_TRUE(sites.Start());
  Client client;
  ASSERT_TRUE(client.Connect(sites.server.port()));
  ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\n"));
  // The connection's process has its configuration once its first bytes are read.
  plat::SleepMs(200);
  ASSERT_TRUE(sites.ReloadOntoTheOtherSite());
  ASSERT_TRUE(client.Send("\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), kOldSite);
  EXPECT_EQ(sites.server.Stop(), 0);
}

// A connection stays open across a reload, but its next request reads the new
// configuration: a mapping or a password that the reload removed is gone for it too. A
// request the event loop answers (only the common log on) and one a process answers must
// both see the new site.
TEST(Reload, TheNextRequestOfAConnectionThatStaysOpenReadsTheNewConfiguration) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  for (bool inTheLoop : {true, false}) {
    SCOPED_TRACE(inTheLoop ? "in the loop" : "in a process");
    TwoSites sites;
    ASSERT_TRUE(sites.Start(/*quickLogsOnly=*/inTheLoop));
    Client client;
    ASSERT_TRUE(client.Connect(sites.server.port()));
    const std::string request = "GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    ASSERT_TRUE(client.Send(request));
    ASSERT_EQ(Body(client.ReadResponse()), kOldSite);
    ASSERT_TRUE(sites.ReloadOntoTheOtherSite());
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(client.Send(request));
      std::string response = client.ReadResponse();
      EXPECT_EQ(Body(response), kNewSite);
      EXPECT_EQ(HeaderValue(response, "Connection"), "Keep-Alive");
    }
    EXPECT_EQ(sites.server.Stop(), 0);
  }
}

}  // namespace
}  // namespace olbtest

namespace olbtest {
namespace {

// The first bytes of the answer to a GET of /x.txt at `address` (network byte order), or
// "" when the connection was refused or nothing came.
std::string GetAt(uint32_t address, uint16_t port) {
  plat::Socket socket;
  if (plat::ConnectTcp(address, port, &socket) != 0) return "";
  const std::string request = "GET /x.txt HTTP/1.0\r\n\r\n";
  if (plat::SendAll(socket, request.data(), request.size(), 2000) != 0) return "";
  std::string answer;
  char buffer[4096];
  for (int i = 0; i < 100; ++i) {
    long got = plat::ReceiveSome(socket, buffer, sizeof buffer, 2000);
    if (got <= 0) break;
    answer.append(buffer, size_t(got));
  }
  return answer;
}

TEST(Reload, ListenAddressLimitsWhereTheServerIsReachedAndIsChecked) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  server.ExpectErrorLines({"Error: Configuration not reloaded, the previous one stays: .*"});
  RegistryBuilder reg(server.port());
  ASSERT_TRUE(server.Start(reg));
  uint32_t first = 0;
  uint32_t second = 0;
  ASSERT_TRUE(plat::ParseIPv4("127.0.0.1", &first));
  ASSERT_TRUE(plat::ParseIPv4("127.0.0.2", &second));
  EXPECT_EQ(Body(GetAt(second, server.port())), kOldSite);
  // Onto one address, on the same port.
  reg.Set("HTTPD", "Listen Address", "127.0.0.2");
  dir.Write("olbrek.reg", reg.Text());
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  // The "-" line comes before the new socket listens: wait for the sockets themselves.
  ASSERT_TRUE(Eventually([&] {
    return GetAt(first, server.port()).empty() &&
           Body(GetAt(second, server.port())) == kOldSite;
  }));
  EXPECT_EQ(Separators(server.ErrorLog()), 1u);
  // A value that is not an address is refused with the reason, and nothing moves.
  struct Case {
    const char* value;
  } cases[] = {{"1.2.3"}, {"127.0.0.256"}, {"127.0.0.01"}, {" 127.0.0.1"}, {"localhost"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    size_t before = server.ErrorLog().size();
    RegistryBuilder wrong = reg;
    wrong.Set("HTTPD", "Listen Address", c.value);
    dir.Write("olbrek.reg", wrong.Text());
    ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
    ASSERT_TRUE(Eventually([&] { return server.ErrorLog().size() > before; }));
    std::string line = server.ErrorLog().substr(before);
    EXPECT_NE(line.find("\"Listen Address\"=\"" + std::string(c.value) +
                        "\" is not accepted: an IPv4 address such as 127.0.0.1"),
              std::string::npos)
        << line;
    EXPECT_EQ(Body(GetAt(second, server.port())), kOldSite);
  }
  // Empty is every address again.
  reg.Set("HTTPD", "Listen Address", "");
  dir.Write("olbrek.reg", reg.Text());
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  ASSERT_TRUE(Eventually([&] { return Body(GetAt(first, server.port())) == kOldSite; }));
  EXPECT_EQ(Separators(server.ErrorLog()), 2u);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace olbtest

namespace olbtest {
namespace {

// Requests /p.txt at 127.0.0.1, one connection each, until `stop`. A connection that was
// refused (nothing listened at that moment) is counted apart; one that was accepted into
// a queue must get the whole answer.
void RunAddressClient(uint16_t port, const std::string& payload, const std::atomic<bool>& stop,
                      std::atomic<int>* refused, LoadResult* result) {
  const int64_t limit = plat::MonotonicMs() + kLoadLimitMs;
  const std::string request = "GET /p.txt HTTP/1.0\r\n\r\n";
  while (!stop.load() && plat::MonotonicMs() < limit) {
    plat::Socket socket;
    if (plat::ConnectTcp(IPv4(127, 0, 0, 1), port, &socket) != 0) {
      refused->fetch_add(1);
      continue;
    }
    std::string response;
    if (plat::SendAll(socket, request.data(), request.size(), 5000) == 0) {
      char buffer[4096];
      for (int i = 0; i < 100; ++i) {
        long got = plat::ReceiveSome(socket, buffer, sizeof buffer, 5000);
        if (got <= 0) break;
        response.append(buffer, size_t(got));
      }
    }
    if (StatusLine(response) != "HTTP/1.0 200 OK" || Body(response) != payload) {
      result->Fail(response.empty() ? "no answer" : "answer: " + response.substr(0, 200));
      continue;
    }
    result->answered.fetch_add(1);
  }
}

// A reload that changes only "Listen Address" closes the old socket before it opens the
// new one (the old one may cover the new address): the connections in the old one's queue
// are taken first and served, not reset by the close.
TEST(Reload, ConnectionsQueuedWhenOnlyTheListenAddressChangesAreServed) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  TestDir dir;
  MakeSite(dir);
  const std::string payload = Payload();
  dir.Write("www/p.txt", payload);
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  ASSERT_TRUE(server.Start(reg));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  LoadResult result;
  std::vector<std::thread> clients;
  for (int i = 0; i < kLoadThreads; ++i)
    clients.emplace_back(RunAddressClient, server.port(), std::cref(payload), std::cref(stop),
                         &refused, &result);
  // Every address, then 127.0.0.1 alone, and back: the clients reach the server at both.
  bool reloaded = true;
  for (int i = 1; i <= kReloads && reloaded; ++i) {
    plat::SleepMs(kReloadGapMs);
    reg.Set("HTTPD", "Listen Address", i % 2 == 1 ? "127.0.0.1" : "");
    dir.Write("olbrek.reg", reg.Text());
    reloaded = server.Control(plat::ChildControl::kReload) &&
               Eventually([&] { return Separators(server.ErrorLog()) >= size_t(i); });
  }
  plat::SleepMs(kReloadGapMs);
  stop.store(true);
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(reloaded) << server.ErrorLog();
  EXPECT_EQ(result.failed.load(), 0)
      << result.firstFailure << " (" << result.answered.load() << " answered, "
      << refused.load() << " refused)";
  EXPECT_GT(result.answered.load(), 0);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace olbtest
