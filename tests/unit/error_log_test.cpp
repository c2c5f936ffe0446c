// ERROR.TXT records byte for byte, whole under concurrency, and lost silently when the
// file cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "log/error_log.h"
#include "platform/messages.h"
#include "platform/syserror.h"
#include "tests/support/current_run_dir.h"

namespace {

class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the server does: a critical error posts the shutdown.
    olb::SetCriticalErrorShutdown([] { plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0); });
  }
  void TearDown() override {
    plat::ResetMessageQueue();  // the shutdowns the critical errors posted
  }
  std::string Log() const { return dir_.ErrorLog(); }

  olbtest::CurrentRunDir dir_;
};

TEST_F(ErrorLogTest, RecordLayouts) {
  olb::LogError("Unknown Message");
  EXPECT_EQ(Log(), "Error: Unknown Message\r\n");
  // 7 for the prefix, 15 for the message, 2 for the line end.
  EXPECT_EQ(Log().size(), 24u);
  // The critical record reads the last system error, so it is set before each call to make the
  // output predictable. It is printed in hex: 10048 becomes 0x2740.
  plat::SetLastSystemError(0);
  olb::LogCriticalError("Process Snafu");
  plat::SetLastSystemError(10048);
  // The message's own newline stays in the record, before the usual line end. Closing the log then
  // adds the "-" line.
  olb::LogCriticalError("Failure to start winsock\n");
  olb::CloseErrorLog();
  EXPECT_EQ(Log(),
            "Error: Unknown Message\r\n"
            "Critical Error: Process Snafu\r\nLast Error = 0x0\r\n"
            "Critical Error: Failure to start winsock\n\r\nLast Error = 0x2740\r\n"
            "-\r\n");
  EXPECT_TRUE(olb::HadCriticalError());
  // Each critical error posted the shutdown.
  plat::Message m;
  int destroys = 0;
  // Drains the queue until it is empty. The plain LogError above must not post a shutdown, so two
  // critical errors give exactly two.
  while (plat::TakeMessage(&m))
    if (m.message == plat::kMsgDestroy) ++destroys;
  EXPECT_EQ(destroys, 2);
}

TEST_F(ErrorLogTest, ConcurrentRecordsAreNeverInterleaved) {
  constexpr int kRecords = 300;
  // Both messages have the same length, so each record takes 7 + 200 + 2 = 209 bytes and the file
  // can be cut at fixed steps.
  const std::string a(200, 'a');
  const std::string b(200, 'b');
  std::thread ta([&] {
    for (int i = 0; i < kRecords; ++i) olb::LogError(a.c_str());
  });
  std::thread tb([&] {
    for (int i = 0; i < kRecords; ++i) olb::LogError(b.c_str());
  });
  ta.join();
  tb.join();
  std::string log = Log();
  const std::string ra = "Error: " + a + "\r\n";
  const std::string rb = "Error: " + b + "\r\n";
  // Must hold before the loop, which relies on the file being a whole number of records.
  ASSERT_EQ(log.size(), size_t(kRecords) * (ra.size() + rb.size()));
  int countA = 0;
  for (size_t at = 0; at < log.size(); at += ra.size()) {
    std::string record = log.substr(at, ra.size());
    ASSERT_TRUE(record == ra || record == rb) << "at " << at;
    countA += record == ra;
  }
  // The size check already fixed the total at 600 records, so 300 of one kind leaves 300 of the
  // other.
  EXPECT_EQ(countA, kRecords);
}

TEST_F(ErrorLogTest, AnUnwritableLogLosesTheRecordSilently) {
  // A directory under the log's name makes opening it for writing fail, even for a user whom file
  // permissions would not stop.
  std::filesystem::create_directory(dir_.path() / "ERROR.TXT");
  olb::LogError("Unknown Message");
  olb::CloseErrorLog();
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "ERROR.TXT"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "ERROR.TXT"));
}

// One request writes at most kMaxRequestErrorLines lines and one line saying the rest
// were dropped; the next request, another thread and critical errors are not limited by it.
TEST_F(ErrorLogTest, EachRequestWritesABoundedNumberOfLines) {
  std::string expected;
  for (int i = 0; i < olb::kMaxRequestErrorLines; ++i) expected += "Error: line\r\n";
  expected += "Error: Further errors of this request are not logged\r\n";
  {
    olb::RequestErrorScope scope;
    // Three times the limit, yet the notice about dropped lines is expected once.
    for (int i = 0; i < 3 * olb::kMaxRequestErrorLines; ++i) olb::LogError("line");
    std::thread other([] { olb::LogError("other thread"); });
    // Joining here fixes the order of the two records that follow the notice.
    other.join();
    plat::SetLastSystemError(0);
    // Written although this request has already used up its lines.
    olb::LogCriticalError("still written");
  }
  EXPECT_EQ(Log(), expected + "Error: other thread\r\n"
                              "Critical Error: still written\r\nLast Error = 0x0\r\n");
  dir_.ClearErrorLog();
  {
    // A new scope starts with a fresh count, even on the same thread.
    olb::RequestErrorScope next;
    olb::LogError("next request");
  }
  // With no scope alive there is no limit, so twice the maximum must appear in full and without a
  // notice.
  for (int i = 0; i < 2 * olb::kMaxRequestErrorLines; ++i) olb::LogError("outside");
  std::string outside;
  for (int i = 0; i < 2 * olb::kMaxRequestErrorLines; ++i) outside += "Error: outside\r\n";
  EXPECT_EQ(Log(), "Error: next request\r\n" + outside);
}

}  // namespace
