// Loads REGEDIT4 text into the registry store as the server loads its file, for tests of
// the code that reads the configuration, and sees whether that code stopped the server.
#pragma once

#include <string>

#include "tests/support/test_dir.h"

namespace olbtest {

// Writes `text` to olbrek.reg in `dir` and loads it into the store; a failed load fails the
// test. Empties the message queue, so that ShutdownPosted() sees only what comes next.
void LoadRegistryText(const TestDir& dir, const std::string& text);

// Empties the message queue; true when it held the shutdown that a critical error posts.
bool ShutdownPosted();

}  // namespace olbtest
