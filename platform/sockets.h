// IPv4 TCP sockets: the listening socket, client sockets with bounded waits, file sending,
// and host name look-ups.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

class FileHandle;

// The 16-byte IPv4 socket address, fields in network byte order as accept() returns them.
struct SockAddrIn {
  uint16_t family;
  uint16_t port;     // network byte order
  uint32_t address;  // network byte order
  uint8_t zero[8];
};
static_assert(sizeof(SockAddrIn) == 16);

constexpr uint16_t kAddressFamilyInet = 2;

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
// socket, SO_REUSEADDR, bind to `address` (network byte order; kAnyAddress: all IPv4
// addresses) at `port`, listen with `backlog`, make it non-blocking. 0, or -1 with
// `failed` naming the step that failed (the socket made so far stays in `out`).
[[nodiscard]] int ListenTcp(uint16_t port, int backlog, Socket* out, ListenStage* failed,
                            uint32_t address = kAnyAddress);
// True when a connection waits to be accepted on the listening socket (no wait).
[[nodiscard]] bool ListenerHasPending(const Socket& listener);

// The local port a socket is bound to (host byte order), or 0.
uint16_t LocalPort(const Socket& socket);
// The local IPv4 address of a connected socket (network byte order): for an accepted one,
// the address of this machine that the client connected to. 0 when it cannot be told.
uint32_t LocalAddressOf(const Socket& socket);

// Accepted client sockets wait in their own receives and sends for at most `timeoutMs`
// (set on the listener, which hands it to every socket it accepts). 0, or -1.
[[nodiscard]] int SetAcceptedWaitLimit(const Socket& listener, int timeoutMs);

// Accepts one pending connection with its address, without waiting for one. The client
// socket waits in the system within the listener's wait limit (ReceiveWaiting); the other
// primitives bound their waits themselves. 0, or -1.
[[nodiscard]] int AcceptTcp(const Socket& listener, Socket* client, SockAddrIn* address);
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
// Dotted-quad text of an address in network byte order; `out` holds at least 16 bytes.
void FormatIPv4(uint32_t address, char* out);
// Reads the dotted-quad form: four decimal numbers from 0 to 255 joined by dots, each of
// one to three digits without a leading zero ("127.0.0.1"). Nothing else is taken: no
// blanks, no octal or hexadecimal parts, no shortened forms. True with `address` in
// network byte order.
[[nodiscard]] bool ParseIPv4(const char* text, uint32_t* address);

}  // namespace plat
