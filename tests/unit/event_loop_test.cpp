// The event loop's table of open connections: a stop ends the connections that wait at
// once and lets the ones served finish their request, the pool ends the one idle longest
// (never one whose request has arrived, nor a new one in its first moment), then the one
// whose request has been arriving longest, and the idle limit closes a connection that
// waits too long. The test plays the processes: it takes what the loop hands over.
#include "server/event_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/sockets.h"

namespace olb {
namespace {

constexpr int kBoundMs = 5000;

std::mutex readyLock;
std::condition_variable readyCame;
std::deque<OpenConnection*> readyConnections;

void TakeReady(OpenConnection* open) {
  std::lock_guard<std::mutex> lock(readyLock);
  readyConnections.push_back(open);
  readyCame.notify_all();
}

// The next connection the loop handed over, or null after the bound.
OpenConnection* NextReady() {
  std::unique_lock<std::mutex> lock(readyLock);
  if (!readyCame.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                          [] { return !readyConnections.empty(); }))
    return nullptr;
  OpenConnection* open = readyConnections.front();
  readyConnections.pop_front();
  return open;
}

// A client whose connection the loop holds; the test's end is `peer`.
struct Held {
  Held() {
    plat::Socket server;
    EXPECT_EQ(plat::SocketPair(&server, &peer), 0);
    plat::SocketAddress address = {};
    EXPECT_TRUE(HoldConnection(std::move(server), address));
  }
  // Sends a request and takes the connection as a process would; null when the loop did
  // not hand it over.
  OpenConnection* Request(const std::string& bytes = "GET / HTTP/1.0\r\n\r\n") {
    EXPECT_EQ(plat::SendAll(peer, bytes.data(), bytes.size(), kBoundMs), 0);
    return NextReady();
  }
  // As after one answered request: waiting again, no longer new.
  void AnsweredOnce() {
    OpenConnection* open = Request();
    ASSERT_NE(open, nullptr);
    EnterReading(*open);
    ASSERT_TRUE(LeaveReading(*open));
    ReturnToLoop(*open);
  }
  // True once the server closed (or shut down) its end.
  bool Closed() {
    char byte = 0;
    int64_t start = plat::MonotonicMs();
    long got = plat::ReceiveSome(peer, &byte, 1, kBoundMs);
    return got < 0 && plat::MonotonicMs() - start < kBoundMs;
  }
  plat::Socket peer;
};

class EventLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(StartEventLoop(TakeReady), 0); }
  void SetUp() override { base_ = OpenConnectionCount(); }
  // Open connections beyond those of the tests before.
  int32_t Open() const { return OpenConnectionCount() - base_; }
  // True once `count` are open (the loop closes what it holds on its own time).
  bool OpenBecomes(int32_t count) const {
    for (int i = 0; i < 250; ++i) {
      if (Open() == count) return true;
      plat::SleepMs(20);
    }
    return false;
  }
  int32_t base_ = 0;
};

TEST_F(EventLoopTest, AStopEndsWaitingConnectionsAndLetsServedOnesFinish) {
  Held idle;
  Held served;
  idle.AnsweredOnce();
  OpenConnection* open = served.Request();
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(StopAsked(*open));
  EndIdleConnections();
  EXPECT_TRUE(idle.Closed());
  // The served one was not shut down: its answer still goes out, and it ends after it.
  EXPECT_TRUE(StopAsked(*open));
  EXPECT_EQ(plat::SendAll(open->connection.socket, "done", 4, kBoundMs), 0);
  char answer[4] = {};
  EXPECT_EQ(plat::ReceiveSome(served.peer, answer, sizeof answer, kBoundMs), 4);
  ReturnToLoop(*open);  // closes it: the stop came meanwhile
  EXPECT_TRUE(served.Closed());
  EXPECT_TRUE(OpenBecomes(0));
}

TEST_F(EventLoopTest, ThePoolEndsTheLongestIdleFirstAndOnlyIt) {
  Held oldest;
  Held newer;
  oldest.AnsweredOnce();
  plat::SleepMs(5);
  newer.AnsweredOnce();
  ASSERT_EQ(Open(), 2);
  EXPECT_TRUE(EvictForWaitingClient());
  EXPECT_TRUE(oldest.Closed());
  // The newer one is still served.
  OpenConnection* open = newer.Request();
  ASSERT_NE(open, nullptr);
  // Taken by its process: its request has arrived, and nothing can go now.
  EXPECT_FALSE(EvictForWaitingClient());
  CloseConnection(*open);
  EXPECT_TRUE(OpenBecomes(0));
}

TEST_F(EventLoopTest, ANewConnectionGetsAMomentForItsFirstRequest) {
  Held fresh;
  EXPECT_FALSE(EvictForWaitingClient());
  OpenConnection* open = fresh.Request();
  ASSERT_NE(open, nullptr);
  CloseConnection(*open);
  EXPECT_TRUE(OpenBecomes(0));
}

TEST_F(EventLoopTest, SlowRequestsGoAfterIdleConnectionsLongestFirst) {
  Held idle;
  Held slowest;
  Held slow;
  idle.AnsweredOnce();
  OpenConnection* first = slowest.Request("GET / HTTP/1.0\r\n");
  ASSERT_NE(first, nullptr);
  EnterReading(*first);
  plat::SleepMs(5);
  OpenConnection* second = slow.Request("GET / HTTP/1.0\r\n");
  ASSERT_NE(second, nullptr);
  EnterReading(*second);
  EXPECT_TRUE(EvictForWaitingClient());
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(EvictForWaitingClient());
  EXPECT_TRUE(slowest.Closed());
  // Its request is not answered: the process is told so, and closes it.
  EXPECT_FALSE(LeaveReading(*first));
  CloseConnection(*first);
  EXPECT_TRUE(EvictForWaitingClient());
  EXPECT_FALSE(LeaveReading(*second));
  CloseConnection(*second);
  EXPECT_FALSE(EvictForWaitingClient());
  EXPECT_TRUE(OpenBecomes(0));
}

TEST_F(EventLoopTest, TheIdleLimitClosesAConnectionThatWaitsTooLong) {
  SetIdleTime(200);
  Held waiting;
  EXPECT_TRUE(waiting.Closed());
  SetIdleTime(kIdleTimeMs);
  EXPECT_TRUE(OpenBecomes(0));
}

TEST_F(EventLoopTest, APeerThatClosesWhileWaitingIsClosed) {
  Held gone;
  gone.AnsweredOnce();
  ASSERT_EQ(Open(), 1);
  gone.peer.Close();
  EXPECT_TRUE(OpenBecomes(0));
}

}  // namespace
}  // namespace olb
