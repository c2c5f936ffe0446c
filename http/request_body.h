// The request body: in memory up to kMaxMemoryBody bytes, in an owner-only temporary file
// beyond, so that what clients send costs the server little memory; and the two ways to
// reach it whichever form it has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "http/request.h"
#include "net/connection.h"
#include "platform/files.h"

namespace olb {

// Bodies longer than this are kept in a temporary file rather than in memory.
constexpr uint32_t kMaxMemoryBody = 1024u * 1024u;

// Receives a body of `length` bytes (what the receive buffer already holds first, then the
// socket) into the request: into `body`, or above kMaxMemoryBody into `bodyFile`, a
// nameless temporary file in the "CGI Pipes" directory that is gone once the request is
// released. Bytes beyond the body stay in the buffer for the next request. kReadFull;
// kReadFailed when the connection failed; kReadBodyTooLarge when memory ran out;
// kReadBodyNotStored when the file could not be made or written (logged).
// The whole body must arrive within BodyTimeMs(length), or the result is kReadFailed.
int ReceiveRequestBody(HttpRequest& request, Connection& connection, uint32_t length);

// Receives a body sent with "Transfer-Encoding: chunked", decoded, into the request as
// ReceiveRequestBody does: the same limit of kMaxRequestBody decoded bytes and the same
// time, which grows with each chunk announced. Chunk extensions and trailer lines are
// dropped. kReadFull; kReadFailed when the connection failed or the time passed;
// kReadBodyTooLarge past the limit; kReadBadChunkedBody for framing that cannot be read;
// kReadBodyNotStored as above.
int ReceiveChunkedBody(HttpRequest& request, Connection& connection);

// The body time limit's base in milliseconds (kBodyTimeMs unless changed); the time per
// block changes with it in the same ratio.
void SetBodyTime(int milliseconds);
// How long a body of `length` bytes may take to arrive: the base, and the time per block
// for each block begun.
int64_t BodyTimeMs(uint32_t length);

// Copies the whole body to `destination` at its current position (a script's standard
// input). 0, or -1.
[[nodiscard]] int CopyRequestBody(const HttpRequest& request, const plat::FileHandle& destination);

// Reads at most `capacity` body bytes from `offset`: the count, 0 at the end of the body,
// or -1.
[[nodiscard]] long ReadRequestBody(const HttpRequest& request, uint64_t offset, void* destination,
                                   size_t capacity);

}  // namespace olb
