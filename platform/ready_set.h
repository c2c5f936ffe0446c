// A readiness set: sockets that wait for bytes to arrive, each with a pointer token, and
// threads that wait for the tokens of the sockets that became readable.
#pragma once

#include <cstddef>

#include "platform/sockets.h"

namespace plat {

// Move-only; the destructor releases the set (the sockets in it stay open). A socket in the
// set is reported by every wait while it has bytes to read (or is shut down or failed), until
// it is taken out: a set serves one waiting thread, which reads or removes what it is told.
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

  // Adds the socket with its token. 0, or -1 (also when it is in the set already).
  [[nodiscard]] int Add(const Socket& socket, void* token);
  // Takes the socket out of the set: no later wait reports it. 0, or -1.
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
