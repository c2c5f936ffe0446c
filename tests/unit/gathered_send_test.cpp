// The gathered send: pieces arrive in order and whole, also when the socket takes them a
// part at a time and a piece ends in the middle of a partial send.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"

namespace plat {
namespace {

constexpr int kTimeoutMs = 10000;

// Reads from the blocking end until `count` bytes came or the peer closed.
std::string ReadAll(const Socket& from, size_t count) {
  std::string got;
  char chunk[65536];
  while (got.size() < count) {
    long n = ReceiveSome(from, chunk, sizeof chunk, kTimeoutMs);
    if (n <= 0) break;
    got.append(chunk, size_t(n));
  }
  return got;
}

TEST(GatheredSend, PiecesArriveInOrderWhateverTheSocketTakesAtOnce) {
  const std::string header = "HTTP/1.0 200 OK\r\n\r\n";
  // Far more than a socket pair buffers: the sends are partial and wait for the reader.
  const std::string body(3 * 1024 * 1024 + 7, 'b');
  const std::string tail = "end";
  struct Case {
    const char* what;
    std::vector<SendPiece> pieces;
    std::string expected;
  } cases[] = {
      {"header and a small body",
       {{header.data(), header.size()}, {"0123456789", 10}},
       header + "0123456789"},
      {"an empty piece between",
       {{header.data(), header.size()}, {"", 0}, {tail.data(), 3}},
       header + tail},
      {"a body larger than the buffers",
       {{header.data(), header.size()}, {body.data(), body.size()}, {tail.data(), tail.size()}},
       header + body + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Socket sender, receiver;
    ASSERT_EQ(SocketPair(&sender, &receiver), 0);
    std::string got;
    std::thread reader([&] { got = ReadAll(receiver, c.expected.size()); });
    uint64_t sent = 0;
    EXPECT_EQ(SendAllGathered(sender, c.pieces.data(), c.pieces.size(), kTimeoutMs, &sent), 0);
    reader.join();
    EXPECT_EQ(sent, c.expected.size());
    EXPECT_TRUE(got == c.expected) << got.size() << " bytes of " << c.expected.size();
  }
}

TEST(GatheredSend, TooManyPiecesOrAClosedPeerFail) {
  Socket sender, receiver;
  ASSERT_EQ(SocketPair(&sender, &receiver), 0);
  SendPiece many[kMaxSendPieces + 1];
  for (SendPiece& piece : many) piece = {"x", 1};
  EXPECT_EQ(SendAllGathered(sender, many, kMaxSendPieces + 1, kTimeoutMs), -1);
  receiver.Close();
  uint64_t sent = 0;
  EXPECT_EQ(SendAllGathered(sender, many, kMaxSendPieces, kTimeoutMs, &sent), -1);
  EXPECT_EQ(sent, 0u);
}

}  // namespace
}  // namespace plat
