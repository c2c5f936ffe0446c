// What the process's descriptor limit holds: the server's own descriptors, then a share for
// each process (its client socket and the files it opens while it serves).
#pragma once

#include <cstdint>
#include <string>

namespace olb {

// The standard streams, the listening sockets, the message queue's and the event loop's own
// descriptors, the spare one, and the files the main thread opens.
constexpr int64_t kServerOwnDescriptors = 64;
// A client socket, the file it is sent, a log file being written, and a script's three
// standard files.
constexpr int64_t kDescriptorsPerProcess = 6;

// How many processes `limit` holds with their files (0 when it holds none); limit
// plat::kNoDescriptorLimit holds any number (-1).
int64_t ProcessesThatFit(int64_t limit);

// The note for a limit that cannot hold `maxProcesses` and their files, naming the number
// that fits; "" when it holds them.
std::string DescriptorLimitNote(int64_t limit, int32_t maxProcesses);

}  // namespace olb
