// TCP sockets of both families on Windows (WinSock 2): non-blocking client sockets whose sends and
// receives wait in WSAPoll within their limits, gathered sends with WSASend, files sent from a read
// buffer, and the thread-safe name look-ups.
// clang-format off
#include "platform/win32/windows_api.h"
#include <ws2tcpip.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace plat {
namespace {

// The part of a file read and sent at a time.
constexpr size_t kFileChunk = 64 * 1024;
// The largest single send or receive.
constexpr size_t kMaxTransfer = 1u << 30;
constexpr size_t kMaxInterfaces = 64;
// How often a wait looks whether another thread shut its socket down.
constexpr int64_t kShutdownCheckMs = 200;

SOCKET Native(const Socket& socket) { return SOCKET(socket.native()); }

bool WouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

// True when this program shut the socket down: a wait on it is over. (A shutdown from
// another thread does not wake a wait in WSAPoll here as it does on other systems, so the
// waits look for it between slices.)
bool ShutDownHere(SOCKET s) {
  char byte;
  int saved = ::WSAGetLastError();
  bool down = ::recv(s, &byte, 1, MSG_PEEK) == SOCKET_ERROR && ::WSAGetLastError() == WSAESHUTDOWN;
  ::WSASetLastError(saved);
  return down;
}

// Waits until the socket is ready for `events` or the time-out passes. True when ready (or
// failed, or shut down by another thread: the next call reports it).
bool WaitReady(SOCKET s, short events, int timeoutMs) {
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    WSAPOLLFD entry = {};
    entry.fd = s;
    entry.events = events;
    int64_t left = deadline - MonotonicMs();
    if (left < 0) left = 0;
    int slice = int(left < kShutdownCheckMs ? left : kShutdownCheckMs);
    int rc = ::WSAPoll(&entry, 1, slice);
    if (rc > 0) return true;
    if (rc == 0) {
      if (ShutDownHere(s)) return true;
      if (MonotonicMs() < deadline) continue;
      ::WSASetLastError(WSAETIMEDOUT);
      return false;
    }
    if (::WSAGetLastError() != WSAEINTR) return false;
  }
}

void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

// Child processes (scripts) must not hold the server's sockets open.
void KeepFromChildren(SOCKET s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

SOCKET NewSocket(int type, int protocol, int family = AF_INET) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) s = ::socket(family, type, protocol);
  if (s != INVALID_SOCKET) KeepFromChildren(s);
  return s;
}

// The system's socket address of a record; its length, or 0 for a record without an
// address.
int ToNative(const SocketAddress& address, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (address.family == kAddressFamilyInet) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = address.port;
    in->sin_addr.s_addr = address.address;
    return int(sizeof *in);
  }
  if (address.family == kAddressFamilyInet6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = address.port;
    std::memcpy(in6->sin6_addr.s6_addr, address.address6.data(), kIPv6AddressBytes);
    return int(sizeof *in6);
  }
  return 0;
}

// The record of a system socket address, a mapped IPv4 address in its IPv4 form.
SocketAddress FromNative(const sockaddr_storage& native) {
  SocketAddress address;
  if (native.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&native);
    address = IPv4SocketAddress(in->sin_addr.s_addr, in->sin_port);
  } else if (native.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&native);
    address.family = kAddressFamilyInet6;
    address.port = in6->sin6_port;
    std::memcpy(address.address6.data(), in6->sin6_addr.s6_addr, kIPv6AddressBytes);
  }
  return Unmapped(address);
}

// One send of what the socket takes now: the count (at least 1), 0 when it would wait, or
// -1 on an error.
long SendNow(SOCKET s, const char* data, size_t length) {
  int step = int(length < kMaxTransfer ? length : kMaxTransfer);
  for (;;) {
    int n = ::send(s, data, step, 0);
    if (n > 0) return n;
    if (n == 0) return -1;
    if (WouldBlock()) return 0;
    if (::WSAGetLastError() != WSAEINTR) return -1;
  }
}

// Sends all bytes, waiting at most `timeoutMs` each time the socket is full; `sent` counts
// what went out. 0, or -1.
int SendCounted(SOCKET s, const char* data, size_t length, int timeoutMs, uint64_t* sent) {
  while (length > 0) {
    long n = SendNow(s, data, length);
    if (n < 0) return -1;
    if (n == 0) {
      if (!WaitReady(s, POLLWRNORM, timeoutMs)) return -1;
      continue;
    }
    data += n;
    length -= size_t(n);
    *sent += uint64_t(n);
  }
  return 0;
}

long ReceiveWith(SOCKET s, void* destination, size_t capacity, int flags) {
  int room = int(capacity < kMaxTransfer ? capacity : kMaxTransfer);
  return ::recv(s, static_cast<char*>(destination), room, flags);
}

// Receives (or with MSG_PEEK looks at) at most `capacity` bytes, waiting at most
// `timeoutMs` for them: the count (at least 1), or -1.
long ReceiveWaitingWith(SOCKET s, void* destination, size_t capacity, int timeoutMs,
                        int flags) {
  for (;;) {
    long n = ReceiveWith(s, destination, capacity, flags);
    if (n > 0) return n;
    if (n == 0) return -1;
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code != WSAEWOULDBLOCK) return -1;
    if (!WaitReady(s, POLLRDNORM, timeoutMs)) return -1;
  }
}

void CopyText(const char* text, char* out, size_t size) {
  size_t length = std::strlen(text);
  if (length >= size) length = size - 1;
  std::memcpy(out, text, length);
  out[length] = '\0';
}

}  // namespace

void Socket::Close() {
  if (native_ != -1) {
    int saved = ::WSAGetLastError();
    ::shutdown(SOCKET(native_), SD_BOTH);
    ::closesocket(SOCKET(native_));
    native_ = -1;
    ::WSASetLastError(saved);
  }
}

void Socket::Shutdown() const {
  if (native_ == -1) return;
  int saved = ::WSAGetLastError();
  ::shutdown(SOCKET(native_), SD_BOTH);
  ::WSASetLastError(saved);
}

void Socket::FinishSending() const {
  if (native_ == -1) return;
  int saved = ::WSAGetLastError();
  ::shutdown(SOCKET(native_), SD_SEND);
  ::WSASetLastError(saved);
}

// The network stays started from the first start to the end of the program: the server's
// reload ends and starts it again around the listening socket it keeps, and the last
// cleanup of WinSock would close that socket.
int NetStartup() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? 0 : -1;
}

int NetCleanup() { return 0; }

namespace {

// socket, SO_EXCLUSIVEADDRUSE, IPV6_V6ONLY as asked for an IPv6 socket, bind, listen.
int ListenOn(const sockaddr_storage& native, int length, bool ipv6Only, int backlog, Socket* out,
             ListenStage* failed) {
  SOCKET s = NewSocket(SOCK_STREAM, IPPROTO_TCP, native.ss_family);
  if (s == INVALID_SOCKET) {
    *failed = ListenStage::kCreate;
    return -1;
  }
  *out = Socket(intptr_t(s));
  // Windows binds a port whose old connections wait in TIME_WAIT by itself; SO_REUSEADDR
  // here would let another program take the port from under us. This option refuses
  // every other socket on the port instead.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
  if (native.ss_family == AF_INET6) {
    DWORD only = ipv6Only ? 1 : 0;
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                     sizeof only) != 0) {
      *failed = ListenStage::kBind;
      return -1;
    }
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&native), length) != 0) {
    *failed = ListenStage::kBind;
    return -1;
  }
  if (::listen(s, backlog) != 0) {
    *failed = ListenStage::kListen;
    return -1;
  }
  SetNonBlocking(s);
  return 0;
}

}  // namespace

int ListenAt(const SocketAddress& address, uint16_t port, bool ipv6Only, int backlog, Socket* out,
             ListenStage* failed) {
  *failed = ListenStage::kNone;
  SocketAddress at = address;
  at.port = htons(port);
  sockaddr_storage native;
  int length = ToNative(at, &native);
  return ListenOn(native, length, ipv6Only, backlog, out, failed);
}

uint16_t LocalPort(const Socket& socket) {
  sockaddr_storage addr = {};
  int len = sizeof addr;
  if (::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(FromNative(addr).port);
}

SocketAddress LocalAddressOf(const Socket& socket) {
  sockaddr_storage addr = {};
  int len = sizeof addr;
  if (::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  SocketAddress address = FromNative(addr);
  address.port = 0;  // the address alone: LocalPort tells the port
  return address;
}

int SetAcceptedWaitLimit(const Socket& listener, int timeoutMs) {
  // Accepted sockets stay non-blocking here and every wait polls with its own limit, which
  // the callers give as this same limit.
  (void)listener;
  (void)timeoutMs;
  return 0;
}

bool IsNothingToAccept(int code) { return code == WSAEWOULDBLOCK; }

int AcceptTcp(const Socket& listener, Socket* client, SocketAddress* address) {
  sockaddr_storage addr = {};
  int len = sizeof addr;
  SOCKET s;
  do {
    s = ::accept(Native(listener), reinterpret_cast<sockaddr*>(&addr), &len);
  } while (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINTR);
  if (s == INVALID_SOCKET) return -1;
  // An accepted socket takes the listener's properties: non-blocking already (and the
  // listener's readiness notification, which the message loop cancels for it).
  KeepFromChildren(s);
  SetNonBlocking(s);
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  *client = Socket(intptr_t(s));
  *address = FromNative(addr);
  return 0;
}

int SendAll(const Socket& socket, const void* data, size_t length, int timeoutMs,
            bool moreFollows) {
  // Windows has no "more follows" flag: the bytes leave at once.
  (void)moreFollows;
  uint64_t sent = 0;
  return SendCounted(Native(socket), static_cast<const char*>(data), length, timeoutMs, &sent);
}

int SendAllGathered(const Socket& socket, const SendPiece* pieces, size_t count, int timeoutMs,
                    uint64_t* sent) {
  uint64_t ignored = 0;
  uint64_t& total = sent != nullptr ? *sent : ignored;
  total = 0;
  if (count > kMaxSendPieces) return -1;
  WSABUF vector[kMaxSendPieces];
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].length > kMaxTransfer) return -1;
    vector[i].buf = static_cast<char*>(const_cast<void*>(pieces[i].data));
    vector[i].len = ULONG(pieces[i].length);
  }
  size_t first = 0;  // the first piece not yet sent whole
  for (;;) {
    while (first < count && vector[first].len == 0) ++first;
    if (first == count) return 0;
    DWORD n = 0;
    if (::WSASend(Native(socket), vector + first, DWORD(count - first), &n, 0, nullptr,
                  nullptr) == 0) {
      if (n == 0) return -1;
      total += n;
      size_t left = n;
      // A partial send: skip what went out, and go on from the middle of a piece.
      while (left > 0) {
        size_t step = left < vector[first].len ? left : vector[first].len;
        vector[first].buf += step;
        vector[first].len -= ULONG(step);
        left -= step;
        if (vector[first].len == 0) ++first;
      }
      continue;
    }
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (code != WSAEWOULDBLOCK) return -1;
    if (timeoutMs == 0) return kSendWouldWait;
    if (!WaitReady(Native(socket), POLLWRNORM, timeoutMs)) return -1;
  }
}

int SendFileRange(const Socket& socket, const FileHandle& file, uint64_t offset, uint64_t length,
                  int timeoutMs, uint64_t* sent) {
  uint64_t ignored = 0;
  uint64_t& count = sent != nullptr ? *sent : ignored;
  count = 0;
  if (length == 0) return 0;
  std::unique_ptr<char[]> buffer(new char[kFileChunk]);
  HANDLE handle = reinterpret_cast<HANDLE>(file.native());
  while (length > 0) {
    DWORD want = DWORD(length < kFileChunk ? length : kFileChunk);
    // A read at its own offset: other threads sending the same open file do not disturb it.
    OVERLAPPED at = {};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle, buffer.get(), want, &got, &at) || got == 0) return -1;
    if (SendCounted(Native(socket), buffer.get(), got, timeoutMs, &count) != 0) return -1;
    offset += got;
    length -= got;
  }
  return 0;
}

long ReceiveSome(const Socket& socket, void* destination, size_t capacity, int timeoutMs) {
  return ReceiveWaitingWith(Native(socket), destination, capacity, timeoutMs, 0);
}

long ReceiveNow(const Socket& socket, void* destination, size_t capacity) {
  for (;;) {
    long n = ReceiveWith(Native(socket), destination, capacity, 0);
    if (n > 0) return n;
    if (n == 0) return -1;
    int code = ::WSAGetLastError();
    if (code == WSAEINTR) continue;
    return code == WSAEWOULDBLOCK ? 0 : -1;
  }
}

bool BytesWaiting(const Socket& socket) {
  char byte;
  return ReceiveWith(Native(socket), &byte, 1, MSG_PEEK) > 0;
}

long PeekNow(const Socket& socket, void* destination, size_t capacity) {
  long n = ReceiveWith(Native(socket), destination, capacity, MSG_PEEK);
  if (n > 0) return n;
  if (n == 0) return -1;
  return WouldBlock() ? 0 : -1;
}

bool WaitSocketReady(const Socket& socket, bool forWrite, int timeoutMs) {
  return WaitReady(Native(socket), forWrite ? POLLWRNORM : POLLRDNORM, timeoutMs);
}

long ReceiveWaiting(const Socket& socket, void* destination, size_t capacity, int timeoutMs) {
  return ReceiveWaitingWith(Native(socket), destination, capacity, timeoutMs, 0);
}

bool AwaitBytes(const Socket& socket, int timeoutMs) {
  char byte;
  return ReceiveWaitingWith(Native(socket), &byte, 1, timeoutMs, MSG_PEEK) > 0;
}

int ConnectLoopback(uint16_t port, Socket* out) {
  return ConnectFrom(0, htonl(INADDR_LOOPBACK), port, out);
}

int ConnectTcp(uint32_t address, uint16_t port, Socket* out) {
  return ConnectFrom(0, address, port, out);
}

int ConnectFrom(uint32_t from, uint32_t to, uint16_t port, Socket* out) {
  SOCKET s = NewSocket(SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  Socket held{intptr_t(s)};
  if (from != 0) {
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = from;
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = to;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // Non-blocking like every other socket here, so the waits of SendAll and ReceiveSome
  // bound every read and write.
  SetNonBlocking(s);
  *out = std::move(held);
  return 0;
}

int ConnectTcp(const SocketAddress& address, uint16_t port, Socket* out) {
  if (address.family == kAddressFamilyInet) return ConnectTcp(address.address, port, out);
  sockaddr_storage addr;
  SocketAddress to = address;
  to.port = htons(port);
  int length = ToNative(to, &addr);
  if (length == 0) return -1;
  SOCKET s = NewSocket(SOCK_STREAM, IPPROTO_TCP, addr.ss_family);
  if (s == INVALID_SOCKET) return -1;
  Socket held{intptr_t(s)};
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), length) != 0) return -1;
  SetNonBlocking(s);
  *out = std::move(held);
  return 0;
}

bool ListenerHasPending(const Socket& listener) {
  WSAPOLLFD entry = {};
  entry.fd = Native(listener);
  entry.events = POLLRDNORM;
  return ::WSAPoll(&entry, 1, 0) == 1 && (entry.revents & POLLRDNORM) != 0;
}

int SocketPair(Socket* a, Socket* b) {
  // No socketpair on Windows: a loopback listener on a port of the system's choice, one
  // connection to it, accepted.
  Socket listener;
  ListenStage failed;
  if (ListenTcp(0, 1, &listener, &failed, htonl(INADDR_LOOPBACK)) != 0) return -1;
  Socket first;
  if (ConnectLoopback(LocalPort(listener), &first) != 0) return -1;
  if (!WaitReady(Native(listener), POLLRDNORM, 5000)) return -1;
  SOCKET accepted = ::accept(Native(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return -1;
  KeepFromChildren(accepted);
  u_long off = 0;
  ::ioctlsocket(accepted, FIONBIO, &off);
  *a = std::move(first);
  *b = Socket(intptr_t(accepted));
  return 0;
}

uint32_t LookupOwnHostAddress() {
  char name[256];
  if (::gethostname(name, sizeof name) != 0) return 0;
  name[sizeof name - 1] = '\0';
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return 0;
  uint32_t address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(list);
  return address;
}

uint32_t FirstInterfaceAddress() {
  SOCKET s = NewSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return 0;
  Socket held{intptr_t(s)};
  INTERFACE_INFO list[kMaxInterfaces];
  DWORD bytes = 0;
  if (::WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, list, sizeof list, &bytes, nullptr,
                 nullptr) != 0)
    return 0;
  size_t count = bytes / sizeof list[0];
  for (size_t i = 0; i < count; ++i) {
    if ((list[i].iiFlags & IFF_UP) == 0 || (list[i].iiFlags & IFF_LOOPBACK) != 0) continue;
    if (list[i].iiAddress.Address.sa_family != AF_INET) continue;
    uint32_t address = list[i].iiAddress.AddressIn.sin_addr.s_addr;
    if (address != 0 && !IsLoopbackAddress(address)) return address;
  }
  return 0;
}

bool IsLoopbackAddress(uint32_t address) { return (ntohl(address) >> 24) == 127; }

uint32_t RouteLocalAddress(uint32_t remote, uint16_t port) {
  SOCKET s = NewSocket(SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return 0;
  Socket held{intptr_t(s)};
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = remote;
  uint32_t result = 0;
  // Connecting a datagram socket only chooses the route; nothing is sent.
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    sockaddr_in local = {};
    int len = sizeof local;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      result = local.sin_addr.s_addr;
  }
  return result;
}

int ReverseLookup(uint32_t address, char* out, size_t size) {
  if (size == 0) return -1;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), sizeof addr, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0)
    return -1;
  CopyText(host, out, size);
  return 0;
}

int ReverseLookup(const SocketAddress& address, char* out, size_t size) {
  if (address.family == kAddressFamilyInet) return ReverseLookup(address.address, out, size);
  sockaddr_storage addr;
  int length = ToNative(address, &addr);
  char host[NI_MAXHOST];
  if (length == 0 || size == 0 ||
      ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return -1;
  CopyText(host, out, size);
  return 0;
}

void FormatIPv4(uint32_t address, char* out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(out, 16, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace plat
