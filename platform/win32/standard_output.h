// The headless console's outputs on Windows: standard output and standard error, written by
// a thread of their own so that a reader that does not read never holds up the program.
#pragma once

#include <string_view>

namespace plat {

// Queues whole lines (each with its line end) for standard output; they go out at the next
// FlushStandardOutput. Lines past the bound are dropped and counted.
void AddStandardOutput(std::string_view lines);
// Lets the writer write what standard output holds.
void FlushStandardOutput();

}  // namespace plat
