// The descriptor limit on POSIX: RLIMIT_NOFILE, and a spare descriptor on /dev/null.
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace plat {
namespace {

int gSpare = -1;  // main thread only

}  // namespace

int64_t RaiseDescriptorLimit() {
  struct rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kNoDescriptorLimit;
  if (limit.rlim_cur != limit.rlim_max) {
    // Raised in a copy, so a refused setrlimit leaves `limit` telling what is in force: soft 1024
    // and hard 4096 give 4096, or 1024 when refused.
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return kNoDescriptorLimit;
  return int64_t(limit.rlim_cur);
}

bool IsDescriptorShortage(int code) {
  // EMFILE is this process's own limit, ENFILE the whole system's.
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void KeepSpareDescriptor() {
  if (gSpare >= 0) return;
  int saved = errno;
  // A failed open leaves -1, so the next call tries again.
  gSpare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  errno = saved;
}

void ReleaseSpareDescriptor() {
  if (gSpare < 0) return;
  // The caller may still have to report the error that made it need the spare.
  int saved = errno;
  ::close(gSpare);
  gSpare = -1;
  errno = saved;
}

}  // namespace plat
