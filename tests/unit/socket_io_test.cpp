// Tests of the client primitives over a connected socket pair: line cutting from the
// receive buffer, writes, and header-plus-file sends with their error-log records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/socket_layer.h"
#include "log/error_log.h"
#include "platform/sockets.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPeerWaitMs = 5000;

// A fresh run directory made current for the test, so that ERROR.TXT lands there.
class RunDir {
 public:
  RunDir() {
    std::random_device seed;
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() /
           ("olbrek_socket_io_" + std::to_string(seed()) + "_" + std::to_string(seed()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    olb::OpenErrorLog();
  }
  ~RunDir() {
    fs::current_path(old_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const fs::path& path() const { return dir_; }
  std::string ErrorLog() const {
    std::ifstream in(dir_ / "ERROR.TXT", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  fs::path old_;
  fs::path dir_;
};

// A connection on the non-blocking end of a socket pair; the test plays the client on the
// other end.
class SocketIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::NetStartup(), 0);
    plat::Socket server;
    ASSERT_EQ(plat::SocketPair(&server, &peer_), 0);
    buffer_.assign(olb::kReceiveBufferSize, '\0');
    connection_.socket = std::move(server);
    connection_.buffer = buffer_.data();
    connection_.bufferSize = olb::kReceiveBufferSize;
  }

  void Send(const std::string& bytes) {
    ASSERT_EQ(plat::SendAll(peer_, bytes.data(), bytes.size(), kPeerWaitMs), 0);
  }
  // Receives exactly `count` bytes on the peer's end (bounded by the wait per receive).
  std::string Receive(size_t count) {
    std::string out(count, '\0');
    size_t got = 0;
    while (got < count) {
      long n = plat::ReceiveSome(peer_, out.data() + got, count - got, kPeerWaitMs);
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(got);
    return out;
  }
  int ReadLine(std::string* line) {
    char text[olb::kLineSize];
    int result = olb::ReadSocketLine(connection_, filled_, position_, text);
    if (result == 0) *line = text;
    return result;
  }

  RunDir run_;
  plat::Socket peer_;
  std::vector<char> buffer_;
  olb::Connection connection_;
  int32_t filled_ = 0;
  int32_t position_ = 0;
};

TEST_F(SocketIoTest, LineEndingsAndCarriageReturns) {
  struct Case {
    const char* sent;
    const char* line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n", "GET / HTTP/1.0"},
      {"GET / HTTP/1.0\n", "GET / HTTP/1.0"},
      {"a\rb\r\n", "ab"},  // a CR inside the line is dropped
      {"\r\r\n", ""},      // CRs alone make an empty line
      {"\n", ""},
      {"tab\there \n", "tab\there "},
  };
  for (const Case& c : cases) {
    Send(c.sent);
    std::string line;
    ASSERT_EQ(ReadLine(&line), 0) << c.sent;
    EXPECT_EQ(line, c.line);
  }
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(SocketIoTest, LineOf299IsWholeAnd300Overflows) {
  Send(std::string(299, 'x') + "\r\n");
  std::string line;
  ASSERT_EQ(ReadLine(&line), 0);
  EXPECT_EQ(line, std::string(299, 'x'));
  EXPECT_EQ(run_.ErrorLog(), "");

  Send(std::string(300, 'y') + "\r\nnext\r\n");
  EXPECT_EQ(ReadLine(&line), -1);
  EXPECT_EQ(run_.ErrorLog(), "Error: TCP buffer overflow\r\n");
  // The rest of the overlong line stays unread: its line end comes next.
  ASSERT_EQ(ReadLine(&line), 0);
  EXPECT_EQ(line, "");
  ASSERT_EQ(ReadLine(&line), 0);
  EXPECT_EQ(line, "next");
}

TEST_F(SocketIoTest, LinesOfOneReceiveComeFromTheBuffer) {
  Send("first\r\nsecond\nthird\r\n");
  std::string line;
  ASSERT_EQ(ReadLine(&line), 0);
  EXPECT_EQ(line, "first");
  // With the peer gone, any further receive would fail: the next two lines must come
  // from what the first receive buffered.
  peer_.Close();
  ASSERT_EQ(ReadLine(&line), 0);
  EXPECT_EQ(line, "second");
  ASSERT_EQ(ReadLine(&line), 0);
  EXPECT_EQ(line, "third");
  EXPECT_EQ(ReadLine(&line), -1);
  EXPECT_EQ(filled_, -1);
  // A further call after the failure receives again rather than reusing stale bytes.
  EXPECT_EQ(ReadLine(&line), -1);
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(SocketIoTest, LineLongerThanTheBufferRefillsIt) {
  connection_.bufferSize = 4;  // every refill takes at most four bytes
  Send("abcdefghij\r\nk\n");
  std::string line;
  ASSERT_EQ(ReadLine(&line), 0);
  EXPECT_EQ(line, "abcdefghij");
  ASSERT_EQ(ReadLine(&line), 0);
  EXPECT_EQ(line, "k");
  EXPECT_EQ(buffer_[4], '\0');  // nothing was received past the buffer size
}

TEST_F(SocketIoTest, PeerClosedBeforeAnyLine) {
  peer_.Close();
  std::string line;
  EXPECT_EQ(ReadLine(&line), -1);
  char byte = 0;
  EXPECT_EQ(olb::ReadSocket(connection_, &byte, 1), -1);
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(SocketIoTest, ReadSocketReturnsWhatArrived) {
  Send("hello");
  char data[16] = {};
  long n = olb::ReadSocket(connection_, data, sizeof data);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(data, 5), "hello");
}

TEST_F(SocketIoTest, WriteSocket) {
  EXPECT_EQ(olb::WriteSocket(connection_, "ignored", 0), 0);
  EXPECT_EQ(olb::WriteSocket(connection_, "ignored", -3), 0);
  ASSERT_EQ(olb::WriteSocket(connection_, "HTTP/1.0 200 OK\r\n", 17), 0);
  EXPECT_EQ(Receive(17), "HTTP/1.0 200 OK\r\n");
}

TEST_F(SocketIoTest, WriteToAResetPeerFailsWithoutASignal) {
  peer_.Close();
  const std::string big(1 << 20, 'z');
  EXPECT_EQ(olb::WriteSocket(connection_, big.data(), long(big.size())), -1);
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(SocketIoTest, HeaderAndFile) {
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n";
  const std::string body = "hello world";
  const fs::path file = run_.path() / "page.html";
  std::ofstream(file, std::ios::binary) << body;

  ASSERT_EQ(olb::SendHeaderAndFile(connection_, header.data(), long(header.size()), file.c_str()),
            0);
  EXPECT_EQ(Receive(header.size() + body.size()), header + body);

  // A header length of 0 sends the file alone (the HTTP/0.9 answer).
  ASSERT_EQ(olb::SendHeaderAndFile(connection_, "", 0, file.c_str()), 0);
  EXPECT_EQ(Receive(body.size()), body);
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(SocketIoTest, EmptyOrMissingFileSendsTheHeaderThenFails) {
  const std::string header = "HTTP/1.0 200 OK\r\n\r\n";
  const fs::path empty = run_.path() / "empty.txt";
  std::ofstream(empty, std::ios::binary).flush();
  const fs::path missing = run_.path() / "missing.txt";

  EXPECT_EQ(olb::SendHeaderAndFile(connection_, header.data(), long(header.size()), empty.c_str()),
            -1);
  EXPECT_EQ(Receive(header.size()), header);
  EXPECT_EQ(run_.ErrorLog(), "Error: File I/O error\r\n");

  EXPECT_EQ(
      olb::SendHeaderAndFile(connection_, header.data(), long(header.size()), missing.c_str()), -1);
  EXPECT_EQ(Receive(header.size()), header);
  EXPECT_EQ(
      olb::SendHeaderAndFile(connection_, header.data(), long(header.size()), run_.path().c_str()),
      -1);  // a directory is not a file
  EXPECT_EQ(Receive(header.size()), header);
  EXPECT_EQ(run_.ErrorLog(),
            "Error: File I/O error\r\nError: File I/O error\r\nError: File I/O error\r\n");
}

}  // namespace
