// Threads and auto-reset events.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace plat {

// An auto-reset event: raised until one waiter takes it; created lowered.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Raise();
  void Lower();
  void Wait();                      // takes the event, waiting as long as needed
  // Takes the event, waiting at most `timeoutMs`. False on the time-out.
  [[nodiscard]] bool WaitFor(int timeoutMs);
  [[nodiscard]] bool TryTake();     // takes it when raised, without waiting
  [[nodiscard]] bool IsRaised() const;

 private:
  friend bool WaitAllEvents(Event* const* events, int count, int timeoutMs);
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool raised_ = false;
};

// Takes the raised event with the lowest index without waiting: its index, kPollNone
// when none is raised, kPollFailed when `count` is not positive.
constexpr int kPollNone = -1;
constexpr int kPollFailed = -2;
[[nodiscard]] int PollEvents(Event* const* events, int count);

// Waits until all events are raised at the same time and takes them all; after
// `timeoutMs` gives up and takes none. True when taken.
[[nodiscard]] bool WaitAllEvents(Event* const* events, int count, int timeoutMs);

// Stack size for worker threads: room for name look-ups and the records they hold.
constexpr size_t kWorkerStackBytes = 512 * 1024;

// Allocation pools the threads share. One per thread would keep a pool's worth of freed
// memory for each of hundreds of processes; the request path's small allocations come
// from per-thread caches and seldom touch a pool.
constexpr int kAllocatorPools = 2;
// Blocks of at least this size come straight from the system and go back to it when freed.
constexpr int kLargeBlockBytes = 256 * 1024;
// Once, before the first worker thread starts.
void ShareAllocatorPools();

// Starts a detached thread running fn(arg). 0, or -1.
[[nodiscard]] int StartThread(void (*fn)(void*), void* arg, size_t stackBytes);

}  // namespace plat
