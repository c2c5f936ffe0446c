// Detached threads with an explicit stack size on Windows.
#include "platform/win32/windows_api.h"

#include "platform/threads.h"

namespace plat {
namespace {

struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

DWORD WINAPI ThreadMain(LPVOID raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.fn(start.arg);
  return 0;
}

}  // namespace

// The C runtime's heap serves every thread from one pool already.
void ShareAllocatorPools() {}

int StartThread(void (*fn)(void*), void* arg, size_t stackBytes) {
  auto* start = new ThreadStart{fn, arg};
  // The size reserves the stack; pages are committed as the thread uses them.
  HANDLE thread = ::CreateThread(nullptr, stackBytes, ThreadMain, start,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    return -1;
  }
  ::CloseHandle(thread);  // detached: nobody joins it
  return 0;
}

}  // namespace plat
