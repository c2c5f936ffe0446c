// The socket layer: network start and end, this machine's address, the listening socket,
// and the primitives every response uses. Every wait for the network ends after 180 s.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "platform/sockets.h"

namespace olb {

constexpr int kNetworkTimeoutMs = 180 * 1000;
// Connections the system queues before the main thread accepts them. A queue of five (the
// old socket library's maximum) makes Linux drop the connects of any burst of more than
// five clients, which then wait one to three seconds to try again.
constexpr int kListenBacklog = 128;
constexpr int kLineSize = 300;  // a line buffer: 299 characters and the NUL

// This machine's IPv4 address (network byte order), 0 when none was found.
extern uint32_t localAddress;

void StartWinsock();
void StopWinsock();
uint32_t FindLocalAddress();

// 0, or -1 after a critical error.
int OpenListeningSocket(plat::Socket* out, uint32_t message, uint16_t port);
void CloseListeningSocket(plat::Socket* socket);
// 0, or -1 ("Invalid client socket" logged; the client socket stays invalid).
int AcceptClient(const plat::Socket& listener, plat::Socket* client, plat::SockAddrIn* address);

// 0 when all bytes were sent, -1 otherwise. Nothing is logged.
int WriteSocket(Connection& connection, const void* data, long length);
// Sends the header (when its length is positive) and then the whole file. 0, or -1.
int SendHeaderAndFile(Connection& connection, const char* header, long headerLength,
                      const char* fileName);
// Receives into `destination`: the count (at least 1), or -1.
long ReadSocket(Connection& connection, void* destination, long capacity);
// Cuts the next line out of the connection's buffer (filled, position), refilling it
// with one receive when it is used up. 0 with the line (at most 299 characters), or -1.
int ReadSocketLine(Connection& connection, int32_t& filled, int32_t& position, char* line);
void CloseClientSocket(plat::Socket* socket);

}  // namespace olb
