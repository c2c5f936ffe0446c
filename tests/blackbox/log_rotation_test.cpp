// The common log stays open between records: a log moved away or removed gets a new file
// under its name within the check interval, and a reload with another log path writes there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

constexpr int kCheckMs = 100;        // the shortened rotation check
constexpr int kPatienceMs = 10000;   // how long a test waits for the server to notice
constexpr int kBefore = 5;           // records written before the log is moved

// Asks for /x.txt with a marker in the query, which the log line carries.
bool Ask(uint16_t port, int marker) {
  std::string response =
      Exchange(port, "GET /x.txt?r" + std::to_string(marker) + "x HTTP/1.0\r\n\r\n");
  return StatusLine(response) == "HTTP/1.0 200 OK";
}

// How many lines of `log` carry request `marker`.
int Records(const std::string& log, int marker) {
  std::string needle = "/x.txt?r" + std::to_string(marker) + "x\" 200";
  int count = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
    ++count;
  return count;
}

// The markers of one test and whether each was answered (a reload may refuse a few).
struct Markers {
  std::vector<bool> answered;
  bool Ask(uint16_t port) {
    answered.push_back(olbtest::Ask(port, int(answered.size())));
    return answered.back();
  }
  int next() const { return int(answered.size()); }
};

// Sends requests until `path` exists (at most kPatienceMs).
bool AskUntilExists(const TestDir& dir, uint16_t port, const std::string& path,
                    Markers* markers) {
  int64_t start = plat::MonotonicMs();
  while (plat::MonotonicMs() - start < kPatienceMs) {
    if (markers->Ask(port) && dir.Exists(path)) return true;
    plat::SleepMs(kCheckMs / 4);
  }
  return false;
}

// Each record is in exactly one of the two files (or, when its request was not answered,
// in at most one); the first `oldOnly` only in the old, those from `newFrom` only in the new.
void ExpectEachRecordOnce(const Markers& markers, const std::string& old,
                          const std::string& fresh, int oldOnly, int newFrom, int skipBefore) {
  for (int marker = skipBefore; marker < markers.next(); ++marker) {
    SCOPED_TRACE(marker);
    int total = Records(old, marker) + Records(fresh, marker);
    if (markers.answered[size_t(marker)]) {
      EXPECT_EQ(total, 1);
    } else {
      EXPECT_LE(total, 1);
    }
    if (marker < oldOnly) {
      EXPECT_EQ(Records(old, marker), 1);
    }
    if (marker >= newFrom) {
      EXPECT_EQ(Records(fresh, marker), 1);
    }
  }
}

struct RotationCase {
  const char* name;
  bool removed;  // removed instead of renamed: the records before the check are gone with it
};

class LogRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LogRotation, ANewFileIsMadeWithinTheIntervalAndNoRecordIsLostOrDoubled) {
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  server.AddArguments({"--log-check-ms", std::to_string(kCheckMs)});
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Markers markers;
  for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(markers.Ask(server.port()));
  if (GetParam().removed)
    std::filesystem::remove(dir.path() / "logs/access.log");
  else
    std::filesystem::rename(dir.path() / "logs/access.log", dir.path() / "logs/access.log.1");
  ASSERT_TRUE(AskUntilExists(dir, server.port(), "logs/access.log", &markers));
  int renewed = markers.next() - 1;  // the record that made the new file
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(markers.Ask(server.port()));
  EXPECT_EQ(server.Stop(), 0);

  std::string fresh = dir.Read("logs/access.log");
  if (GetParam().removed) {
    // The records written into the removed file before the check went with it.
    for (int marker = 0; marker < renewed; ++marker) {
      EXPECT_EQ(Records(fresh, marker), 0);
    }
    ExpectEachRecordOnce(markers, "", fresh, 0, renewed, renewed);
  } else {
    ExpectEachRecordOnce(markers, dir.Read("logs/access.log.1"), fresh, kBefore, renewed, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, LogRotation,
                         ::testing::Values(RotationCase{"Renamed", false},
                                           RotationCase{"Removed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogReload, AChangedLogPathIsWrittenAfterTheReload) {
  OLB_LINUX_ONLY("a reload on the hang-up signal");
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  Markers markers;
  for (int i = 0; i < kBefore; ++i) ASSERT_TRUE(markers.Ask(server.port()));
  RegistryBuilder changed(server.port());
  changed.Set("Logs", "Log Path", "logs2");
  dir.Write("olbrek.reg", changed.Text());
  ASSERT_TRUE(server.Control(plat::ChildControl::kReload));
  ASSERT_TRUE(AskUntilExists(dir, server.port(), "logs2/access.log", &markers));
  int first = markers.next();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(markers.Ask(server.port()));
  EXPECT_EQ(server.Stop(), 0);
  ExpectEachRecordOnce(markers, dir.Read("logs/access.log"), dir.Read("logs2/access.log"),
                       kBefore, first, 0);
}

}  // namespace
}  // namespace olbtest
