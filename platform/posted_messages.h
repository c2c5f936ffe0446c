// The messages that any thread posts to the main thread, now or after a delay, in a locked
// queue that the backend's message loop takes them from. For the backends' files only.
#pragma once

#include <cstdint>

#include "platform/messages.h"

namespace plat {

// Adds a message at the end of the queue. True when the queue was empty: the loop empties
// it before it waits again, so only the first message of a batch needs to wake it.
bool AddPostedMessage(const Message& message);
// Adds a message that falls due at `dueMs` (MonotonicMs).
void AddDelayedMessage(const Message& message, int64_t dueMs);
// Takes the oldest posted message. False when there is none.
bool TakePostedMessage(Message* out);
// True while a posted message waits.
bool HasPostedMessage();
// Takes a delayed message due at `now`. False when none is due.
bool TakeDueDelayedMessage(Message* out, int64_t now);
// Milliseconds from `now` until the next delayed message falls due, at most `cap` (-1: no
// cap; -1 is returned when there is no cap and no delayed message).
int64_t TimeToNextDelayedMessage(int64_t now, int64_t cap);
// Forgets every posted and delayed message.
void ClearPostedMessages();

}  // namespace plat
