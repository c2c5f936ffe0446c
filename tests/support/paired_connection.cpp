// Socket-pair connections for tests of the client primitives and the request reader.
#include "tests/support/paired_connection.h"

#include <utility>

namespace olbtest {

// Moves one end of a socket pair into connection_ and keeps the other as peer_ for Send and
// Receive. The connection's buffer points into buffer_'s storage, so buffer_ must keep its size
// afterwards.
PairedConnection::PairedConnection(int bufferSize) {
  plat::Socket server;
  ok_ = plat::NetStartup() == 0 && plat::SocketPair(&server, &peer_) == 0;
  buffer_.assign(size_t(bufferSize), '\0');
  connection_.socket = std::move(server);
  connection_.buffer = buffer_.data();
  connection_.bufferSize = bufferSize;
}

bool PairedConnection::Send(const std::string& bytes) {
  return plat::SendAll(peer_, bytes.data(), bytes.size(), kPeerWaitMs) == 0;
}

std::string PairedConnection::Receive(size_t count) {
  std::string out(count, '\0');
  size_t got = 0;
  while (got < count) {
    long n = plat::ReceiveSome(peer_, out.data() + got, count - got, kPeerWaitMs);
    if (n <= 0) break;
    got += size_t(n);
  }
  // Drops the unread tail: with count 10 and 4 bytes received, 4 remain.
  out.resize(got);
  return out;
}

}  // namespace olbtest
