// The INI reader and writer: the profile-call matching rules, in-place updates, escaped
// names, whole-file rewrites and the shared per-path copy.
#include "log/ini_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tests/support/test_dir.h"

namespace olb {
namespace {

namespace fs = std::filesystem;

std::string Get(const IniDocument& doc, std::string_view section, std::string_view key,
                size_t size = 256) {
  std::vector<char> out(size);
  IniGetString(doc, section, key, "<default>", out.data(), out.size());
  return out.data();
}

IniDocument Parse(std::string_view text) {
  IniDocument doc;
  ParseIniText(text, &doc);
  return doc;
}

TEST(IniReadTest, ProfileMatchingRules) {
  IniDocument doc = Parse(
      "orphan=before any section\r\n"
      "[Totals]\r\n"
      "  Connects = 5 \t\r\n"
      "connects=9\r\n"
      "[Other]\n"
      "; comment=1\n"
      "quoted=\"in quotes\"\n"
      "single='x'\n"
      "halfquoted=\"open\n"
      "  Spaced Key  =  spaced value  \n"
      "noequals\n"
      "empty=\n"
      "a=b=c\n"
      "[  Blank Name  ]\n"
      "k=v\n"
      "last=no line end");
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"TOTALS", "connects", "5"},  // case, trimming, first key wins
      {"Totals", "Connects", "5"},
      {"Other", "; comment", "<default>"},
      {"Other", "comment", "<default>"},
      {"other", "QUOTED", "in quotes"},
      {"Other", "single", "x"},
      {"Other", "halfquoted", "\"open"},
      {"Other", "spaced key", "spaced value"},
      {"Other", "noequals", "<default>"},
      {"Other", "empty", ""},
      {"Other", "a", "b=c"},
      {"Blank Name", "k", "v"},
      {"blank name", "last", "no line end"},
      {"", "orphan", "<default>"},
      {"Missing", "k", "<default>"},
      {"Totals", "Missing", "<default>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Get(doc, c.section, c.key), c.value) << c.section << "/" << c.key;
  // The value is cut to the buffer as the profile call cuts it.
  EXPECT_EQ(Get(doc, "Other", "spaced key", 4), "spa");
}

TEST(IniWriteTest, ReplacesInPlaceAppendsToSectionAndAddsSections) {
  IniDocument doc = Parse(
      "; counters\r\n"
      "[Totals]\r\n"
      "CONNECTS = 1\r\n"
      "Other=x\r\n"
      "\r\n"
      "[Commands]\r\n"
      "/a.html=1 date\r\n");
  ASSERT_EQ(IniSetString(doc, "totals", "connects", "2"), 0);
  ASSERT_EQ(IniSetString(doc, "Totals", "FilesSentOK", "7"), 0);
  ASSERT_EQ(IniSetString(doc, "Commands", "/b.html", "1 later"), 0);
  ASSERT_EQ(IniSetString(doc, "New", "key", "value"), 0);
  ASSERT_EQ(IniSetString(doc, "new", "KEY", "changed"), 0);
  EXPECT_EQ(SerializeIni(doc),
            "; counters\r\n"
            "[Totals]\r\n"
            "CONNECTS=2\r\n"
            "Other=x\r\n"
            "FilesSentOK=7\r\n"
            "\r\n"
            "[Commands]\r\n"
            "/a.html=1 date\r\n"
            "/b.html=1 later\r\n"
            "[New]\r\n"
            "key=changed\r\n");
  // The updated document reads back what was written, and parsing it again gives the same.
  IniDocument again = Parse(SerializeIni(doc));
  EXPECT_EQ(Get(again, "TOTALS", "filessentok"), "7");
  EXPECT_EQ(Get(again, "Totals", "Connects"), "2");
  EXPECT_EQ(SerializeIni(again), SerializeIni(doc));
  // A value cannot carry a line break into the layout.
  EXPECT_EQ(IniSetString(doc, "Totals", "Connects", "3\r\n[Evil]"), -1);
  EXPECT_EQ(Get(doc, "Totals", "Connects"), "2");
  // An empty document gets its first section.
  IniDocument empty;
  ASSERT_EQ(IniSetString(empty, "Totals", "Connects", "1"), 0);
  EXPECT_EQ(SerializeIni(empty), "[Totals]\r\nConnects=1\r\n");
}

TEST(IniEscapeTest, NamesWithLayoutCharactersRoundTripWithoutDuplicates) {
  EXPECT_EQ(EscapeIniName("/cgi?a=1"), "/cgi?a%3D1");
  EXPECT_EQ(EscapeIniName("50%"), "50%25");
  EXPECT_EQ(EscapeIniName(";x;y"), "%3Bx;y");
  EXPECT_EQ(EscapeIniName("[a]"), "%5Ba%5D");
  EXPECT_EQ(EscapeIniName(" a b\t"), "%20a b%09");
  EXPECT_EQ(EscapeIniName("a\r\nb"), "a%0D%0Ab");
  EXPECT_EQ(UnescapeIniName("100%"), "100%");
  EXPECT_EQ(UnescapeIniName("%zz%4"), "%zz%4");
  EXPECT_EQ(UnescapeIniName("%3d%3D"), "==");

  const char* names[] = {
      "/cgi?a=1", "/x?y==z", "[Totals]", "]", ";comment",         "50%",     "%3D", "%", " lead",
      "trail ",   "a\r\nb",  "/a b",     "=", "http://h/p?q=[1]", "Connects"};
  for (const char* name : names) {
    IniDocument doc = Parse("[Totals]\r\nConnects=1\r\n");
    // The name as a key and as a section, counted twice: one line each, never a second one.
    for (int round = 1; round <= 2; ++round) {
      std::string value = std::to_string(round);
      ASSERT_EQ(IniSetString(doc, "Commands", name, value), 0) << name;
      ASSERT_EQ(IniSetString(doc, name, "Direct", value), 0) << name;
      doc = Parse(SerializeIni(doc));
    }
    EXPECT_EQ(Get(doc, "Commands", name), "2") << name;
    EXPECT_EQ(Get(doc, name, "Direct"), "2") << name;
    std::string text = SerializeIni(doc);
    EXPECT_EQ(doc.sections.size(), 4u) << text;           // before any, Totals, Commands, its own
    EXPECT_EQ(doc.sections[2].lines.size(), 1u) << text;  // Commands holds one key
    EXPECT_EQ(doc.sections[3].lines.size(), 1u) << text;  // the name's own section
    // Other names are untouched.
    EXPECT_EQ(Get(doc, "Totals", "Connects"), "1") << name;
  }
  // Names that differ only in letter case are the same key, escaped or not.
  IniDocument doc;
  ASSERT_EQ(IniSetString(doc, "Commands", "/CGI?A=1", "1"), 0);
  ASSERT_EQ(IniSetString(doc, "Commands", "/cgi?a=1", "2"), 0);
  EXPECT_EQ(SerializeIni(doc), "[Commands]\r\n/CGI?A%3D1=2\r\n");
}

// A fresh directory under the system's temporary directory, removed afterwards.
class IniFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const char* name) const { return dir_.Path(name); }
  static std::string ReadAll(const std::string& path) { return olbtest::ReadFileText(path); }
  static void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  olbtest::TestDir dir_;
};

TEST_F(IniFileTest, ProfileCallsRoundTripThroughTheFile) {
  std::string path = PathOf("COUNT.LOG");
  char out[64];
  EXPECT_EQ(ReadProfileString(path.c_str(), "Totals", "Connects", "0", out, sizeof out), 1u);
  EXPECT_STREQ(out, "0");
  ASSERT_EQ(WriteIniString(path.c_str(), "Totals", "Connects", "1"), 0);
  ASSERT_EQ(WriteIniString(path.c_str(), "Commands", "/cgi?a=1", "1 d"), 0);
  ASSERT_EQ(WriteIniString(path.c_str(), "TOTALS", "connects", "2"), 0);
  EXPECT_EQ(ReadAll(path), "[Totals]\r\nConnects=2\r\n[Commands]\r\n/cgi?a%3D1=1 d\r\n");
  ReadProfileString(path.c_str(), "commands", "/CGI?A=1", "0", out, sizeof out);
  EXPECT_STREQ(out, "1 d");
  // Besides the file only its previous version and the spare of the next rewrite are left:
  // every rewrite was written beside the file and swapped in.
  std::vector<std::string> entries = Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"COUNT.LOG", "COUNT.LOG.next", "COUNT.LOG.prev"}));
  EXPECT_EQ(ReadAll(path + ".prev"), "[Totals]\r\nConnects=1\r\n[Commands]\r\n/cgi?a%3D1=1 d\r\n");
}

TEST_F(IniFileTest, UnwritableFileIsSkippedAndLeavesNothingBehind) {
  std::string path = PathOf("missing/COUNT.LOG");
  EXPECT_EQ(WriteIniString(path.c_str(), "Totals", "Connects", "1"), -1);
  IniFile file(path);
  file.Refresh();
  ASSERT_EQ(file.SetString("Totals", "Connects", "5"), 0);
  EXPECT_EQ(file.Save(), -1);
  // After a failed write the copy holds what the disk holds: nothing.
  file.Refresh();
  char out[8];
  file.GetString("Totals", "Connects", "0", out, sizeof out);
  EXPECT_STREQ(out, "0");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(IniFileTest, KeptCopyFollowsChangesMadeByOthers) {
  std::string path = PathOf("REF.LOG");
  IniFile file(path);
  file.Refresh();
  ASSERT_EQ(file.SetString("/a.html", "Direct", "1 d"), 0);
  ASSERT_EQ(file.Save(), 0);
  // Someone else rewrites the file (another size): the copy is read again.
  WriteAll(path, "[/a.html]\r\nDirect=41 someone else\r\n");
  file.Refresh();
  char out[32];
  file.GetString("/a.html", "Direct", "0", out, sizeof out);
  EXPECT_STREQ(out, "41 someone else");
  // The file is deleted: counting starts again from nothing.
  fs::remove(path);
  file.Refresh();
  file.GetString("/a.html", "Direct", "0", out, sizeof out);
  EXPECT_STREQ(out, "0");
}

// Several threads counting the same key through the shared file of one path.
void IncrementConcurrently(const std::string& path, int threadCount, int increments) {
  auto increment = [&path, increments] {
    // Each thread acquires the path for itself: all share one copy and one lock.
    std::shared_ptr<SharedIniFile> shared = AcquireSharedIniFile(path);
    for (int i = 0; i < increments; ++i) {
      UpdateSharedIniFile(*shared, [](IniFile& file) {
        char out[33];
        file.GetString("Commands", "/cgi?a=1", "0", out, sizeof out);
        EXPECT_EQ(file.SetString("Commands", "/cgi?a=1", std::to_string(AtoL(out) + 1)), 0);
      });
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) threads.emplace_back(increment);
  for (std::thread& thread : threads) thread.join();
}

TEST_F(IniFileTest, ConcurrentIncrementsOfOneKeyAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 150;
  std::string path = PathOf("COUNT.LOG");
  IncrementConcurrently(path, kThreads, kIncrements);
  EXPECT_EQ(ReadAll(path),
            "[Commands]\r\n/cgi?a%3D1=" + std::to_string(kThreads * kIncrements) + "\r\n");
  std::vector<std::string> entries = Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"COUNT.LOG", "COUNT.LOG.next", "COUNT.LOG.prev"}));
  EXPECT_EQ(AcquireSharedIniFile(path).get(), AcquireSharedIniFile(path).get());
  // Counting goes on from the file when it is acquired again later.
  IncrementConcurrently(path, 1, 1);
  EXPECT_EQ(ReadAll(path),
            "[Commands]\r\n/cgi?a%3D1=" + std::to_string(kThreads * kIncrements + 1) + "\r\n");
}

TEST_F(IniFileTest, UpdatesOfCallersThatDoNotWaitAreAllWritten) {
  constexpr int kWaiting = 3;
  constexpr int kIncrements = 150;
  std::string path = PathOf("COUNT.LOG");
  std::shared_ptr<SharedIniFile> shared = AcquireSharedIniFile(path);
  auto add = [](IniFile& file, const char* section, const char* key) {
    char out[33];
    file.GetString(section, key, "0", out, sizeof out);
    EXPECT_EQ(file.SetString(section, key, std::to_string(AtoL(out) + 1)), 0);
  };
  std::vector<std::thread> threads;
  // As the main thread does for connections: never waiting for another's write.
  threads.emplace_back([&] {
    for (int i = 0; i < kWaiting * kIncrements; ++i)
      UpdateSharedIniFileNoWait(*shared, [&](IniFile& file) { add(file, "Totals", "Connects"); });
  });
  for (int t = 0; t < kWaiting; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i)
        UpdateSharedIniFile(*shared, [&](IniFile& file) { add(file, "Commands", "/a"); });
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Every update is on disk once the callers are gone: none stayed in memory only.
  std::string n = std::to_string(kWaiting * kIncrements);
  std::string text = ReadAll(path);
  EXPECT_NE(text.find("Connects=" + n + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/a=" + n + "\r\n"), std::string::npos) << text;
  std::lock_guard<std::mutex> hold(shared->lock);
  EXPECT_EQ(shared->settledUpdates, shared->appliedUpdates);
  EXPECT_FALSE(shared->writing);
}

TEST_F(IniFileTest, AnUpdateLeftToARunningWriteIsWrittenWhenItEnds) {
  std::string path = PathOf("COUNT.LOG");
  std::shared_ptr<SharedIniFile> shared = AcquireSharedIniFile(path);
  auto set = [](const char* value) {
    return [value](IniFile& file) { EXPECT_EQ(file.SetString("Totals", "Connects", value), 0); };
  };
  UpdateSharedIniFile(*shared, set("1"));
  {
    std::lock_guard<std::mutex> hold(shared->lock);
    shared->writing = true;  // another caller's write is under way
  }
  UpdateSharedIniFileNoWait(*shared, set("2"));
  EXPECT_EQ(ReadAll(path), "[Totals]\r\nConnects=1\r\n");  // returned without writing
  {
    // That write ends with no waiting caller left: its writer writes the update next.
    std::unique_lock<std::mutex> hold(shared->lock);
    shared->writing = false;
    SettleSharedIniFile(*shared, hold, shared->settledUpdates);
    EXPECT_EQ(shared->settledUpdates, shared->appliedUpdates);
  }
  EXPECT_EQ(ReadAll(path), "[Totals]\r\nConnects=2\r\n");
}

// The writer whose own update is written, at the moment an update of a caller that did not
// wait is still only in memory, decides whether to write once more. It leaves the update
// only to a write under way or to a caller still waiting for one; each row is the state it
// finds (counts relative to the updates written so far) and whether the update must be on
// disk when it returns. The rows are settled one at a time, without threads.
TEST_F(IniFileTest, AWriterLeavesAnUnwrittenUpdateOnlyToSomeoneWhoWillWriteIt) {
  struct Case {
    const char* what;
    int waiterAhead;  // highestWaited minus settledUpdates
    bool written;     // the unwaited update is on disk when the writer returns
  } cases[] = {
      {"no caller ever waited", -1, true},
      {"an earlier waiter already served", 0, true},
      {"a waiter still waits for a later write", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = PathOf("COUNT.LOG");
    fs::remove(path);
    std::shared_ptr<SharedIniFile> shared = AcquireSharedIniFile(path);
    UpdateSharedIniFile(
        *shared, [](IniFile& file) { EXPECT_EQ(file.SetString("Totals", "Connects", "1"), 0); });
    {
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->writing = true;  // another caller's write is under way
    }
    UpdateSharedIniFileNoWait(
        *shared, [](IniFile& file) { EXPECT_EQ(file.SetString("Totals", "Connects", "2"), 0); });
    {
      std::unique_lock<std::mutex> hold(shared->lock);
      shared->writing = false;  // that write ended; its writer's own update is settled
      shared->highestWaited = uint64_t(int64_t(shared->settledUpdates) + c.waiterAhead);
      SettleSharedIniFile(*shared, hold, shared->settledUpdates);
      EXPECT_EQ(shared->settledUpdates == shared->appliedUpdates, c.written);
    }
    EXPECT_EQ(ReadAll(path),
              c.written ? "[Totals]\r\nConnects=2\r\n" : "[Totals]\r\nConnects=1\r\n");
  }
}

TEST_F(IniFileTest, ConcurrentUpdatesOfAnUnwritableFileEndAndLeaveNothing) {
  std::string path = PathOf("missing/COUNT.LOG");
  std::shared_ptr<SharedIniFile> shared = AcquireSharedIniFile(path);
  IncrementConcurrently(path, 4, 50);
  EXPECT_TRUE(Entries().empty());
  std::lock_guard<std::mutex> hold(shared->lock);
  EXPECT_EQ(shared->appliedUpdates, 200u);
  EXPECT_EQ(shared->settledUpdates, 200u);
  EXPECT_FALSE(shared->writing);
}

}  // namespace
}  // namespace olb
