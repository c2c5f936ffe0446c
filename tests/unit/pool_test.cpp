// The pool's time-to-live arithmetic and the event waits it is built on.
#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "platform/threads.h"
#include "server/pool.h"

namespace {

TEST(TimeToLive, SevenIdleWithReserveTwoShrinkInSteps) {
  // Seven processes that all stay idle, a reserve of 2 and a divisor of 2: the checks end
  // 3, then 1, then 1, then none.
  int32_t processes = 7;
  const int32_t expected[] = {3, 1, 1, 0, 0};
  for (int32_t want : expected) {
    int32_t n = olb::ProcessesToExpire(processes, 2, 2);
    EXPECT_EQ(n, want) << "with " << processes << " idle";
    processes -= n;
  }
  EXPECT_EQ(processes, 2);
}

TEST(TimeToLive, Cases) {
  struct Case {
    int32_t lowWater, reserve, divisor, expected;
  } cases[] = {
      {0, 0, 2, 0},    // the first check after a start never ends a process
      {3, 3, 2, 0},    // no surplus
      {1, 2, 2, 0},    // negative surplus
      {10, 0, 1, 10},  // divisor 1 ends the whole surplus
      {10, 0, 3, 4},   // rounded up
      {5, 1, 0, 4},    // a divisor below 1 counts as 1
      {5, 1, -3, 4},
  };
  for (const Case& c : cases)
    EXPECT_EQ(olb::ProcessesToExpire(c.lowWater, c.reserve, c.divisor), c.expected)
        << c.lowWater << " " << c.reserve << " " << c.divisor;
}

TEST(Events, PollTakesTheLowestRaisedIndex) {
  plat::Event e[4];
  plat::Event* set[] = {&e[0], &e[1], &e[2], &e[3]};
  EXPECT_EQ(plat::PollEvents(set, 4), plat::kPollNone);
  EXPECT_EQ(plat::PollEvents(set, 0), plat::kPollFailed);
  e[3].Raise();
  e[1].Raise();
  EXPECT_EQ(plat::PollEvents(set, 4), 1);
  EXPECT_EQ(plat::PollEvents(set, 4), 3);
  EXPECT_EQ(plat::PollEvents(set, 4), plat::kPollNone);
}

TEST(Events, WaitAllTakesAllOrNone) {
  plat::Event e[3];
  plat::Event* set[] = {&e[0], &e[1], &e[2]};
  e[0].Raise();
  e[2].Raise();
  EXPECT_FALSE(plat::WaitAllEvents(set, 3, 50));
  EXPECT_TRUE(e[0].IsRaised());  // a wait that timed out took nothing
  std::thread late([&] { e[1].Raise(); });
  EXPECT_TRUE(plat::WaitAllEvents(set, 3, 5000));
  late.join();
  for (auto& ev : e) EXPECT_FALSE(ev.IsRaised());
}

TEST(Events, ARaiseBeforeTheWaitIsNotLost) {
  plat::Event e;
  e.Raise();
  e.Wait();  // returns at once
  EXPECT_FALSE(e.TryTake());
}

}  // namespace

namespace {

// Waits (bounded) until the pool reports `idle` idle processes.
bool WaitForIdle(int32_t idle) {
  for (int i = 0; i < 500; ++i) {
    if (olb::PoolIdleCount() == idle) return true;
    plat::SleepMs(10);
  }
  return false;
}

TEST(PoolTable, ExpiryTakesTheLowestIdleIndexAndKeepsTheOrder) {
  olb::PoolSnapshot snapshot;
  snapshot.initialProcesses = 4;
  snapshot.maxProcesses = 4;
  snapshot.freeProcesses = 0;
  snapshot.timeToLiveChecking = 4;
  olb::StartProcessPool(snapshot, nullptr);
  ASSERT_TRUE(olb::PoolRunning());
  ASSERT_EQ(olb::PoolProcessCount(), 4);
  ASSERT_TRUE(WaitForIdle(4));
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(olb::PoolProcessNumberAt(i), 1000 + i);

  olb::CheckTimeToLive();  // the first check only sets the low-water mark
  EXPECT_EQ(olb::PoolProcessCount(), 4);
  olb::CheckTimeToLive();  // surplus 4, divisor 4: one process ends, the lowest index
  ASSERT_EQ(olb::PoolProcessCount(), 3);
  EXPECT_EQ(olb::PoolProcessNumberAt(0), 1001);
  EXPECT_EQ(olb::PoolProcessNumberAt(1), 1002);
  EXPECT_EQ(olb::PoolProcessNumberAt(2), 1003);

  // A new process takes the next number, not the one just freed.
  olb::AddProcess();
  EXPECT_EQ(olb::PoolProcessNumberAt(3), 1004);
  ASSERT_TRUE(WaitForIdle(4));
  olb::StopAllProcesses();
  EXPECT_FALSE(olb::PoolRunning());
  EXPECT_EQ(olb::PoolProcessCount(), 0);
}

}  // namespace
