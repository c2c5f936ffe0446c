// The activity list's batches: lines queued by any thread, one delayed wake per batch, and
// a list that ends up as if every line had been inserted on its own.
#include "console/activity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/messages.h"

namespace olb {
namespace {

constexpr int kBoundMs = 5000;

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::ResetMessageQueue();
    TakeActivityLines();
    ClearActivityLines();
  }
  void TearDown() override {
    SetActivityBatchDelay(kActivityBatchDelayMs);
    plat::ResetMessageQueue();
    TakeActivityLines();
    ClearActivityLines();
  }
};

std::string Line(int n) { return "line " + std::to_string(n); }

// The list as one-by-one insertion leaves it after lines 0 .. total-1: newest first, at
// most 76.
std::vector<std::string> Expected(int total) {
  std::vector<std::string> lines;
  for (int n = total - 1; n >= 0 && lines.size() < size_t(kActivityListLimit) + 1; --n)
    lines.push_back(Line(n));
  return lines;
}

std::vector<std::string> Listed() {
  std::vector<std::string> lines;
  for (int i = 0; i < ActivityLineCount(); ++i) lines.push_back(ActivityLine(i));
  return lines;
}

TEST_F(ActivityTest, BatchesOfAnySizeLeaveTheListOfSingleInsertions) {
  int total = 0;
  for (int batch : {1, 74, 1, 1, 76, 77, 300, 2}) {
    for (int i = 0; i < batch; ++i) AddActivityLine(Line(total++).c_str());
    TakeActivityLines();
    ASSERT_EQ(Listed(), Expected(total)) << "after " << total << " lines";
  }
  TakeActivityLines();  // an empty batch changes nothing
  EXPECT_EQ(Listed(), Expected(total));
}

TEST_F(ActivityTest, OneDelayedMessagePerBatch) {
  SetActivityBatchDelay(200);
  int64_t start = plat::MonotonicMs();
  for (int i = 0; i < 50; ++i) AddActivityLine(Line(i).c_str());
  plat::Message message;
  // Not before the delay: the main thread is not woken for each line.
  if (plat::MonotonicMs() - start < 150) {
    EXPECT_FALSE(plat::TakeMessage(&message));
  }
  int delivered = 0;
  while (plat::MonotonicMs() - start < kBoundMs && delivered == 0) {
    plat::WaitMessageOrKick(50);
    while (plat::TakeMessage(&message)) {
      ASSERT_EQ(message.message, plat::kMsgActivityLine);
      ++delivered;
      TakeActivityLines();
    }
  }
  EXPECT_GE(plat::MonotonicMs() - start, 200);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(Listed(), Expected(50));
  // The next line begins a new batch with a message of its own.
  AddActivityLine(Line(50).c_str());
  bool again = false;
  while (plat::MonotonicMs() - start < kBoundMs && !again) {
    plat::WaitMessageOrKick(50);
    again = plat::TakeMessage(&message) && message.message == plat::kMsgActivityLine;
  }
  EXPECT_TRUE(again);
}

TEST_F(ActivityTest, LinesFromManyThreadsAllArriveOnceInEachThreadsOrder) {
  // Printed lines go to standard output, which is a file for the length of the test.
  std::string path = ::testing::TempDir() + "activity_stdout.txt";
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  std::fflush(stdout);
  int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(file, 1), 1);
  SetActivityPrinting(true);
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i)
        AddActivityLine(("t" + std::to_string(t) + " " + std::to_string(i)).c_str());
    });
  // The main thread takes batches meanwhile, as its message loop does.
  for (int round = 0; round < 100; ++round) {
    TakeActivityLines();
    (void)plat::ConsoleFlush();
  }
  for (std::thread& thread : threads) thread.join();
  TakeActivityLines();
  (void)plat::ConsoleFlush();
  SetActivityPrinting(false);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(file);

  std::ifstream in(path);
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line[0], 't') << line;
    int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(std::stoi(line.substr(3)), next[size_t(t)]) << line;
    next[size_t(t)] = std::stoi(line.substr(3)) + 1;
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
  EXPECT_EQ(DroppedActivityLines(), 0u);
}

}  // namespace
}  // namespace olb
