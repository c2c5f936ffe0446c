// What every fuzz target shares: the entry point that libFuzzer calls (and that the corpus
// replayer calls under other compilers), and a run directory for the error log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace olbfuzz {

// Makes a fresh temporary directory current, once per process, so that ERROR.TXT and any
// other file the code under test writes land there; removed when the process ends.
void EnterRunDirectory();

// The input as NUL-terminated text of at most `room` - 1 bytes, cut at its first NUL, as a
// fixed-capacity field of the server would hold it.
std::string AsField(const uint8_t* data, size_t size, size_t room);

// Stops the run with a crash the fuzzer records, when a property of the code fails.
[[noreturn]] void PropertyFailed(const char* what);

}  // namespace olbfuzz
