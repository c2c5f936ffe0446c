// The gate between requests and configuration changes. A request counts itself in and then
// looks at the gate; a change closes the gate and then looks at the count. Both steps are
// sequentially consistent, so at least one of the two sees the other: either the change
// waits for the request, or the request steps back and waits for the change.
#include "server/request_gate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace olb {
namespace {

std::atomic<int> requestsUnderWay{0};
std::atomic<bool> changeUnderWay{false};
std::mutex gateLock;  // only for the two waits below
std::condition_variable gateOpened;
std::condition_variable lastRequestLeft;

void LeaveRequest() {
  if (requestsUnderWay.fetch_sub(1) == 1 && changeUnderWay.load()) {
    std::lock_guard<std::mutex> lock(gateLock);
    lastRequestLeft.notify_all();
  }
}

}  // namespace

RequestPass::RequestPass() {
  for (;;) {
    requestsUnderWay.fetch_add(1);
    if (!changeUnderWay.load()) return;
    LeaveRequest();
    std::unique_lock<std::mutex> lock(gateLock);
    gateOpened.wait(lock, [] { return !changeUnderWay.load(); });
  }
}

RequestPass::~RequestPass() { LeaveRequest(); }

bool BeginConfigurationChange(int waitMs) {
  changeUnderWay.store(true);
  std::unique_lock<std::mutex> lock(gateLock);
  return lastRequestLeft.wait_for(lock, std::chrono::milliseconds(waitMs),
                                  [] { return requestsUnderWay.load() == 0; });
}

void EndConfigurationChange() {
  {
    std::lock_guard<std::mutex> lock(gateLock);
    changeUnderWay.store(false);
  }
  gateOpened.notify_all();
}

}  // namespace olb
