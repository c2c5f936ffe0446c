// Waiting for a state in a test: polls a condition within a bound instead of sleeping for
// a time that stands for it.
#pragma once

#include <functional>

namespace olbtest {

// Polls `done` every `stepMs` until it holds or `timeoutMs` have passed; its last answer.
bool Eventually(const std::function<bool()>& done, int timeoutMs = 10000, int stepMs = 20);

}  // namespace olbtest
