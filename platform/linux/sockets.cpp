// TCP sockets of both families on POSIX: client sockets whose sends and receives wait in poll()
// within their limits (or, for the wait for a next request, in the receive itself, bounded by the
// socket's own time-outs), sendfile(), and the thread-safe name look-ups.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"

namespace plat {
namespace {

// Whether the listener's wait limit was set, so that accepted sockets may wait in the system.
std::atomic<bool> gAcceptedWaitInSystem{false};
// Whether accepted sockets inherit TCP_NODELAY from the listening socket (Linux copies it):
// then accepting needs no call of its own for it.
std::atomic<bool> gAcceptedNoDelay{false};

// Waits until the socket is ready for `events` or the time-out passes. True when ready.
bool WaitReady(intptr_t fd, short events, int timeoutMs) {
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    struct pollfd p = {int(fd), events, 0};
    int64_t left = deadline - MonotonicMs();
    if (left < 0) left = 0;
    int rc = ::poll(&p, 1, int(left));
    if (rc > 0) return true;  // ready, or an error the next call will report
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// True when the socket's calls wait in the system (an accepted client socket); then a
// call that reports EAGAIN has already waited out the socket's own time-out.
bool WaitsInSystem(intptr_t fd) {
  int flags = ::fcntl(int(fd), F_GETFL, 0);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

void SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The system's socket address of a record; its length, or 0 for a record without an
// address.
socklen_t ToNative(const SocketAddress& address, struct sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (address.family == kAddressFamilyInet) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = address.port;
    in->sin_addr.s_addr = address.address;
    return sizeof *in;
  }
  if (address.family == kAddressFamilyInet6) {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = address.port;
    std::memcpy(in6->sin6_addr.s6_addr, address.address6.data(), kIPv6AddressBytes);
    return sizeof *in6;
  }
  return 0;
}

// The record of a system socket address, a mapped IPv4 address in its IPv4 form.
SocketAddress FromNative(const struct sockaddr_storage& native) {
  SocketAddress address;
  if (native.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(&native);
    address = IPv4SocketAddress(in->sin_addr.s_addr, in->sin_port);
  } else if (native.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(&native);
    address.family = kAddressFamilyInet6;
    address.port = in6->sin6_port;
    std::memcpy(address.address6.data(), in6->sin6_addr.s6_addr, kIPv6AddressBytes);
  }
  return Unmapped(address);
}

// socket, SO_REUSEADDR, IPV6_V6ONLY as asked for an IPv6 socket, bind, listen.
int ListenOn(const struct sockaddr_storage& native, socklen_t length, bool ipv6Only, int backlog,
             Socket* out, ListenStage* failed) {
  int fd = ::socket(native.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failed = ListenStage::kCreate;
    return -1;
  }
  *out = Socket(fd);
  // Without it a restart after traffic fails on connections still in TIME_WAIT; a port
  // that another listener holds is still refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (native.ss_family == AF_INET6) {
    // Set either way: the system's default (net.ipv6.bindv6only) is not ours to follow.
    int only = ipv6Only ? 1 : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
      *failed = ListenStage::kBind;
      return -1;
    }
  }
  if (::bind(fd, reinterpret_cast<const struct sockaddr*>(&native), length) != 0) {
    *failed = ListenStage::kBind;
    return -1;
  }
  if (::listen(fd, backlog) != 0) {
    *failed = ListenStage::kListen;
    return -1;
  }
  SetNonBlocking(fd);
  gAcceptedNoDelay.store(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0);
  return 0;
}

}  // namespace

void Socket::Close() {
  if (native_ != -1) {
    int saved = errno;
    ::shutdown(int(native_), SHUT_RDWR);
    ::close(int(native_));
    native_ = -1;
    errno = saved;
  }
}

void Socket::Shutdown() const {
  if (native_ == -1) return;
  int saved = errno;
  ::shutdown(int(native_), SHUT_RDWR);
  errno = saved;
}

void Socket::FinishSending() const {
  if (native_ == -1) return;
  int saved = errno;
  ::shutdown(int(native_), SHUT_WR);
  errno = saved;
}

int NetStartup() {
  // A write to a connection the peer has closed fails with EPIPE instead of ending us.
  ::signal(SIGPIPE, SIG_IGN);
  return 0;
}

int NetCleanup() { return 0; }

int ListenAt(const SocketAddress& address, uint16_t port, bool ipv6Only, int backlog, Socket* out,
             ListenStage* failed) {
  *failed = ListenStage::kNone;
  SocketAddress at = address;
  at.port = htons(port);
  sockaddr_storage native;
  socklen_t length = ToNative(at, &native);
  return ListenOn(native, length, ipv6Only, backlog, out, failed);
}

uint16_t LocalPort(const Socket& socket) {
  struct sockaddr_storage addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(int(socket.native()), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(FromNative(addr).port);
}

SocketAddress LocalAddressOf(const Socket& socket) {
  struct sockaddr_storage addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(int(socket.native()), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
    return {};
  SocketAddress address = FromNative(addr);
  address.port = 0;  // the address alone: LocalPort tells the port
  return address;
}

int SetAcceptedWaitLimit(const Socket& listener, int timeoutMs) {
  struct timeval limit = {};
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  int fd = int(listener.native());
  bool set = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
             ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
  // Without the limit, accepted sockets stay non-blocking and every wait polls.
  gAcceptedWaitInSystem.store(set);
  return set ? 0 : -1;
}

int AcceptTcp(const Socket& listener, Socket* client, SocketAddress* address) {
  struct sockaddr_storage addr = {};
  socklen_t len = sizeof addr;
  int fd;
  do {
    fd = ::accept4(int(listener.native()), reinterpret_cast<struct sockaddr*>(&addr), &len,
                   gAcceptedWaitInSystem.load() ? SOCK_CLOEXEC : SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (!gAcceptedNoDelay.load()) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  *client = Socket(fd);
  *address = FromNative(addr);
  return 0;
}

bool IsNothingToAccept(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

int SendAll(const Socket& socket, const void* data, size_t length, int timeoutMs,
            bool moreFollows) {
  const char* p = static_cast<const char*>(data);
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (moreFollows ? MSG_MORE : 0);
  while (length > 0) {
    ssize_t n = ::send(int(socket.native()), p, length, flags);
    if (n > 0) {
      p += n;
      length -= size_t(n);
      continue;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReady(socket.native(), POLLOUT, timeoutMs)) return -1;
  }
  return 0;
}

int SendAllGathered(const Socket& socket, const SendPiece* pieces, size_t count, int timeoutMs,
                    uint64_t* sent) {
  uint64_t ignored = 0;
  uint64_t& total = sent != nullptr ? *sent : ignored;
  total = 0;
  if (count > kMaxSendPieces) return -1;
  struct iovec vector[kMaxSendPieces];
  size_t first = 0;  // the first piece not yet sent whole
  for (size_t i = 0; i < count; ++i)
    vector[i] = {const_cast<void*>(pieces[i].data), pieces[i].length};
  for (;;) {
    while (first < count && vector[first].iov_len == 0) ++first;
    if (first == count) return 0;
    struct msghdr message = {};
    message.msg_iov = vector + first;
    message.msg_iovlen = count - first;
    ssize_t n = ::sendmsg(int(socket.native()), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      total += uint64_t(n);
      size_t left = size_t(n);
      // A partial send: skip what went out, and go on from the middle of a piece.
      while (left > 0) {
        size_t step = left < vector[first].iov_len ? left : vector[first].iov_len;
        vector[first].iov_base = static_cast<char*>(vector[first].iov_base) + step;
        vector[first].iov_len -= step;
        left -= step;
        if (vector[first].iov_len == 0) ++first;
      }
      continue;
    }
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (timeoutMs == 0) return kSendWouldWait;
    if (!WaitReady(socket.native(), POLLOUT, timeoutMs)) return -1;
  }
}

int SendFileRange(const Socket& socket, const FileHandle& file, uint64_t offset, uint64_t length,
                  int timeoutMs, uint64_t* sent) {
  uint64_t ignored = 0;
  uint64_t& count = sent != nullptr ? *sent : ignored;
  count = 0;
  off_t pos = off_t(offset);
  while (length > 0) {
    size_t chunk = length > (1u << 30) ? (1u << 30) : size_t(length);
    ssize_t n = ::sendfile(int(socket.native()), int(file.native()), &pos, chunk);
    if (n > 0) {
      length -= uint64_t(n);
      count += uint64_t(n);
      continue;
    }
    if (n == 0) return -1;  // the file became shorter
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // On a socket that waits in the system the send has already waited out its limit.
    if (WaitsInSystem(socket.native())) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (!WaitReady(socket.native(), POLLOUT, timeoutMs)) return -1;
  }
  return 0;
}

long ReceiveSome(const Socket& socket, void* destination, size_t capacity, int timeoutMs) {
  for (;;) {
    ssize_t n = ::recv(int(socket.native()), destination, capacity, MSG_DONTWAIT);
    if (n > 0) return long(n);
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!WaitReady(socket.native(), POLLIN, timeoutMs)) return -1;
  }
}

long ReceiveNow(const Socket& socket, void* destination, size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(int(socket.native()), destination, capacity, MSG_DONTWAIT);
    if (n > 0) return long(n);
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

bool BytesWaiting(const Socket& socket) {
  char byte;
  for (;;) {
    ssize_t n = ::recv(int(socket.native()), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

long PeekNow(const Socket& socket, void* destination, size_t capacity) {
  for (;;) {
    ssize_t n = ::recv(int(socket.native()), destination, capacity, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return long(n);
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

bool WaitSocketReady(const Socket& socket, bool forWrite, int timeoutMs) {
  return WaitReady(socket.native(), forWrite ? POLLOUT : POLLIN, timeoutMs);
}

namespace {

// ReceiveWaiting's wait, with the flags of its receive (MSG_PEEK leaves the bytes).
long ReceiveWaitingWith(const Socket& socket, void* destination, size_t capacity, int timeoutMs,
                        int flags) {
  for (;;) {
    // One call when the socket waits in the system: no try, poll and second try.
    ssize_t n = ::recv(int(socket.native()), destination, capacity, flags);
    if (n > 0) return long(n);
    if (n == 0) return -1;
    // A signal ends the wait early; the next one has the whole limit again.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (WaitsInSystem(socket.native())) return -1;  // its own time-out has passed
    if (!WaitReady(socket.native(), POLLIN, timeoutMs)) return -1;
  }
}

}  // namespace

long ReceiveWaiting(const Socket& socket, void* destination, size_t capacity, int timeoutMs) {
  return ReceiveWaitingWith(socket, destination, capacity, timeoutMs, 0);
}

bool AwaitBytes(const Socket& socket, int timeoutMs) {
  char byte;
  return ReceiveWaitingWith(socket, &byte, 1, timeoutMs, MSG_PEEK) > 0;
}

namespace {

// Connects the socket just made to `addr`; it is kept in `out` once connected.
int ConnectMade(Socket s, const struct sockaddr_storage& addr, socklen_t length, Socket* out) {
  const int fd = int(s.native());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return -1;
  // Non-blocking like every other socket here, so the waits of SendAll and ReceiveSome
  // bound every read and write.
  SetNonBlocking(fd);
  *out = std::move(s);
  return 0;
}

}  // namespace

int ConnectLoopback(uint16_t port, Socket* out) {
  return ConnectFrom(0, htonl(INADDR_LOOPBACK), port, out);
}

int ConnectTcp(uint32_t address, uint16_t port, Socket* out) {
  return ConnectFrom(0, address, port, out);
}

int ConnectFrom(uint32_t from, uint32_t to, uint16_t port, Socket* out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  Socket s(fd);
  if (from != 0) {
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = from;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) return -1;
  }
  struct sockaddr_storage addr;
  socklen_t length = ToNative(IPv4SocketAddress(to, htons(port)), &addr);
  return ConnectMade(std::move(s), addr, length, out);
}

int ConnectTcp(const SocketAddress& address, uint16_t port, Socket* out) {
  if (address.family == kAddressFamilyInet) return ConnectTcp(address.address, port, out);
  struct sockaddr_storage addr;
  SocketAddress to = address;
  to.port = htons(port);
  socklen_t length = ToNative(to, &addr);
  if (length == 0) return -1;
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  return ConnectMade(Socket(fd), addr, length, out);
}

bool ListenerHasPending(const Socket& listener) {
  struct pollfd entry = {};
  entry.fd = int(listener.native());
  entry.events = POLLIN;
  int rc;
  do {
    rc = ::poll(&entry, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 1 && (entry.revents & POLLIN) != 0;
}

int SocketPair(Socket* a, Socket* b) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  SetNonBlocking(fds[0]);
  *a = Socket(fds[0]);
  *b = Socket(fds[1]);
  return 0;
}

uint32_t LookupOwnHostAddress() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return 0;
  name[sizeof name - 1] = '\0';
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return 0;
  uint32_t address = reinterpret_cast<struct sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return address;
}

uint32_t FirstInterfaceAddress() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (struct ifaddrs* it = list; it != nullptr && found == 0; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    uint32_t address = reinterpret_cast<struct sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    if (!IsLoopbackAddress(address)) found = address;
  }
  ::freeifaddrs(list);
  return found;
}

bool IsLoopbackAddress(uint32_t address) {
  return (ntohl(address) >> 24) == 127;
}

uint32_t RouteLocalAddress(uint32_t remote, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  Socket s(fd);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = remote;
  uint32_t result = 0;
  // Connecting a datagram socket only chooses the route; nothing is sent.
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
    struct sockaddr_in local = {};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &len) == 0)
      result = local.sin_addr.s_addr;
  }
  return result;
}

int ReverseLookup(uint32_t address, char* out, size_t size) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<struct sockaddr*>(&addr), sizeof addr, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0)
    return -1;
  size_t len = std::strlen(host);
  if (size == 0) return -1;
  if (len >= size) len = size - 1;
  std::memcpy(out, host, len);
  out[len] = '\0';
  return 0;
}

int ReverseLookup(const SocketAddress& address, char* out, size_t size) {
  if (address.family == kAddressFamilyInet) return ReverseLookup(address.address, out, size);
  struct sockaddr_storage addr;
  socklen_t length = ToNative(address, &addr);
  char host[NI_MAXHOST];
  if (length == 0 || size == 0 ||
      ::getnameinfo(reinterpret_cast<struct sockaddr*>(&addr), length, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0)
    return -1;
  size_t len = std::strlen(host);
  if (len >= size) len = size - 1;
  std::memcpy(out, host, len);
  out[len] = '\0';
  return 0;
}

void FormatIPv4(uint32_t address, char* out) {
  struct in_addr a;
  a.s_addr = address;
  if (::inet_ntop(AF_INET, &a, out, 16) == nullptr) out[0] = '\0';
}

}  // namespace plat
