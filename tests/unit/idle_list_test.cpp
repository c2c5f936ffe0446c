// The idle marks of served connections: a stop ends the connections that wait for their
// next request at once and lets busy ones finish, the pool ends the one idle longest, and
// a connection that got its bytes is never ended under its request.
#include "server/idle_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "net/socket_layer.h"
#include "platform/clock.h"
#include "tests/support/paired_connection.h"

namespace olb {
namespace {

constexpr auto kBound = std::chrono::seconds(5);

// A served connection on a socket pair, waiting for its next request on its own thread.
struct Served {
  Served() {
    EXPECT_TRUE(pair.ok());
    served.generation = CurrentServingGeneration();
    JoinServedConnections(served);
  }
  ~Served() {
    pair.ClosePeer();  // a wait that the test did not end ends now
    if (waiting.valid()) waiting.wait();
    LeaveServedConnections(served);
  }
  // As after one answered request: the connection is no longer new.
  void AnsweredOnce() {
    EnterReadingState(served);
    EXPECT_TRUE(LeaveReadingState(served));
  }
  void StartWaiting() {
    waiting = std::async(std::launch::async, [this] { return AwaitNextRequest(served); });
  }
  // The wait's result, or 99 when it has not ended within the bound.
  int Result() {
    if (waiting.wait_for(kBound) != std::future_status::ready) return 99;
    return waiting.get();
  }
  bool StillWaiting() {
    return waiting.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  }

  olbtest::PairedConnection pair;
  ServedConnection served{pair.connection()};
  std::future<int> waiting;
};

// Waits until the connection has marked itself idle (its thread runs on its own time).
void SleepUntilIdle() { plat::SleepMs(100); }

TEST(IdleList, AStopEndsWaitingConnectionsAndLetsBusyOnesFinish) {
  Served idle;
  Served busy;
  idle.StartWaiting();
  SleepUntilIdle();
  EndIdleConnections();
  EXPECT_EQ(idle.Result(), -1);
  EXPECT_EQ(idle.pair.connection().filled, 0);
  // The busy one was not shut down: its response still goes out, and it ends after it.
  EXPECT_TRUE(StopAsked(busy.served));
  EXPECT_EQ(WriteSocket(busy.pair.connection(), "done", 4), 0);
  EXPECT_EQ(busy.pair.Receive(4), "done");
  // A connection that comes back to wait after the stop does not wait at all.
  busy.StartWaiting();
  EXPECT_EQ(busy.Result(), -1);
}

TEST(IdleList, AConnectionHandedOverBeforeAStopEndsAtItsFirstWait) {
  // Stamped at the handover; its process starts on it only after the stop, with the
  // request already there. It is ended, not served across the stop.
  Served late;
  ASSERT_TRUE(late.pair.Send("GET / HTTP/1.0\r\n\r\n"));
  EndIdleConnections();
  late.StartWaiting();
  EXPECT_EQ(late.Result(), -1);
  EXPECT_EQ(late.pair.connection().filled, 0);
}

TEST(IdleList, ThePoolEndsTheLongestIdleOnly) {
  Served older;
  Served newer;
  older.AnsweredOnce();
  newer.AnsweredOnce();
  EXPECT_FALSE(EvictForWaitingClient());  // nobody waits yet
  older.StartWaiting();
  SleepUntilIdle();
  newer.StartWaiting();
  SleepUntilIdle();
  EXPECT_TRUE(EvictForWaitingClient());
  EXPECT_EQ(older.Result(), -1);
  EXPECT_TRUE(newer.StillWaiting());
  ASSERT_TRUE(newer.pair.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(newer.Result(), 0);
  EXPECT_EQ(newer.pair.connection().filled, 18);
  // Neither waits any more: there is nothing to end.
  EXPECT_FALSE(EvictForWaitingClient());
}

// Marked idle by its process, which has not yet looked at its socket again (it runs late).
TEST(IdleList, ThePoolNeverEndsAConnectionWhoseRequestHasArrived) {
  Served arrived;
  Served quiet;
  arrived.AnsweredOnce();
  quiet.AnsweredOnce();
  ASSERT_TRUE(EnterIdleState(arrived.served));
  plat::SleepMs(5);
  ASSERT_TRUE(EnterIdleState(quiet.served));
  ASSERT_TRUE(arrived.pair.Send("GET / HTTP/1.0\r\n\r\n"));
  // The longest idle has its request: the next one goes.
  EXPECT_TRUE(EvictForWaitingClient());
  EXPECT_TRUE(LeaveIdleState(arrived.served));
  EXPECT_FALSE(LeaveIdleState(quiet.served));
  // With only the one whose request has arrived, nobody goes.
  ASSERT_TRUE(EnterIdleState(arrived.served));
  EXPECT_FALSE(EvictForWaitingClient());
  EXPECT_TRUE(LeaveIdleState(arrived.served));
}

// A connection handed over that has not sent its first request yet may be about to: it is
// left alone for a moment, then ended as a silent client.
TEST(IdleList, ANewConnectionGetsAMomentForItsFirstRequest) {
  Served fresh;
  ASSERT_TRUE(EnterIdleState(fresh.served));
  EXPECT_FALSE(EvictForWaitingClient());
  EXPECT_TRUE(LeaveIdleState(fresh.served));
  plat::SleepMs(1100);
  ASSERT_TRUE(EnterIdleState(fresh.served));
  EXPECT_TRUE(EvictForWaitingClient());
  EXPECT_FALSE(LeaveIdleState(fresh.served));
}

// Idle connections go first; then the one whose request has been arriving longest, which
// learns it when it is done reading and answers nothing.
TEST(IdleList, SlowRequestsGoAfterIdleConnectionsLongestFirst) {
  Served slower;
  Served slow;
  Served idle;
  idle.AnsweredOnce();
  EnterReadingState(slower.served);
  plat::SleepMs(5);
  EnterReadingState(slow.served);
  ASSERT_TRUE(EnterIdleState(idle.served));
  EXPECT_TRUE(EvictForWaitingClient());
  EXPECT_FALSE(LeaveIdleState(idle.served));
  EXPECT_TRUE(EvictForWaitingClient());
  // Its receive ends at once: the socket is shut down.
  char byte;
  EXPECT_EQ(ReadSocket(slower.pair.connection(), &byte, 1), -1);
  EXPECT_FALSE(LeaveReadingState(slower.served));
  EXPECT_TRUE(LeaveReadingState(slow.served));
  EXPECT_FALSE(EvictForWaitingClient());
}

TEST(IdleList, BufferedBytesOfAPipelinedRequestNeedNoWait) {
  Served served;
  Connection& connection = served.pair.connection();
  connection.filled = 10;
  connection.position = 4;
  EXPECT_EQ(AwaitNextRequest(served.served), 0);
  EXPECT_EQ(connection.position, 4);
  // A stop then finds nothing to end here, and the request is answered.
  EndIdleConnections();
  EXPECT_EQ(WriteSocket(connection, "ok", 2), 0);
  EXPECT_EQ(served.pair.Receive(2), "ok");
}

}  // namespace
}  // namespace olb
