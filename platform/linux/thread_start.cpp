// Detached threads with an explicit stack size, and the allocator's pools, on POSIX.
#include <malloc.h>
#include <pthread.h>

#include "platform/threads.h"

namespace plat {
namespace {

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

void* ThreadMain(void* raw) {
  // The record is copied and freed before fn runs, so it does not leak even if fn ends the thread
  // with pthread_exit.
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

void ShareAllocatorPools() {
#ifdef M_ARENA_MAX
  (void)mallopt(M_ARENA_MAX, kAllocatorPools);
#endif
#ifdef M_MMAP_THRESHOLD
  // A fixed threshold: without it the first large block freed raises it, and later work
  // areas (a password check's few MiB) stay in a pool after use instead of going back.
  (void)mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
#endif
}

int StartThread(void (*fn)(void*), void* arg, size_t stackBytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A smaller size would be refused and the default kept, so 0 gives the minimum stack.
  if (stackBytes < size_t(PTHREAD_STACK_MIN)) stackBytes = size_t(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, stackBytes);
  // On the heap, since this call may return before the thread reads it; ThreadMain frees it, or
  // the failure path below when no thread started.
  auto* start = new ThreadStart{fn, arg};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return -1;
  }
  return 0;
}

}  // namespace plat
