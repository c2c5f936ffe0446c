// The count and reference logs across a server that is killed: the file is there at every
// moment a reader looks, and the next start counts on from the newest whole copy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/server.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

// The number after "KEY=" in an INI text, or -1 when the key is missing.
long long IniNumber(const std::string& text, const std::string& key) {
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + key.size() + 2);
}

std::string GetX(uint16_t port) { return Exchange(port, "GET /x.txt HTTP/1.0\r\n\r\n"); }

struct StartState {
  const char* what;
  const char* name;      // the content of count.ini, or null when it is missing
  const char* spare;     // count.ini.next
  const char* previous;  // count.ini.prev
  bool spareIsOlder;     // the spare was last written before the previous version
  long long connects;    // Totals/Connects after the start and one request
};

// What a run that ended in the middle of a rewrite left: the file missing beside its copies,
// or a half-written spare beside a whole file.
TEST(IniLogCrash, TheNextStartCountsOnFromTheNewestWholeCopy) {
  const std::string totals = "[Totals]\r\nConnects=";
  const StartState states[] = {
      {"missing, spare and previous", nullptr, "7", "6", false, 8},
      {"missing, spare only", nullptr, "7", nullptr, false, 8},
      {"missing, previous only", nullptr, nullptr, "5", false, 6},
      {"missing, spare older than previous", nullptr, "3", "6", true, 7},
      {"whole, half-written spare", "4", "99\r\n[Comm", "3", false, 5},
      {"nothing at all", nullptr, nullptr, nullptr, false, 1},
  };
  for (const StartState& state : states) {
    SCOPED_TRACE(state.what);
    TestDir dir;
    MakeSite(dir);
    std::filesystem::create_directories(dir.path() / "logs");
    if (state.name) dir.Write("logs/count.ini", totals + state.name + "\r\n");
    if (state.spare) dir.Write("logs/count.ini.next", totals + state.spare + "\r\n");
    if (state.previous) dir.Write("logs/count.ini.prev", totals + state.previous + "\r\n");
    // Whole seconds apart, so that any file system tells them apart.
    int64_t now = plat::UnixTimeMs() / 1000;
    if (state.spare) {
      ASSERT_EQ(plat::SetFileModifiedTime(dir.Path("logs/count.ini.next").c_str(),
                                          state.spareIsOlder ? now - 20 : now - 10),
                0);
    }
    if (state.previous) {
      ASSERT_EQ(plat::SetFileModifiedTime(dir.Path("logs/count.ini.prev").c_str(),
                                          state.spareIsOlder ? now - 10 : now - 20),
                0);
    }
    TestServer server(dir);
    ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
    // Before the first record: the copy that was used has taken the name, a stale one is gone.
    EXPECT_EQ(dir.Exists("logs/count.ini"), state.name || state.spare || state.previous);
    EXPECT_FALSE(dir.Exists("logs/count.ini.next"));
    EXPECT_EQ(StatusLine(GetX(server.port())), "HTTP/1.0 200 OK");
    EXPECT_EQ(server.Stop(), 0);
    std::string count = dir.Read("logs/count.ini");
    EXPECT_EQ(IniNumber(count, "Connects"), state.connects) << count;
    EXPECT_EQ(IniNumber(count, "FilesSentOK"), 1) << count;
  }
}

// Requests from a few clients at once until the server is killed.
class Load {
 public:
  explicit Load(uint16_t port) {
    for (int t = 0; t < kClients; ++t)
      clients_.emplace_back([this, port] {
        for (int i = 0; i < kMaxRequests && !stop_.load(); ++i)
          if (GetX(port).empty()) plat::SleepMs(5);
      });
  }
  ~Load() {
    stop_.store(true);
    for (std::thread& client : clients_) client.join();
  }

 private:
  static constexpr int kClients = 4;
  static constexpr int kMaxRequests = 20000;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> clients_;
};

// A server killed under load, again and again: every look at count.ini finds it, its
// counters never go back, and each start counts on from where the killed run left them.
TEST(IniLogCrash, CountsNeverGoBackAcrossKillsUnderLoad) {
  constexpr int kRounds = 6;
  constexpr long long kRequestsPerRound = 60;
  // Looks a millisecond apart: the time limit, not the count, ends a slow round (under Wine
  // 60 answers can take seconds).
  constexpr int kMaxLooksPerRound = 40000;
  constexpr int64_t kRoundLimitMs = 30000;
  TestDir dir;
  MakeSite(dir);
  long long seen = 0;  // the highest FilesSentOK any look found
  int absent = 0;      // looks that found no count.ini while the server ran
  int looks = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestServer server(dir);
    ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
    if (round > 0) {
      std::string start = dir.Read("logs/count.ini");
      EXPECT_GE(IniNumber(start, "FilesSentOK"), seen) << start;
    }
    long long target = seen + kRequestsPerRound;
    {
      Load load(server.port());
      int64_t deadline = plat::MonotonicMs() + kRoundLimitMs;
      for (int i = 0; i < kMaxLooksPerRound && seen < target && plat::MonotonicMs() < deadline;
           ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string text;
        ++looks;
        if (plat::ReadWholeFile(dir.Path("logs/count.ini").c_str(), &text) != 0) {
          // Before the first response is counted there is nothing to find yet.
          if (seen > 0) ++absent;
          continue;
        }
        long long files = IniNumber(text, "FilesSentOK");
        if (files < 0) continue;  // the connection was counted before the first response
        EXPECT_GE(files, seen) << text;
        if (files > seen) seen = files;
      }
      EXPECT_GE(seen, target) << "the load did not get through";
      ASSERT_TRUE(server.Control(plat::ChildControl::kKill));
      EXPECT_GE(server.WaitExit(10000), 0);
    }
  }
  TestServer last(dir);
  ASSERT_TRUE(last.Start(RegistryBuilder(last.port())));
  std::string start = dir.Read("logs/count.ini");
  EXPECT_GE(IniNumber(start, "FilesSentOK"), seen) << start;
  EXPECT_EQ(last.Stop(), 0);
  EXPECT_EQ(absent, 0) << "count.ini was missing at " << absent << " of " << looks << " looks";
}

}  // namespace
}  // namespace olbtest
