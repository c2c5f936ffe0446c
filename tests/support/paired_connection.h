// A server-side Connection on one end of a connected socket pair, with its own receive
// buffer; the test plays the client on the other end (the peer).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "net/connection.h"
#include "platform/sockets.h"

namespace olbtest {

class PairedConnection {
 public:
  // How long the peer waits for one send or receive.
  static constexpr int kPeerWaitMs = 5000;

  explicit PairedConnection(int bufferSize = olb::kReceiveBufferSize);
  PairedConnection(const PairedConnection&) = delete;
  PairedConnection& operator=(const PairedConnection&) = delete;

  // False when the socket pair could not be made.
  bool ok() const { return ok_; }
  olb::Connection& connection() { return connection_; }
  const std::vector<char>& buffer() const { return buffer_; }

  // Sends all the bytes from the peer; false on failure.
  bool Send(const std::string& bytes);
  // Receives exactly `count` bytes on the peer, or fewer when a receive fails or waits
  // longer than kPeerWaitMs.
  std::string Receive(size_t count);
  // Closes the peer, so that a read wanting more fails instead of waiting.
  void ClosePeer() { peer_.Close(); }

 private:
  bool ok_ = false;
  plat::Socket peer_;
  std::vector<char> buffer_;
  olb::Connection connection_;
};

}  // namespace olbtest
