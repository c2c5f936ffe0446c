// Small files served from memory: a change on disk shows within a few check intervals, a
// file gone or replaced answers as the disk says, large files are sent whole, and readers
// racing a writer always get one whole version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

constexpr int kCheckMs = 100;
// A file written this long ago has a stamp the cache trusts (the server's racy margin is
// 2 s); tests that must see the stamp rules at work wait for it once.
constexpr int kSettleMs = 2100;
constexpr int kPollLimitMs = 20 * kCheckMs + 5000;  // "within a few intervals", loaded machine
constexpr int kPollStepMs = 20;

const std::string kNotFound = "HTTP/1.0 404 Could not find the requested element";

class FileCache : public ::testing::Test {
 protected:
  void SetUp() override { MakeSite(dir); }
  bool StartWithCheck(int checkMs) {
    server.AddArguments({"--file-check-ms", std::to_string(checkMs)});
    return server.Start(RegistryBuilder(server.port()));
  }
  std::string Get(const std::string& target) {
    return Exchange(server.port(), "GET " + target + " HTTP/1.0\r\n\r\n");
  }
  // Asks for `target` until `accept` takes the answer, within the poll limit.
  bool ServedWithin(const std::string& target,
                    const std::function<bool(const std::string&)>& accept, std::string* last) {
    int64_t deadline = plat::MonotonicMs() + kPollLimitMs;
    do {
      *last = Get(target);
      if (accept(*last)) return true;
      plat::SleepMs(kPollStepMs);
    } while (plat::MonotonicMs() < deadline);
    return false;
  }
  // Writes a new file beside `relative` and renames it over, as editors and deployments do.
  void Replace(const std::string& relative, const std::string& content) {
    dir.Write(relative + ".new", content);
    std::filesystem::rename(dir.Path(relative + ".new"), dir.Path(relative));
  }

  TestDir dir;
  TestServer server{dir};
};

// The response to GET of a file with this body: the body matches and so does its length.
bool IsFile(const std::string& response, const std::string& body) {
  return StatusLine(response) == "HTTP/1.0 200 OK" && Body(response) == body &&
         HeaderValue(response, "Content-Length") == std::to_string(body.size());
}

// Each case changes a cached file in one way; the next answers must follow the disk.
TEST_F(FileCache, ChangesOnDiskAreServedWithinAFewIntervals) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<bool(const std::string&)> expect;
  };
  const std::string before(1000, 'o');
  const std::string longer(1500, 'n');
  const std::string same(1000, 's');
  dir.Write("www/target.txt", "the link's target");
  std::vector<Case> cases = {
      {"size.txt", [&] { dir.Write("www/size.txt", longer); },
       [&](const std::string& r) { return IsFile(r, longer); }},
      // In place, same size, same second: only the nanoseconds of the write time move.
      {"same.txt", [&] { dir.Write("www/same.txt", same); },
       [&](const std::string& r) { return IsFile(r, same); }},
      {"renamed.txt", [&] { Replace("www/renamed.txt", same); },
       [&](const std::string& r) { return IsFile(r, same); }},
      {"deleted.txt", [&] { std::filesystem::remove(dir.Path("www/deleted.txt")); },
       [&](const std::string& r) { return StatusLine(r) == kNotFound; }},
      {"fifo.txt",
       [&] {
         std::filesystem::remove(dir.Path("www/fifo.txt"));
         ASSERT_EQ(::mkfifo(dir.Path("www/fifo.txt").c_str(), 0644), 0);
       },
       [&](const std::string& r) { return StatusLine(r) == kNotFound; }},
      {"dir.txt",
       [&] {
         std::filesystem::remove(dir.Path("www/dir.txt"));
         std::filesystem::create_directories(dir.Path("www/dir.txt"));
       },
       // A directory without an index file, listings off.
       [&](const std::string& r) { return StatusLine(r) == kNotFound; }},
      {"link.txt",
       [&] {
         std::filesystem::remove(dir.Path("www/link.txt"));
         std::filesystem::create_symlink("target.txt", dir.Path("www/link.txt"));
       },
       [&](const std::string& r) { return IsFile(r, "the link's target"); }},
  };
  for (const Case& c : cases) dir.Write(std::string("www/") + c.name, before);
  plat::SleepMs(kSettleMs);
  ASSERT_TRUE(StartWithCheck(kCheckMs));
  for (const Case& c : cases) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(IsFile(Get(std::string("/") + c.name), before));
  }
  for (const Case& c : cases) c.change();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string last;
    EXPECT_TRUE(ServedWithin(std::string("/") + c.name, c.expect, &last)) << last;
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// An entry is trusted for the whole interval, and a reload forgets every entry: the new
// configuration may give the path another meaning.
TEST_F(FileCache, EntriesLastTheirIntervalAndAReloadForgetsThem) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  constexpr int kLongCheckMs = 10 * 60 * 1000;
  ASSERT_TRUE(StartWithCheck(kLongCheckMs));
  ASSERT_TRUE(IsFile(Get("/x.txt"), "0123456789"));
  dir.Write("www/x.txt", "abcdefghijklmnop");
  EXPECT_TRUE(IsFile(Get("/x.txt"), "0123456789")) << "the cache was not used";
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  std::string last;
  EXPECT_TRUE(ServedWithin(
      "/x.txt", [](const std::string& r) { return IsFile(r, "abcdefghijklmnop"); }, &last))
      << last;
}

// The keep-alive rule, HEAD and the logged byte counts are those of the uncached answer.
TEST_F(FileCache, CachedAnswersKeepTheirBytesAndRecords) {
  ASSERT_TRUE(StartWithCheck(kCheckMs));
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  const std::string header = std::string("HTTP/1.0 200 OK\r\nServer: Olbrek 2.0\r\n") +
                             "Connection: Keep-Alive\r\nKeep-Alive: timeout=180\r\n" +
                             "Last-Modified: " + kSiteDate +
                             "\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse(), header + "0123456789");
  }
  EXPECT_EQ(Exchange(server.port(), "HEAD /x.txt HTTP/1.0\r\n\r\n"),
            std::string("HTTP/1.0 200 OK\r\nServer: Olbrek 2.0\r\nLast-Modified: ") + kSiteDate +
                "\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(server.Stop(), 0);
  std::string log = dir.Read("logs/access.log");
  size_t lines = 0;
  for (size_t at = log.find("/x.txt\" 200 10"); at != std::string::npos;
       at = log.find("/x.txt\" 200 10", at + 1))
    ++lines;
  EXPECT_EQ(lines, 4u) << log;
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Around the size limit, and far past the budget: every file is sent whole, each time.
TEST_F(FileCache, FilesOfEverySizeAreSentWhole) {
  constexpr size_t kLimit = 64 * 1024;
  constexpr int kManyFiles = 1000;
  constexpr size_t kManySize = 3000;  // 1000 of them pass the cache's budget
  std::vector<std::pair<std::string, std::string>> files = {
      {"limit.bin", std::string(kLimit, 'L')},
      {"over.bin", std::string(kLimit + 1, 'O')},
      {"large.bin", std::string(5 * kLimit + 17, 'G')},
  };
  for (int i = 0; i < kManyFiles; ++i) {
    std::string body(kManySize, char('a' + i % 26));
    body.replace(0, std::to_string(i).size(), std::to_string(i));
    files.emplace_back("many/" + std::to_string(i) + ".txt", body);
  }
  for (const auto& [name, body] : files) dir.Write("www/" + name, body);
  ASSERT_TRUE(StartWithCheck(kCheckMs));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    for (const auto& [name, body] : files) {
      ASSERT_TRUE(client.Send("GET /" + name + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
      std::string response = client.ReadResponse();
      ASSERT_TRUE(IsFile(response, body)) << name << ": " << response.substr(0, 200);
    }
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Readers racing a writer that replaces the file over and over (two sizes, and two
// versions of the same size) each get one whole version, never a mix, with its own length.
TEST_F(FileCache, ReadersRacingAWriterGetOneWholeVersion) {
  const std::vector<std::string> versions = {std::string(1000, 'a'), std::string(2500, 'b'),
                                             std::string(1000, 'c')};
  Replace("www/race.txt", versions[0]);
  ASSERT_TRUE(StartWithCheck(0));  // every request checks: as much churn as possible
  constexpr int kReaders = 4;
  constexpr int kRequestsEach = 150;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  std::thread writer([&] {
    for (size_t i = 1; !done.load() && i < 100000; ++i) Replace("www/race.txt", versions[i % 3]);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      Client client;
      if (!client.Connect(server.port())) {
        ++failed;
        return;
      }
      for (int i = 0; i < kRequestsEach; ++i) {
        if (!client.Send("GET /race.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n")) {
          ++failed;
          return;
        }
        std::string response = client.ReadResponse();
        bool whole = false;
        for (const std::string& v : versions) whole = whole || IsFile(response, v);
        if (!whole) ++torn;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  done = true;
  writer.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A cached file whose permissions are taken away answers 403 once the interval has passed.
TEST_F(FileCache, AFileMadeUnreadableIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file whatever its permissions";
  dir.Write("www/private.txt", "private");
  ASSERT_TRUE(StartWithCheck(kCheckMs));
  ASSERT_TRUE(IsFile(Get("/private.txt"), "private"));
  ASSERT_EQ(::chmod(dir.Path("www/private.txt").c_str(), 0), 0);
  std::string last;
  EXPECT_TRUE(ServedWithin(
      "/private.txt",
      [](const std::string& r) {
        return StatusLine(r) == "HTTP/1.0 403 You do not have access to this resource";
      },
      &last))
      << last;
  server.ExpectErrorLines({"Error: File IO Error"});
}

}  // namespace
}  // namespace olbtest
