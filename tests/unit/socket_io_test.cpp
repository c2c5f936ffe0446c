// Tests of the client primitives over a connected socket pair: line cutting from the
// receive buffer, writes, and header-plus-file sends with their error-log records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "net/socket_layer.h"
#include "platform/files.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/paired_connection.h"

namespace {

namespace fs = std::filesystem;

// A connection on the non-blocking end of a socket pair; the test plays the client on the
// other end.
class SocketIoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pair_.ok()); }

  void Send(const std::string& bytes) { ASSERT_TRUE(pair_.Send(bytes)); }
  std::string Receive(size_t count) { return pair_.Receive(count); }
  int ReadLine(std::string* line) {
    char text[olb::kLineSize];
    int result = olb::ReadSocketLine(connection_, filled_, position_, text);
    if (result == 0) *line = text;
    return result;
  }

  olbtest::CurrentRunDir run_;
  olbtest::PairedConnection pair_;
  olb::Connection& connection_ = pair_.connection();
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
  EXPECT_EQ(ReadLine(&line), olb::kLineTooLong);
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
  pair_.ClosePeer();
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
  EXPECT_EQ(pair_.buffer()[4], '\0');  // nothing was received past the buffer size
}

TEST_F(SocketIoTest, PeerClosedBeforeAnyLine) {
  pair_.ClosePeer();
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
  pair_.ClosePeer();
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

// The bytes sent are those of the descriptor that was opened and measured: a file renamed
// over the path meanwhile changes nothing, and a file cut short shows in the count sent.
TEST_F(SocketIoTest, OpenFileIsSentFromItsDescriptor) {
  const fs::path file = run_.path() / "page.html";
  std::ofstream(file, std::ios::binary) << "hello world";
  plat::FileHandle handle;
  plat::FileInfo info;
  ASSERT_EQ(plat::OpenRegularFile(file.c_str(), &handle, &info), 0);
  ASSERT_EQ(info.size, 11u);
  std::ofstream(run_.path() / "new.html", std::ios::binary) << "a longer replacement page";
  fs::rename(run_.path() / "new.html", file);
  uint64_t sent = 0;
  ASSERT_EQ(olb::SendHeaderAndOpenFile(connection_, "H\r\n", 3, handle, info.size, &sent), 0);
  EXPECT_EQ(sent, 11u);
  EXPECT_EQ(Receive(14), "H\r\nhello world");

  ASSERT_EQ(plat::OpenRegularFile(file.c_str(), &handle, &info), 0);
  fs::resize_file(file, 4);
  EXPECT_EQ(olb::SendHeaderAndOpenFile(connection_, "", 0, handle, info.size, &sent), -1);
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(Receive(4), "a lo");
  EXPECT_EQ(run_.ErrorLog(), "");
}

}  // namespace
