// What a process does with a connection whose request's first bytes have arrived: reads
// and answers its requests while they are buffered, then gives it back to the event loop
// (kept alive) or closes it.
#pragma once

#include <cstdint>

#include "server/event_loop.h"

namespace olb {

// Serves the requests buffered on `open` as process `processNumber` (its CGI files are
// named after it).
void ServeConnection(OpenConnection& open, int32_t processNumber);

// The header block's time limit in milliseconds (kHeaderBlockTimeMs unless changed).
void SetHeaderBlockTime(int milliseconds);

}  // namespace olb
