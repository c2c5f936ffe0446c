// Tests of the client primitives over a connected socket pair: receives into the
// connection's buffer, writes, and header-plus-file sends with their error-log records.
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
  olbtest::CurrentRunDir run_;
  olbtest::PairedConnection pair_;
  olb::Connection& connection_ = pair_.connection();
};

// The request reader's refill: one receive into the buffer from its start, never past its
// size, within the header block's deadline.
TEST_F(SocketIoTest, RefillRequestBufferTakesOneReceive) {
  connection_.bufferSize = 4;
  connection_.position = 3;
  connection_.filled = 3;
  Send("abcdefghij");
  ASSERT_EQ(olb::RefillRequestBuffer(connection_), 4);
  EXPECT_EQ(connection_.filled, 4);
  EXPECT_EQ(connection_.position, 0);
  EXPECT_EQ(std::string(pair_.buffer().data(), 5), std::string("abcd\0", 5));
  // A deadline that has passed fails at once, bytes waiting or not.
  connection_.headerDeadlineMs = 1;
  EXPECT_EQ(olb::RefillRequestBuffer(connection_), -1);
  EXPECT_EQ(connection_.filled, 0);
  connection_.headerDeadlineMs = 0;
  ASSERT_EQ(olb::RefillRequestBuffer(connection_), 4);
  EXPECT_EQ(std::string(pair_.buffer().data(), 4), "efgh");
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(SocketIoTest, PeerClosedBeforeAnyBytes) {
  pair_.ClosePeer();
  EXPECT_EQ(olb::RefillRequestBuffer(connection_), -1);
  EXPECT_EQ(connection_.filled, 0);
  EXPECT_EQ(connection_.position, 0);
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
