// The main thread's queue of posted and delayed messages: any thread adds, the loop takes.
#include "platform/posted_messages.h"

#include <deque>
#include <mutex>
#include <vector>

namespace plat {
namespace {

struct Delayed {
  Message message;
  int64_t dueMs;
};

std::mutex gMutex;
std::deque<Message> gPosted;    // under gMutex
std::vector<Delayed> gDelayed;  // under gMutex

}  // namespace

bool AddPostedMessage(const Message& message) {
  std::lock_guard<std::mutex> lock(gMutex);
  // Read under the same lock as the push, so of two threads posting to an empty queue just one is
  // told to wake the loop.
  bool wasEmpty = gPosted.empty();
  gPosted.push_back(message);
  return wasEmpty;
}

void AddDelayedMessage(const Message& message, int64_t dueMs) {
  std::lock_guard<std::mutex> lock(gMutex);
  gDelayed.push_back(Delayed{message, dueMs});
}

bool TakePostedMessage(Message* out) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gPosted.empty()) return false;
  *out = gPosted.front();
  gPosted.pop_front();
  return true;
}

bool HasPostedMessage() {
  std::lock_guard<std::mutex> lock(gMutex);
  return !gPosted.empty();
}

bool TakeDueDelayedMessage(Message* out, int64_t now) {
  std::lock_guard<std::mutex> lock(gMutex);
  for (size_t i = 0; i < gDelayed.size(); ++i) {
    // The first due entry in order of adding wins, not the earliest due: with entries due at 50
    // and then 20, a call at 60 takes the one due at 50.
    if (gDelayed[i].dueMs <= now) {
      *out = gDelayed[i].message;
      gDelayed.erase(gDelayed.begin() + long(i));
      return true;
    }
  }
  return false;
}

int64_t TimeToNextDelayedMessage(int64_t now, int64_t cap) {
  int64_t wait = cap;
  std::lock_guard<std::mutex> lock(gMutex);
  for (const Delayed& d : gDelayed) {
    // An overdue message counts as 0, since a negative wait would read as no limit.
    int64_t left = d.dueMs > now ? d.dueMs - now : 0;
    // A negative `wait` means no limit yet: with cap -1 and messages due in 30 and 10 ms it
    // becomes 30, then 10.
    if (wait < 0 || left < wait) wait = left;
  }
  return wait;
}

void ClearPostedMessages() {
  std::lock_guard<std::mutex> lock(gMutex);
  gPosted.clear();
  gDelayed.clear();
}

}  // namespace plat
