// Moving the platform's handles, the same on every system: the handle moved to releases
// what it held and takes the other's, which is left invalid.
#include "platform/files.h"
#include "platform/process.h"
#include "platform/ready_set.h"
#include "platform/sockets.h"

namespace plat {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = other.native_;
    other.native_ = -1;
  }
  return *this;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    id_ = other.id_;
    other.id_ = -1;
  }
  return *this;
}

ReadySet::ReadySet(ReadySet&& other) noexcept
    : handle_(other.handle_), wakeHandle_(other.wakeHandle_) {
  other.handle_ = other.wakeHandle_ = -1;
}

ReadySet& ReadySet::operator=(ReadySet&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = other.handle_;
    wakeHandle_ = other.wakeHandle_;
    other.handle_ = other.wakeHandle_ = -1;
  }
  return *this;
}

}  // namespace plat
