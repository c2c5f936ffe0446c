// What the Linux backend's message loop needs of the console: the output to wait for.
#pragma once

namespace plat {

// ConsoleFlush that also says what to wait for: the descriptor of an output that still
// holds bytes (to wait for it to become writable), or -1.
int FlushConsoleOutputs();

}  // namespace plat
