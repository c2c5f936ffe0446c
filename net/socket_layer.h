// The socket layer: network start and end, this machine's address, the listening socket,
// and the primitives every response uses. Every wait for the network ends after 180 s.
#pragma once

#include <cstdint>

#include "net/connection.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace olb {

constexpr int kNetworkTimeoutMs = 180 * 1000;
// Connections the system queues before the main thread accepts them. A queue of five (the
// old socket library's maximum) makes Linux drop the connects of any burst of more than
// five clients, which then wait one to three seconds to try again.
constexpr int kListenBacklog = 128;
constexpr int kLineSize = 300;  // a line buffer: 299 characters and the NUL
// Header lines that browsers send pass 299 characters (cookies): such a line is read to its
// end up to this many characters, and a whole header block up to this many bytes.
constexpr int kMaxHeaderLineLength = 8 * 1024;
constexpr int kMaxHeaderBlockBytes = 64 * 1024;
// A header line buffer: the longest header line and the NUL.
constexpr int kHeaderLineSize = kMaxHeaderLineLength + 1;
// The line readers' result for a line longer than they take.
constexpr int kLineTooLong = -2;
// The header line reader's result for a line that holds a zero byte.
constexpr int kLineHoldsZero = -3;

void StartWinsock();
void StopWinsock();
uint32_t FindLocalAddress();

// Listens on `port` at `address` (a record without an address for every address of both
// families). 0, or -1 after a critical error.
int OpenListeningSocket(plat::Socket* out, uint32_t message, uint16_t port,
                        const plat::SocketAddress& address = {});
void CloseListeningSocket(plat::Socket* socket);
// A reload keeps the listening socket open: connections wait in its queue, not notified,
// until the restarted server takes them.
void PauseListeningSocket();
void ResumeListeningSocket(const plat::Socket& socket, uint32_t message);
// AcceptClient's result when the system lacks descriptors (or socket buffers) for the
// connection: nothing is logged, and the connection stays queued for a later accept.
constexpr int kAcceptShortage = -2;
// 0, kAcceptShortage, or -1 ("Invalid client socket" logged); the client socket stays
// invalid on failure, and `systemError` (when given) receives the system's reason.
int AcceptClient(const plat::Socket& listener, plat::Socket* client, plat::SocketAddress* address,
                 int* systemError = nullptr);

// 0 when all bytes were sent, -1 otherwise. Nothing is logged.
int WriteSocket(Connection& connection, const void* data, long length);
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
// Cuts the next line out of the connection's buffer (filled, position), refilling it
// with one receive when it is used up. 0 with the line (at most 299 characters), -1 when
// the connection failed, or kLineTooLong ("TCP buffer overflow" logged) at 300 characters.
int ReadSocketLine(Connection& connection, int32_t& filled, int32_t& position, char* line);
// The same for a header line, into a buffer of kHeaderLineSize bytes: reads it whole.
// `bytes` grows by every byte the line took, its end included. 0 with the line;
// kLineTooLong when it passes kMaxHeaderLineLength characters (nothing logged, the rest
// unread); kLineHoldsZero, once the line is read, when it holds a zero byte (which would
// cut the text it is read as); -1 when the connection failed.
int ReadHeaderLine(Connection& connection, int32_t& filled, int32_t& position, char* line,
                   int32_t* bytes);
// After an answer sent before the request was read whole: ends the sending direction and
// reads and drops what the client still sends, so that the close does not reset the
// connection before the client has read the answer. For a short while by default; with
// `longestMs`, for as long as the client goes on sending (no pause of that short while),
// within `longestMs`: a body refused for its length is read to its end.
void DiscardUnreadRequest(Connection& connection, int64_t longestMs = 0);
void CloseClientSocket(plat::Socket* socket);

}  // namespace olb
