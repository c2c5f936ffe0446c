// A readiness set: sockets that wait for bytes to arrive, each with a pointer token, and
// threads that wait for the tokens of the sockets that became readable.
#pragma once

#include <cstddef>

#include "platform/sockets.h"

namespace plat {

// Move-only; the destructor releases the set (the sockets in it stay open). Every arming
// is one-shot: a socket reports once, and then again only after it was armed anew.
class ReadySet {
 public:
  ReadySet() = default;
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;
  ReadySet(ReadySet&& other) noexcept;
  ReadySet& operator=(ReadySet&& other) noexcept;
  ~ReadySet() { Release(); }

  // Creates the set. 0, or -1.
  [[nodiscard]] int Open();
  [[nodiscard]] bool valid() const { return handle_ != -1; }
  void Release();

  // Adds the socket, or arms it again when it is in the set already: its token is reported
  // once, when it has bytes to read, has been shut down or has failed. 0, or -1.
  [[nodiscard]] int Arm(const Socket& socket, void* token);
  // Takes the socket out of the set (an armed report does not come any more). 0, or -1.
  int Remove(const Socket& socket);
  // Waits at most `timeoutMs` (-1: no limit) for reports and stores up to `capacity`
  // tokens: their count (0 on the time-out or after Wake), or -1 on failure.
  [[nodiscard]] int Wait(void** tokens, int capacity, int timeoutMs);
  // Ends the waits of every waiting thread, and every later wait at once, until Calm.
  void Wake();
  void Calm();

 private:
  intptr_t handle_ = -1;
  intptr_t wakeHandle_ = -1;
};

}  // namespace plat
