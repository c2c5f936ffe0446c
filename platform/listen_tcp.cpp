// Which listening socket an address setting asks for, the same on every system: the
// systems differ only in ListenAt, below it. Whether this machine listens on ::1 follows.
#include "platform/sockets.h"

namespace plat {

int ListenTcp(uint16_t port, int backlog, Socket* out, ListenStage* failed,
              const SocketAddress& address) {
  *failed = ListenStage::kNone;
  if (address.family == kAddressFamilyNone) {
    // Every address: one IPv6 socket that IPv4 clients reach too, where there is IPv6.
    SocketAddress every;
    every.family = kAddressFamilyInet6;
    if (ListenAt(every, port, false, backlog, out, failed) == 0) return 0;
    if (*failed != ListenStage::kCreate) return -1;
    return ListenAt(IPv4SocketAddress(kAnyAddress), port, false, backlog, out, failed);
  }
  return ListenAt(address, port, !IsUnspecified(address), backlog, out, failed);
}

int ListenTcp(uint16_t port, int backlog, Socket* out, ListenStage* failed, uint32_t address) {
  return ListenTcp(port, backlog, out, failed, IPv4SocketAddress(address));
}

bool HasIPv6Loopback() {
  SocketAddress loopback;
  (void)ParseAddress("::1", &loopback);
  Socket probe;
  ListenStage failed = ListenStage::kNone;
  return ListenTcp(0, 1, &probe, &failed, loopback) == 0;
}

}  // namespace plat
