// One client connection: its socket, receive buffer and addresses, and the limits of its
// request under way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sockets.h"
#include "platform/tls.h"

namespace olb {

constexpr int kReceiveBufferSize = 16384;
// A request's header block must arrive whole within this time from its first byte, so a
// client that trickles bytes holds a process no longer. Tests shorten it.
constexpr int kHeaderBlockTimeMs = 30000;
// A request's body must arrive whole within this time from the end of its header block,
// and kBodyTimePerBlockMs more for each kBodyTimeBlockBytes it announces (begun blocks
// count whole): a client that trickles its body holds a process no longer, and 64 MiB is
// given a little over 17 minutes. Tests shorten the base; the time per block shrinks with
// it in the same ratio.
constexpr int kBodyTimeMs = 30000;
constexpr int kBodyTimePerBlockMs = 1000;
constexpr uint32_t kBodyTimeBlockBytes = 64u * 1024u;

struct Connection {
  // The process serving the connection (its CGI files are named after it).
  int32_t processNumber = 0;
  char* buffer = nullptr;  // the process's receive buffer, kReceiveBufferSize bytes
  int32_t bufferSize = 0;
  plat::Socket socket;
  // On the HTTPS port: the context the connection was accepted under (kept as long as its
  // session, whatever a reload makes of the configuration) and the TLS session every
  // receive and send goes through; both null on the plain port.
  std::shared_ptr<const plat::TlsServerContext> tlsContext;
  std::unique_ptr<plat::TlsSession> tls;
  bool tlsReady = false;  // the handshake is complete
  plat::SocketAddress clientAddress = {};
  int32_t clientAddressLength = 0;
  // The address of this machine that the client connected to, which the location classes
  // compare the client with; without an address when it could not be told. Asked of the
  // socket only when a location class first needs it (reachedAddressPending).
  plat::SocketAddress reachedAddress = {};
  bool reachedAddressPending = false;
  int32_t keepAlive = 0;
  // Bytes of the receive buffer that belong to this connection and are not read yet:
  // they are kept from one request to the next, so pipelined requests are not lost.
  int32_t filled = 0;
  int32_t position = 0;
  // While the header block is read: the monotonic time by which it must be complete;
  // 0 otherwise.
  int64_t headerDeadlineMs = 0;
  // While the body is read: the monotonic time by which it must be complete; 0 otherwise.
  int64_t bodyDeadlineMs = 0;
};

}  // namespace olb
