// The access logs: common-log and activity-line bytes, the count and reference INI
// entries, the switches, unwritable log directories and concurrent records.
#include "log/access_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "console/activity.h"
#include "platform/messages.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/test_dir.h"

namespace olb {
namespace {

namespace fs = std::filesystem;

// Both dates are fixed texts handed to the log calls, so expected bytes never depend on the clock.
// Two different ones show which record last touched a counter.
constexpr const char* kDate = "07/Jan/1999:08:05:45 -0500";
constexpr const char* kLaterDate = "08/Jan/1999:09:00:00 -0500";

plat::SocketAddress Client(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  plat::SocketAddress address = {};
  address.family = plat::kAddressFamilyInet;
  const uint8_t bytes[4] = {a, b, c, d};  // network byte order is the order in memory
  std::memcpy(&address.address, bytes, sizeof bytes);
  return address;
}

// The open logs, the queued activity lines and the activity list belong to the process, not to
// this object. The fixture therefore empties them on both sides of a test, while each test gets a
// directory of its own.
class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Activity lines written along with the common log reach the list only through this sink.
    SetActivitySink(AddActivityLine);
    // Draining comes before clearing: it moves lines still queued into the list, where the clear
    // removes them. The other way round, leftovers would turn up in the new test.
    DrainActivity();
    ClearActivityLines();
  }
  void TearDown() override {
    // The logs are closed here because dir_, which holds their files, is removed only later, when
    // the fixture is destroyed.
    CloseAccessLogs();
    DrainActivity();
    ClearActivityLines();
  }

  // All three logs on, in the test directory (or in `subdir` of it).
  AccessLogConfig AllOn(const char* subdir = "") const {
    AccessLogConfig config;
    // The subdirectory is only named, never created, which lets a test point the logs at a place
    // that does not exist. An empty `subdir` gives the test directory itself; the doubled slash
    // this leaves does no harm.
    std::string base = (dir_.path() / subdir).string() + "/";
    config.commonEnabled = true;
    // The result of assign is checked so that a path the setting does not take fails here, not
    // later as a puzzling missing file.
    EXPECT_TRUE(config.commonPath.assign(base + "COMMON.LOG"));
    config.countEnabled = true;
    config.countFiles = true;
    config.countConnects = true;
    config.countKBytes = true;
    EXPECT_TRUE(config.countPath.assign(base + "COUNT.LOG"));
    config.referenceEnabled = true;
    EXPECT_TRUE(config.referencePath.assign(base + "REFER.LOG"));
    return config;
  }

  // Takes the queued activity lines into the list, as the main thread does.
  static void DrainActivity() { TakeActivityLines(); }

  std::string Read(const char* name) const { return dir_.Read(name); }
  bool Exists(const char* name) const { return dir_.Exists(name); }

  olbtest::TestDir dir_;
};

TEST_F(AccessLogTest, CommonLineAndActivityLineBytes) {
  OpenAccessLogsWith(AllOn());
  // Each space or tab in a user name becomes one underscore, so the fields of a line stay
  // separable by spaces; two spaces give two underscores. An empty name and a null one both become
  // "-".
  const struct {
    const char* user;
    const char* userField;
  } cases[] = {
      {"John Smith", " John_Smith"},
      {"tab\tand  two", " tab_and__two"},
      {"", " -"},
      {nullptr, " -"},
  };
  std::string expected;
  for (const auto& c : cases) {
    WriteCommonLogEntry(1234, "200", "/index.html", "GET", kDate, c.user, 16, Client(10, 0, 0, 5));
    // The expected text grows with each record and is compared once at the end, which checks the
    // order of the lines and their CR LF ends as well.
    expected += std::string("10.0.0.5 -") + c.userField +
                " [07/Jan/1999:08:05:45 -0500] \"GET /index.html\" 200 1234\r\n";
  }
  WriteCommonLogEntry(0, "404", "/a?b=c", "HEAD", kLaterDate, nullptr, 16, Client(192, 168, 1, 20));
  expected += "192.168.1.20 - - [08/Jan/1999:09:00:00 -0500] \"HEAD /a?b=c\" 404 0\r\n";
  EXPECT_EQ(Read("COMMON.LOG"), expected);

  DrainActivity();
  // Four cases and the HEAD request make five lines. The list is newest first, so index 0 is the
  // HEAD request and index 4 the first case.
  ASSERT_EQ(ActivityLineCount(), 5);
  EXPECT_STREQ(ActivityLine(0), "08/Jan/1999:09:00:00 -0500     192.168.1.20      /a?b=c     404");
  EXPECT_STREQ(ActivityLine(4), "07/Jan/1999:08:05:45 -0500     10.0.0.5      /index.html     200");
}

TEST_F(AccessLogTest, ActivityListKeepsTheNewest76) {
  for (int i = 0; i < 80; ++i) AddActivityLine(("line " + std::to_string(i)).c_str());
  DrainActivity();
  ASSERT_EQ(ActivityLineCount(), 76);
  EXPECT_STREQ(ActivityLine(0), "line 79");
  EXPECT_STREQ(ActivityLine(74), "line 5");
  EXPECT_STREQ(ActivityLine(75), "line 4");
  EXPECT_EQ(ActivityLine(76), nullptr);
}

TEST_F(AccessLogTest, CountLogTotalsAndCommands) {
  OpenAccessLogsWith(AllOn());
  // Kilobytes are whole units of 1024 bytes, but at least 1 per request: 100 adds 1, 2047 adds 1,
  // 2048 adds 2 and 0 adds 1, giving 1, 2, 4, 5. URLs match without regard to case and keep their
  // first spelling, so /A.HTML counts for /a.html. An "=" in a URL is written %3D, because a plain
  // one separates key from value.
  const struct {
    uint32_t bytes;
    const char* date;
    const char* url;
    const char* expected;
  } steps[] = {
      {100, kDate, "/a.html",
       "[Commands]\r\n/a.html=1 07/Jan/1999:08:05:45 -0500\r\n"
       "[Totals]\r\nFilesSentOK=1\r\nKBytesSent=1\r\n"},
      {2047, kDate, "/cgi?a=1",
       "[Commands]\r\n/a.html=1 07/Jan/1999:08:05:45 -0500\r\n"
       "/cgi?a%3D1=1 07/Jan/1999:08:05:45 -0500\r\n"
       "[Totals]\r\nFilesSentOK=2\r\nKBytesSent=2\r\n"},
      {2048, kLaterDate, "/A.HTML",
       "[Commands]\r\n/a.html=2 08/Jan/1999:09:00:00 -0500\r\n"
       "/cgi?a%3D1=1 07/Jan/1999:08:05:45 -0500\r\n"
       "[Totals]\r\nFilesSentOK=3\r\nKBytesSent=4\r\n"},
      {0, kLaterDate, "/cgi?a=1",
       "[Commands]\r\n/a.html=2 08/Jan/1999:09:00:00 -0500\r\n"
       "/cgi?a%3D1=2 08/Jan/1999:09:00:00 -0500\r\n"
       "[Totals]\r\nFilesSentOK=4\r\nKBytesSent=5\r\n"},
  };
  for (const auto& step : steps) {
    CountRequest(step.bytes, step.date, step.url);
    // The file is read after every request while the log is still open, so each count must be on
    // disk when the call returns.
    EXPECT_EQ(Read("COUNT.LOG"), step.expected) << step.bytes;
  }
  // The next server start reads the file again and goes on counting from it.
  CloseAccessLogs();
  OpenAccessLogsWith(AllOn());
  CountConnection();
  // 1024 * 1024 bytes are 1024 kilobytes, so the 5 read back from the file becomes 1029. Connects
  // had no entry before and is added at the end of its section.
  CountRequest(1024 * 1024, kDate, "/b");
  EXPECT_EQ(Read("COUNT.LOG"),
            "[Commands]\r\n/a.html=2 08/Jan/1999:09:00:00 -0500\r\n"
            "/cgi?a%3D1=2 08/Jan/1999:09:00:00 -0500\r\n"
            "/b=1 07/Jan/1999:08:05:45 -0500\r\n"
            "[Totals]\r\nFilesSentOK=5\r\nKBytesSent=1029\r\nConnects=1\r\n");
}

TEST_F(AccessLogTest, CountSwitches) {
  AccessLogConfig config = AllOn();
  config.countEnabled = false;  // Count Connects alone counts nothing
  OpenAccessLogsWith(config);
  CountConnection();
  CountRequest(10, kDate, "/a");
  EXPECT_FALSE(Exists("COUNT.LOG"));

  config = AllOn();
  // These three switches govern only the [Totals] entries. With all of them off the URL is still
  // counted under [Commands], and no [Totals] section is made.
  config.countConnects = false;
  config.countFiles = false;
  config.countKBytes = false;
  OpenAccessLogsWith(config);
  CountConnection();
  CountRequest(10, kDate, "/a");
  EXPECT_EQ(Read("COUNT.LOG"), "[Commands]\r\n/a=1 07/Jan/1999:08:05:45 -0500\r\n");

  // Opening again with other switches keeps what the file holds: /a stays at 1. [Totals] now
  // follows [Commands] because a new section goes to the end, and it has no FilesSentOK since no
  // request was counted.
  OpenAccessLogsWith(AllOn());
  CountConnection();
  CountConnection();
  EXPECT_EQ(Read("COUNT.LOG"),
            "[Commands]\r\n/a=1 07/Jan/1999:08:05:45 -0500\r\n[Totals]\r\nConnects=2\r\n");
}

// Counters go on past 2^31 and 2^32 on every system (a long has 32 bits on some), and a
// counter read as atol reads it keeps its sign and ignores what follows the digits.
TEST_F(AccessLogTest, CountersPassTwoToTheThirtyTwo) {
  // `stored` is put into all four counters; the last four fields are what each must read after one
  // connection and one request.
  struct Case {
    const char* stored;
    uint64_t bytes;  // the response of the CountRequest
    const char* connects;
    const char* files;
    const char* kilobytes;
    const char* command;
  };
  // Three counters grow by 1 and the kilobytes by bytes / 1024. In the third row 5 * 1024 bytes
  // turn 4294967296 into 4294967301. In the fourth, 1024 << 32 bytes are 2^32 kilobytes, and
  // 123456789012 + 4294967296 = 127751756308, which also shows that the byte count is taken in 64
  // bits.
  const Case kCases[] = {
      {"2147483647", 1024, "2147483648", "2147483648", "2147483648", "2147483648"},
      {"4294967295", 1024, "4294967296", "4294967296", "4294967296", "4294967296"},
      {"4294967296 junk", 5 * 1024, "4294967297", "4294967297", "4294967301", "4294967297"},
      {"  +123456789012", 1024ULL << 32, "123456789013", "123456789013", "127751756308",
       "123456789013"},
      {"-5", 1024, "-4", "-4", "-4", "-4"},
      // Past the largest 64-bit number the counter wraps as the stored digits would.
      {"9223372036854775807", 1024, "-9223372036854775808", "-9223372036854775808",
       "-9223372036854775808", "-9223372036854775808"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    std::string stored(c.stored);
    // The file must be there before the logs are opened, since counting goes on from what it
    // holds. In the [Commands] entry the date follows the number, so the rewritten entry drops any
    // junk along with the old date.
    dir_.Write("COUNT.LOG", "[Commands]\r\n/a=" + stored + " " + kDate + "\r\n[Totals]\r\nConnects=" +
                                stored + "\r\nFilesSentOK=" + stored + "\r\nKBytesSent=" + stored +
                                "\r\n");
    OpenAccessLogsWith(AllOn());
    CountConnection();
    CountRequest(c.bytes, kLaterDate, "/a");
    EXPECT_EQ(Read("COUNT.LOG"), std::string("[Commands]\r\n/a=") + c.command + " " + kLaterDate +
                                     "\r\n[Totals]\r\nConnects=" + c.connects +
                                     "\r\nFilesSentOK=" + c.files + "\r\nKBytesSent=" +
                                     c.kilobytes + "\r\n");
    // The next case replaces the file on disk, so the log is closed first and its counters are
    // read afresh.
    CloseAccessLogs();
  }
}

TEST_F(AccessLogTest, ReferenceLogCountsPerUrlAndReferer) {
  OpenAccessLogsWith(AllOn());
  // A null referer and an empty one are the same "Direct" entry, hence 2 with the later date.
  // Brackets are escaped as well as "=", since they mark section names; "?" and ":" stay as they
  // are.
  WriteReferenceEntry(kDate, nullptr, "/a.html");
  WriteReferenceEntry(kDate, "http://other/page?x=[1]", "/a.html");
  WriteReferenceEntry(kLaterDate, "", "/a.html");
  WriteReferenceEntry(kDate, "http://other/", "/q?x=1");
  EXPECT_EQ(Read("REFER.LOG"),
            "[/a.html]\r\n"
            "Direct=2 08/Jan/1999:09:00:00 -0500\r\n"
            "http://other/page?x%3D%5B1%5D=1 07/Jan/1999:08:05:45 -0500\r\n"
            "[/q?x%3D1]\r\n"
            "http://other/=1 07/Jan/1999:08:05:45 -0500\r\n");
}

TEST_F(AccessLogTest, DisabledCommonLogWritesNothingWhileTheOthersWork) {
  AccessLogConfig config = AllOn();
  config.commonEnabled = false;
  OpenAccessLogsWith(config);
  WriteCommonLogEntry(10, "200", "/a", "GET", kDate, nullptr, 16, Client(127, 0, 0, 1));
  CountRequest(10, kDate, "/a");
  WriteReferenceEntry(kDate, nullptr, "/a");
  // The queue is drained before the count is checked, or a count of 0 would prove nothing.
  // Activity lines come with common log entries, so switching that log off silences them too.
  DrainActivity();
  EXPECT_FALSE(Exists("COMMON.LOG"));
  EXPECT_EQ(ActivityLineCount(), 0);
  EXPECT_TRUE(Exists("COUNT.LOG"));
  EXPECT_TRUE(Exists("REFER.LOG"));
}

TEST_F(AccessLogTest, MissingLogDirectoryIsSkippedSilently) {
  OpenAccessLogsWith(AllOn("missing"));
  // Several rounds show that repeated failures change nothing either: no file and no directory
  // appears.
  for (int i = 0; i < 3; ++i) {
    WriteCommonLogEntry(10, "200", "/a", "GET", kDate, nullptr, 16, Client(127, 0, 0, 1));
    CountConnection();
    CountRequest(10, kDate, "/a");
    WriteReferenceEntry(kDate, nullptr, "/a");
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  // The activity list still shows the requests.
  DrainActivity();
  EXPECT_EQ(ActivityLineCount(), 3);
  // Once the directory exists, counting starts from what the disk holds: nothing.
  fs::create_directories(dir_.path() / "missing");
  // The logs are not opened again, so the path is tried anew for each record. The result is 1, not
  // 4: the three connections that could not be written are not carried over.
  CountConnection();
  EXPECT_EQ(Read("missing/COUNT.LOG"), "[Totals]\r\nConnects=1\r\n");
}

TEST_F(AccessLogTest, ConcurrentRecordsNeitherInterleaveNorLoseCounts) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 60;
  OpenAccessLogsWith(AllOn());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The counted URL is the same for all threads, so a lost update would show as a low total. The
    // common log lines differ by URL and address, so a mixed line matches no thread's text.
    threads.emplace_back([t] {
      std::string url = "/t" + std::to_string(t);
      for (int i = 0; i < kRecords; ++i) {
        CountConnection();
        WriteCommonLogEntry(2048, "200", url.c_str(), "GET", kDate, nullptr, 16,
                            Client(127, 0, 0, uint8_t(t + 1)));
        CountRequest(2048, kDate, "/same");
        WriteReferenceEntry(kDate, nullptr, "/same");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  DrainActivity();

  const int total = kThreads * kRecords;
  std::istringstream lines(Read("COMMON.LOG"));
  std::string line;
  int count = 0;
  // Counting per thread as well as in total catches a line lost by one thread and doubled by
  // another.
  std::vector<int> perThread(kThreads, 0);
  while (std::getline(lines, line)) {
    ++count;
    // Each line is whole: one of the threads' lines exactly (getline took the LF).
    bool known = false;
    for (int t = 0; t < kThreads; ++t) {
      std::string expected = "127.0.0." + std::to_string(t + 1) +
                             " - - [07/Jan/1999:08:05:45 -0500] \"GET /t" + std::to_string(t) +
                             "\" 200 2048\r";
      if (line == expected) {
        known = true;
        ++perThread[size_t(t)];
      }
    }
    EXPECT_TRUE(known) << line;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[size_t(t)], kRecords);
  EXPECT_EQ(count, total);
  std::string n = std::to_string(total);
  // 4 threads with 60 records make 240, and 2048 bytes are 2 kilobytes each, so 480. [Totals]
  // comes first whichever thread wins, because every thread starts with CountConnection.
  EXPECT_EQ(Read("COUNT.LOG"), "[Totals]\r\nConnects=" + n + "\r\nFilesSentOK=" + n +
                                   "\r\nKBytesSent=" + std::to_string(2 * total) +
                                   "\r\n[Commands]\r\n/same=" + n + " " + kDate + "\r\n");
  EXPECT_EQ(Read("REFER.LOG"), "[/same]\r\nDirect=" + n + " " + kDate + "\r\n");
  // All 240 requests were queued, but the list holds no more than its newest 76.
  EXPECT_EQ(ActivityLineCount(), 76);
}

TEST_F(AccessLogTest, OpenAccessLogsTakesPathsAndSwitchesFromTheSettings) {
  ServerSettings& settings = MutableSettingsForTest();
  // The settings are shared by the whole process, so they are copied here and put back at the end
  // for the tests that follow.
  ServerSettings saved = settings;
  // The path ends in a slash because the file names are appended to it directly.
  ASSERT_TRUE(settings.logPath.assign(dir_.path().string() + "/"));
  settings.commonLogEnabled = 1;
  settings.commonLogReverseDns = 0;
  ASSERT_TRUE(settings.commonLogFileName.assign("ACCESS.LOG"));
  settings.countLogEnabled = 1;
  settings.countFiles = 1;
  settings.countConnects = 1;
  // Only the kilobytes are off, so HITS.INI must have Connects and FilesSentOK but no KBytesSent,
  // which shows that each switch is taken from its own setting.
  settings.countKBytes = 0;
  ASSERT_TRUE(settings.countLogFileName.assign("HITS.INI"));
  settings.referenceLogEnabled = 1;
  ASSERT_TRUE(settings.referenceLogFileName.assign("FROM.INI"));
  OpenAccessLogs();
  WriteCommonLogEntry(5, "200", "/", "GET", kDate, nullptr, 16, Client(127, 0, 0, 1));
  CountConnection();
  CountRequest(5, kDate, "/");
  WriteReferenceEntry(kDate, nullptr, "/");
  EXPECT_EQ(Read("ACCESS.LOG"), "127.0.0.1 - - [07/Jan/1999:08:05:45 -0500] \"GET /\" 200 5\r\n");
  EXPECT_EQ(Read("HITS.INI"), "[Totals]\r\nConnects=1\r\nFilesSentOK=1\r\n[Commands]\r\n/=1 " +
                                  std::string(kDate) + "\r\n");
  EXPECT_EQ(Read("FROM.INI"), "[/]\r\nDirect=1 " + std::string(kDate) + "\r\n");
  CloseAccessLogs();

  // A full name longer than a log path holds is never cut into another file's name.
  ASSERT_TRUE(settings.countLogFileName.assign(std::string(250, 'C')));
  // Makes sure the joined name really passes the limit, whatever the length of the temporary
  // directory; otherwise the rest would test nothing. One character of the size is not available
  // to the name.
  ASSERT_GT(settings.logPath.size() + settings.countLogFileName.size(), kLogFilePathSize - 1);
  OpenAccessLogs();
  CountConnection();
  CountRequest(5, kDate, "/");
  CloseAccessLogs();
  // Only the logs written before (and the previous versions of the INI logs) are there.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    if (entry.path().extension() != ".prev" && entry.path().extension() != ".next") ++files;
  // The three are ACCESS.LOG, HITS.INI and FROM.INI. A shortened name of C's would be a fourth
  // file.
  EXPECT_EQ(files, 3u);
  DrainActivity();
  settings = saved;
}

// Invented URLs cannot grow an INI log without end: at 10 000 keys no new key is added,
// the keys already there go on counting exactly, and each log says so once per start.
TEST(AccessLogLimit, AFullIniLogCountsItsKeysButAddsNoNewOnes) {
  // This test needs the run directory that collects the error log, since it checks the messages as
  // well as the counts.
  olbtest::CurrentRunDir run;
  constexpr int kKeys = 10000;
  std::string count = "[Totals]\r\nConnects=0\r\nFilesSentOK=0\r\nKBytesSent=0\r\n[Commands]\r\n";
  // The three [Totals] entries count towards the limit too, so 9997 URLs fill the log to exactly
  // 10 000 keys.
  for (int i = 0; i < kKeys - 3; ++i) count += "/u" + std::to_string(i) + "=1 d\r\n";
  run.Write("COUNT.LOG", count);
  std::string refer;
  // Each URL is a section with a single entry, so this log also starts at 10 000 keys.
  for (int i = 0; i < kKeys; ++i) refer += "[/u" + std::to_string(i) + "]\r\nDirect=1 d\r\n";
  run.Write("REFER.LOG", refer);
  AccessLogConfig config;
  config.countEnabled = true;
  config.countFiles = true;
  ASSERT_TRUE(config.countPath.assign(run.Path("COUNT.LOG")));
  config.referenceEnabled = true;
  ASSERT_TRUE(config.referencePath.assign(run.Path("REFER.LOG")));
  // Two starts show that the limit holds for a log read back from disk, and that the message may
  // appear again after reopening.
  for (int start = 0; start < 2; ++start) {
    OpenAccessLogsWith(config);
    for (const char* url : {"/new", "/other", "/u5"}) {
      CountRequest(10, kDate, url);
      WriteReferenceEntry(kDate, nullptr, url);
    }
    // The URL is known but the referring page is not. That pair would need a new key, so it is
    // refused as well.
    WriteReferenceEntry(kDate, "http://elsewhere/", "/u7");
    CloseAccessLogs();
  }
  std::string counted = run.Read("COUNT.LOG");
  EXPECT_EQ(counted.find("/new="), std::string::npos);
  // /u5 starts at 1 and is counted once per start, giving 3. FilesSentOK is 3 requests times 2
  // starts = 6: requests for refused URLs still count in the totals.
  EXPECT_NE(counted.find("\r\n/u5=3 " + std::string(kDate) + "\r\n"), std::string::npos);
  EXPECT_NE(counted.find("FilesSentOK=6\r\n"), std::string::npos);
  std::string referred = run.Read("REFER.LOG");
  EXPECT_EQ(referred.find("[/new]"), std::string::npos);
  EXPECT_EQ(referred.find("elsewhere"), std::string::npos);
  EXPECT_NE(referred.find("[/u5]\r\nDirect=3 " + std::string(kDate) + "\r\n"), std::string::npos);
  // Both /new and /other are refused in each start, yet each log reports it once. The count log
  // comes first because CountRequest runs before WriteReferenceEntry.
  const std::string once =
      "Error: Count log full: requests for new URLs are not counted\r\n"
      "Error: Reference log full: new URLs and referring pages are not counted\r\n";
  EXPECT_EQ(run.ErrorLog(), once + once);
}

}  // namespace
}  // namespace olb
