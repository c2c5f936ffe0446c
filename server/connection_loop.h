// The keep-alive loop that serves one accepted connection, and the count of connections
// being served that the tray tooltip shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/request.h"
#include "log/error_log.h"
#include "net/connection.h"
#include "platform/sockets.h"

namespace olb {

// Serves one accepted connection until it ends, then closes the socket. `generation` is the
// serving generation when the connection was handed over: a stop that came after ends it
// as an idle connection, however late the process starts on it.
void ServeConnection(int32_t processNumber, char* buffer, int32_t clientAddressLength,
                     const plat::SocketAddress& clientAddress, plat::Socket socket,
                     uint32_t generation);

// The client and request line that the error log names beside a request's lines.
RequestErrorContext ErrorContextOf(const Connection& connection, const HttpRequest& request);

// The header block's time limit in milliseconds (kHeaderBlockTimeMs unless changed).
void SetHeaderBlockTime(int milliseconds);

void IncrementActiveCount();
void DecrementActiveCount();
int32_t ActiveCount();
// The tray tooltip text: "Olbrek: N Processes Active", built under the same lock as the count.
void FormatActiveTip(char* out, size_t size);

}  // namespace olb
