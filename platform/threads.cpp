// Auto-reset events built from a mutex and a condition variable, and the waits over a set.
#include "platform/threads.h"

#include <atomic>
#include <chrono>

namespace plat {
namespace {

// Waiters for "all of a set" sleep on one shared condition, woken by every raise while
// anyone waits there; `generation` tells them something changed. Never destroyed: a
// process that outlived its stop may still raise an event while the program exits.
std::mutex& gSetMutex = *new std::mutex;
std::condition_variable& gSetCond = *new std::condition_variable;
uint64_t gGeneration = 0;
std::atomic<int> gSetWaiters{0};

void NotifySetWaiters() {
  if (gSetWaiters.load() == 0) return;
  std::lock_guard<std::mutex> lock(gSetMutex);
  ++gGeneration;
  gSetCond.notify_all();
}

}  // namespace

void Event::Raise() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
  }
  cond_.notify_one();
  NotifySetWaiters();
}

void Event::Lower() {
  std::lock_guard<std::mutex> lock(mutex_);
  raised_ = false;
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cond_.wait(lock, [this] { return raised_; });
  raised_ = false;
}

bool Event::WaitFor(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return raised_; }))
    return false;
  raised_ = false;
  return true;
}

bool Event::TryTake() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!raised_) return false;
  raised_ = false;
  return true;
}

bool Event::IsRaised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raised_;
}

int PollEvents(Event* const* events, int count) {
  if (count <= 0) return kPollFailed;
  for (int i = 0; i < count; ++i)
    if (events[i]->TryTake()) return i;
  return kPollNone;
}

bool WaitAllEvents(Event* const* events, int count, int timeoutMs) {
  if (count <= 0) return true;
  gSetWaiters.fetch_add(1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool taken = false;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(gSetMutex);
      seen = gGeneration;
    }
    // Events are locked in index order; nothing else holds two event locks at once.
    for (int i = 0; i < count; ++i) events[i]->mutex_.lock();
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = events[i]->raised_;
    if (all)
      for (int i = 0; i < count; ++i) events[i]->raised_ = false;
    for (int i = count - 1; i >= 0; --i) events[i]->mutex_.unlock();
    if (all) {
      taken = true;
      break;
    }
    std::unique_lock<std::mutex> lock(gSetMutex);
    if (!gSetCond.wait_until(lock, deadline, [&] { return gGeneration != seen; })) break;
  }
  gSetWaiters.fetch_sub(1);
  return taken;
}

}  // namespace plat
