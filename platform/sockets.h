// TCP sockets of both address families: the listening socket, client sockets with bounded
// waits, file sending, host name look-ups, and the text forms of addresses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace plat {

class FileHandle;

// Address families in our own numbering (each backend translates to the system's).
constexpr uint16_t kAddressFamilyNone = 0;
constexpr uint16_t kAddressFamilyInet = 2;
constexpr uint16_t kAddressFamilyInet6 = 6;
constexpr size_t kIPv6AddressBytes = 16;

// The address of a socket's end, of either family, as accept() and getsockname() give it.
// An IPv4 client that reaches a socket of both families arrives as the IPv4 address
// itself, never in its mapped IPv6 form. A zeroed record holds no address.
struct SocketAddress {
  uint16_t family = kAddressFamilyNone;
  uint16_t port = 0;     // network byte order
  uint32_t address = 0;  // kAddressFamilyInet: the address, network byte order
  // kAddressFamilyInet6: the sixteen bytes, most significant first.
  std::array<uint8_t, kIPv6AddressBytes> address6 = {};
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// The record of an IPv4 address (network byte order), with its port (network byte order).
SocketAddress IPv4SocketAddress(uint32_t address, uint16_t port = 0);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for; any
// other address as it is.
SocketAddress Unmapped(const SocketAddress& address);
// True for a record without an address, 0.0.0.0 and ::.
bool IsUnspecified(const SocketAddress& address);

// Room for the text of any address and its NUL (the longest IPv6 form is 45 characters).
constexpr size_t kAddressTextSize = 46;
// The usual text of an address: dotted IPv4, or IPv6 in its canonical form (lower case,
// no leading zeros, the longest run of two or more zero groups, the first of equal runs,
// as "::"); a mapped address as its dotted IPv4. The port is not written; a record
// without an address gives "". `out` holds kAddressTextSize bytes.
void FormatAddress(const SocketAddress& address, char* out);
// Reads an address literal: the dotted IPv4 form that ParseIPv4 takes, or an IPv6 address
// in any of its text forms (hexadecimal groups of one to four digits, at most one "::",
// the last 32 bits possibly in dotted form); no brackets, zone or prefix length. A mapped
// address stays in its IPv6 form. True with `address` filled (port 0).
[[nodiscard]] bool ParseAddress(const char* text, SocketAddress* address);

// A socket. Move-only; the destructor closes it (shutdown both ways, then close).
class Socket {
 public:
  Socket() = default;
  explicit Socket(intptr_t native) : native_(native) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : native_(other.native_) { other.native_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  ~Socket() { Close(); }
  [[nodiscard]] bool valid() const { return native_ != -1; }
  intptr_t native() const { return native_; }
  // Shutdown in both directions, then close; does nothing when already closed.
  void Close();
  // Shutdown in both directions without closing: a wait on the socket in another thread
  // ends at once (its receive reports the close), and the handle stays valid until Close.
  void Shutdown() const;
  // Ends the sending direction only: the peer reads to the end of what was sent, while
  // this side can still receive.
  void FinishSending() const;

 private:
  intptr_t native_ = -1;
};

// Network start and end (on Windows WinSock starts once and stays for the program, since a
// reload ends the network around the listening socket it keeps). 0, or -1.
[[nodiscard]] int NetStartup();
[[nodiscard]] int NetCleanup();

enum class ListenStage { kNone, kCreate, kBind, kListen };
// Every IPv4 address of this machine, as a listening address.
constexpr uint32_t kAnyAddress = 0;
// socket, SO_REUSEADDR, bind to `address` at `port`, listen with `backlog`, make it
// non-blocking. A record without an address is every address of both families: one
// IPv6 socket that takes IPv4 clients too, or, on a machine without IPv6, every IPv4
// address. "::" is the same without that fallback; another IPv6 address takes IPv6
// clients only; an IPv4 one an IPv4 socket. 0, or -1 with `failed` naming the step that
// failed (the socket made so far stays in `out`).
[[nodiscard]] int ListenTcp(uint16_t port, int backlog, Socket* out, ListenStage* failed,
                            const SocketAddress& address = {});
// The same at an IPv4 address (network byte order; kAnyAddress: all IPv4 addresses).
[[nodiscard]] int ListenTcp(uint16_t port, int backlog, Socket* out, ListenStage* failed,
                            uint32_t address);
// The step under ListenTcp that each system does its own way: listens at exactly `address`
// and `port` (host byte order); `ipv6Only` says whether an IPv6 socket refuses IPv4
// clients. 0, or -1 as ListenTcp.
[[nodiscard]] int ListenAt(const SocketAddress& address, uint16_t port, bool ipv6Only,
                           int backlog, Socket* out, ListenStage* failed);
// True when a connection waits to be accepted on the listening socket (no wait).
[[nodiscard]] bool ListenerHasPending(const Socket& listener);

// The local port a socket is bound to (host byte order), or 0.
uint16_t LocalPort(const Socket& socket);
// The local address of a connected socket: for an accepted one, the address of this
// machine that the client connected to (an IPv4 one in its IPv4 form). A record without
// an address when it cannot be told. Its port is 0.
SocketAddress LocalAddressOf(const Socket& socket);

// Accepted client sockets wait in their own receives and sends for at most `timeoutMs`
// (set on the listener, which hands it to every socket it accepts). 0, or -1.
[[nodiscard]] int SetAcceptedWaitLimit(const Socket& listener, int timeoutMs);

// Accepts one pending connection with its address, without waiting for one. The client
// socket waits in the system within the listener's wait limit (ReceiveWaiting); the other
// primitives bound their waits themselves. 0, or -1.
[[nodiscard]] int AcceptTcp(const Socket& listener, Socket* client, SocketAddress* address);
// True for the system error of an accept that found no connection waiting.
[[nodiscard]] bool IsNothingToAccept(int code);

// Sends all bytes, waiting at most `timeoutMs` each time the socket is not writable.
// 0 when all were sent, -1 otherwise (a reset peer is -1, never a signal). With
// `moreFollows` the bytes may wait to share a packet with what is sent next.
[[nodiscard]] int SendAll(const Socket& socket, const void* data, size_t length, int timeoutMs,
                          bool moreFollows = false);
// One piece of a gathered send.
struct SendPiece {
  const void* data;
  size_t length;
};
constexpr size_t kMaxSendPieces = 4;
// Sends the pieces in order as if they were one buffer, in as few system calls as the
// socket takes (one, when it has room), with SendAll's waits, so a small header and body
// leave in one packet. 0 when all were sent, -1 otherwise (also for more than
// kMaxSendPieces pieces); `sent` (when given) receives the count of bytes that went out.
// With `timeoutMs` 0 it never waits: kSendWouldWait when the socket took only `sent` bytes.
constexpr int kSendWouldWait = 1;
[[nodiscard]] int SendAllGathered(const Socket& socket, const SendPiece* pieces, size_t count,
                                  int timeoutMs, uint64_t* sent = nullptr);
// Sends `length` bytes of an open file from `offset` without copying them through user
// space, with the same waits. 0, or -1 (also when the file ends early); `sent` (when
// given) receives the count of bytes that went out either way.
[[nodiscard]] int SendFileRange(const Socket& socket, const FileHandle& file, uint64_t offset,
                                uint64_t length, int timeoutMs, uint64_t* sent = nullptr);
// Receives at most `capacity` bytes, waiting at most `timeoutMs` for data: the count (at
// least 1), or -1 when the peer closed, on an error or on the time-out.
[[nodiscard]] long ReceiveSome(const Socket& socket, void* destination, size_t capacity,
                               int timeoutMs);

// Receives at most `capacity` bytes that are there now, without waiting: the count (at
// least 1), 0 when none has arrived, or -1 when the peer closed (or the socket was shut
// down) or on an error.
[[nodiscard]] long ReceiveNow(const Socket& socket, void* destination, size_t capacity);

// True when bytes have arrived on the socket that were not received yet (looked at
// without taking them, and without waiting).
bool BytesWaiting(const Socket& socket);
// Copies at most `capacity` of the bytes that have arrived, without taking them and without
// waiting: their count, 0 when none are there, or -1 when the peer closed or on an error.
[[nodiscard]] long PeekNow(const Socket& socket, void* destination, size_t capacity);
// Waits at most `timeoutMs` until the socket is readable (or, with `forWrite`, writable),
// failed or shut down. False on the time-out.
[[nodiscard]] bool WaitSocketReady(const Socket& socket, bool forWrite, int timeoutMs);

// Receives at most `capacity` bytes where bytes are not expected yet (a connection waiting
// for its next request): on an accepted socket one receive that waits within the
// listener's wait limit, elsewhere a wait of at most `timeoutMs` first. The count (at
// least 1), or -1 when the peer closed (or the socket was shut down), on an error or on
// the time-out.
[[nodiscard]] long ReceiveWaiting(const Socket& socket, void* destination, size_t capacity,
                                  int timeoutMs);

// Waits as ReceiveWaiting does for bytes to arrive, without taking them: true once some
// have; false when the peer closed (or the socket was shut down), on an error or on the
// time-out.
[[nodiscard]] bool AwaitBytes(const Socket& socket, int timeoutMs);

// Client side, for tools and tests: connects to 127.0.0.1:port; the connected socket is
// non-blocking.
[[nodiscard]] int ConnectLoopback(uint16_t port, Socket* out);
// The same from the local address `from` to `to` (both network byte order; `from` 0 lets
// the system choose), for tests of what the server tells from the two addresses.
[[nodiscard]] int ConnectFrom(uint32_t from, uint32_t to, uint16_t port, Socket* out);
// The same to `address` (network byte order).
[[nodiscard]] int ConnectTcp(uint32_t address, uint16_t port, Socket* out);
// The same to an address of either family.
[[nodiscard]] int ConnectTcp(const SocketAddress& address, uint16_t port, Socket* out);
// True when the machine has an IPv6 loopback (::1) that can be listened at.
bool HasIPv6Loopback();
// A connected pair of stream sockets, `a` non-blocking, `b` blocking; for tests of the
// primitives. 0, or -1.
[[nodiscard]] int SocketPair(Socket* a, Socket* b);

// Names. All are thread-safe.
// The first IPv4 address of this host's own name, or 0.
uint32_t LookupOwnHostAddress();
// The first IPv4 address of the machine's interfaces that is not a loopback address
// (network byte order), or 0.
uint32_t FirstInterfaceAddress();
// True for 127.0.0.0/8 (network byte order).
bool IsLoopbackAddress(uint32_t address);
// The local address the system would use to reach `remote` (network byte order), found by
// connecting a datagram socket (no packet is sent), or 0.
uint32_t RouteLocalAddress(uint32_t remote, uint16_t port);
// Reverse look-up of an IPv4 address into `out`. 0, or -1 when it has no name.
[[nodiscard]] int ReverseLookup(uint32_t address, char* out, size_t size);
// The same for an address of either family.
[[nodiscard]] int ReverseLookup(const SocketAddress& address, char* out, size_t size);
// Dotted-quad text of an address in network byte order; `out` holds at least 16 bytes.
void FormatIPv4(uint32_t address, char* out);
// Reads the dotted-quad form: four decimal numbers from 0 to 255 joined by dots, each of
// one to three digits without a leading zero ("127.0.0.1"). Nothing else is taken: no
// blanks, no octal or hexadecimal parts, no shortened forms. True with `address` in
// network byte order.
[[nodiscard]] bool ParseIPv4(const char* text, uint32_t* address);

}  // namespace plat
