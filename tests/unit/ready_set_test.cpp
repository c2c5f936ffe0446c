// Tests of the readiness set over socket pairs: reports with their tokens while bytes wait,
// removal, shut-down sockets, and the wake that ends every wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/ready_set.h"
#include "platform/sockets.h"

namespace {

struct Pair {
  plat::Socket server;  // the end the set watches
  plat::Socket client;
  Pair() { EXPECT_EQ(plat::SocketPair(&server, &client), 0); }
  void Send(const char* text) const {
    EXPECT_EQ(plat::SendAll(client, text, strlen(text), 1000), 0);
  }
};

constexpr int kCapacity = 8;
constexpr int kShortMs = 20;
constexpr int kLongMs = 5000;

TEST(ReadySetTest, ReportsWithItsTokenWhileBytesWait) {
  plat::ReadySet set;
  ASSERT_EQ(set.Open(), 0);
  Pair a, b;
  int tokenA = 0, tokenB = 0;
  ASSERT_EQ(set.Add(a.server, &tokenA), 0);
  ASSERT_EQ(set.Add(b.server, &tokenB), 0);
  EXPECT_EQ(set.Add(b.server, &tokenB), -1);  // once only
  void* tokens[kCapacity];
  EXPECT_EQ(set.Wait(tokens, kCapacity, kShortMs), 0);  // nothing to read yet

  b.Send("xy");
  ASSERT_EQ(set.Wait(tokens, kCapacity, kLongMs), 1);
  EXPECT_EQ(tokens[0], &tokenB);
  // Reported again while a byte is unread, and no more once all is read.
  char byte;
  ASSERT_EQ(plat::ReceiveNow(b.server, &byte, 1), 1);
  ASSERT_EQ(set.Wait(tokens, kCapacity, kLongMs), 1);
  EXPECT_EQ(tokens[0], &tokenB);
  ASSERT_EQ(plat::ReceiveNow(b.server, &byte, 1), 1);
  EXPECT_EQ(set.Wait(tokens, kCapacity, kShortMs), 0);

  // A removed socket is not reported; a shut-down one is, as readable.
  b.Send("z");
  ASSERT_EQ(set.Remove(b.server), 0);
  EXPECT_EQ(set.Wait(tokens, kCapacity, kShortMs), 0);
  ASSERT_EQ(set.Add(b.server, &tokenB), 0);  // back: still readable
  ASSERT_EQ(set.Wait(tokens, kCapacity, kLongMs), 1);
  ASSERT_EQ(set.Remove(b.server), 0);
  a.server.Shutdown();
  ASSERT_EQ(set.Wait(tokens, kCapacity, kLongMs), 1);
  EXPECT_EQ(tokens[0], &tokenA);
}

TEST(ReadySetTest, WakeEndsEveryWaitUntilCalmed) {
  plat::ReadySet set;
  ASSERT_EQ(set.Open(), 0);
  std::atomic<int> ended{0};
  std::thread waiters[2];
  for (std::thread& t : waiters)
    t = std::thread([&] {
      void* tokens[kCapacity];
      if (set.Wait(tokens, kCapacity, -1) == 0) ended.fetch_add(1);
    });
  set.Wake();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(ended.load(), 2);
  void* tokens[kCapacity];
  EXPECT_EQ(set.Wait(tokens, kCapacity, kLongMs), 0);  // still woken: returns at once
  set.Calm();
  Pair a;
  int token = 0;
  ASSERT_EQ(set.Add(a.server, &token), 0);
  a.Send("x");
  ASSERT_EQ(set.Wait(tokens, kCapacity, kLongMs), 1);
  EXPECT_EQ(tokens[0], &token);
}

TEST(ReadySetTest, UnopenedOrMovedSetRefuses) {
  plat::ReadySet set;
  Pair a;
  int token = 0;
  void* tokens[kCapacity];
  EXPECT_EQ(set.Add(a.server, &token), -1);
  EXPECT_EQ(set.Wait(tokens, kCapacity, 0), -1);
  ASSERT_EQ(set.Open(), 0);
  plat::ReadySet moved = std::move(set);
  EXPECT_FALSE(set.valid());
  EXPECT_TRUE(moved.valid());
  EXPECT_EQ(moved.Add(a.server, &token), 0);
}

}  // namespace
