// The socket layer: network start and end, this machine's address, the listening socket,
// and the primitives every response uses. Every wait for the network ends after 180 s.
#pragma once

#include <cstdint>

#include "net/connection.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace olb {

constexpr int kNetworkTimeoutMs = 180 * 1000;
// Connections the system queues before the main thread accepts them (the system trims it
// to its own limit). A short queue makes Linux drop the connects of a burst larger than it,
// and those clients wait one to three seconds to try again: thousands of clients that
// connect at once must find room.
constexpr int kListenBacklog = 4096;

void StartNetwork();
void StopNetwork();
uint32_t FindLocalAddress();

// Listens on `port` at `address` (a record without an address for every address of both
// families). 0, or -1 after a critical error.
int OpenListeningSocket(plat::Socket* out, uint32_t message, uint16_t port,
                        const plat::SocketAddress& address = {});
void CloseListeningSocket(plat::Socket* socket);
// Listens on `port` for the HTTPS port (notified with kMsgSecureListenEvent). 0, or -1.
int OpenSecureListeningSocket(plat::Socket* out, uint16_t port, const plat::SocketAddress& address);
void CloseSecureListeningSocket(plat::Socket* socket);
// A reload keeps the listening sockets open: connections wait in their queues, not
// notified, until the restarted server takes them. Pausing stops both notifications.
void PauseListeningSocket();
void ResumeListeningSocket(const plat::Socket& socket, uint32_t message);
void ResumeSecureListeningSocket(const plat::Socket& socket);
// AcceptClient's result when the system lacks descriptors (or socket buffers) for the
// connection: nothing is logged, and the connection stays queued for a later accept.
constexpr int kAcceptShortage = -2;
// AcceptClient's result when no connection was waiting: nothing is logged.
constexpr int kAcceptNone = -3;
// 0, kAcceptShortage, kAcceptNone, or -1 ("Invalid client socket" logged); the client
// socket stays invalid on failure, and `systemError` (when given) receives the system's
// reason.
int AcceptClient(const plat::Socket& listener, plat::Socket* client, plat::SocketAddress* address,
                 int* systemError = nullptr);

// 0 when all bytes were sent, -1 otherwise. Nothing is logged.
int WriteSocket(Connection& connection, const void* data, long length);
// The same past the connection's TLS session, for the answer to a plain request on the
// HTTPS port.
int WriteSocketUnencrypted(Connection& connection, const void* data, long length);
// plat::SendAll, plat::SendAllGathered and plat::SendFileRange for a client connection,
// through its TLS session when it has one (each wait at most `timeoutMs`; a TLS connection
// is never sent to without waiting).
int SendToClient(Connection& connection, const void* data, size_t length, int timeoutMs,
                 bool moreFollows = false);
int SendPiecesToClient(Connection& connection, const plat::SendPiece* pieces, size_t count,
                       int timeoutMs, uint64_t* sent);
int SendFileToClient(Connection& connection, const plat::FileHandle& file, uint64_t offset,
                     uint64_t length, int timeoutMs, uint64_t* sent);
// A TLS connection: receives the decrypted bytes there are now into its buffer, without
// waiting: the count, 0 when a whole record has not arrived yet, -1 when the session ended.
long ReceiveSecureNow(Connection& connection);
// A TLS connection: runs its handshake to its end, within `deadlineMs` (monotonic). 0, or
// -1 when it failed or the time ran out.
int SecureHandshake(Connection& connection, int64_t deadlineMs);
// True when bytes of the next request are buffered already: in the receive buffer, or
// held by the TLS session.
bool RequestBytesBuffered(const Connection& connection);
// Sends the header (when its length is positive) and then the whole file. 0, or -1.
int SendHeaderAndFile(Connection& connection, const char* header, long headerLength,
                      const char* fileName);
// Sends the header (when its length is positive) and then `length` bytes of a file already
// open, the one whose size the header announced. 0 when all went out, -1 otherwise;
// `sent` receives the count of file bytes that went out.
int SendHeaderAndOpenFile(Connection& connection, const char* header, long headerLength,
                          const plat::FileHandle& file, uint64_t length, uint64_t* sent);
// Receives into `destination`: the count (at least 1), or -1.
long ReadSocket(Connection& connection, void* destination, long capacity);
// Waits up to 180 s for the first bytes of the connection's next request, leaving them to
// be received: true once they are there, false when the peer closed, on the time-out or
// when the socket was shut down.
bool WaitForRequestBytes(Connection& connection);
// Refills the connection's receive buffer from its start with one receive, within the
// header block's deadline when one is set: the count (at least 1), or -1 when the peer
// closed, the receive failed or the time ran out (the buffer then holds nothing).
long RefillRequestBuffer(Connection& connection);
// After an answer sent before the request was read whole: ends the sending direction and
// reads and drops what the client still sends, so that the close does not reset the
// connection before the client has read the answer. For a short while by default; with
// `longestMs`, for as long as the client goes on sending (no pause of that short while),
// within `longestMs`: a body refused for its length is read to its end.
void DiscardUnreadRequest(Connection& connection, int64_t longestMs = 0);
void CloseClientSocket(plat::Socket* socket);

}  // namespace olb
