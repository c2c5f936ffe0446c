// Scratch files on POSIX: owner-only files made with O_EXCL after the old name is removed,
// so a planted link or a second name of another file is never followed or truncated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace plat {
namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int CreateScratchFile(const char* path, FileHandle* out) {
  // Removing the name first drops a link, a leftover file or another file's second name;
  // O_EXCL then refuses anything that appears under it in between.
  if (::unlink(path) != 0 && errno != ENOENT) return -1;
  int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) return -1;
  *out = FileHandle(fd);
  return 0;
}

int OpenScratchFileForAppend(const char* path, FileHandle* out) {
  // O_NONBLOCK: a FIFO under the name must not hold the caller until a reader comes.
  int fd = OpenRetrying(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd >= 0) {
    FileHandle file(fd);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_uid == ::geteuid() && ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND) == 0 &&
        ::fchmod(fd, kOwnerOnly) == 0) {
      *out = std::move(file);
      return 0;
    }
  }
  return CreateScratchFile(path, out);
}

int RewindFile(const FileHandle& file) {
  return ::lseek(int(file.native()), 0, SEEK_SET) == 0 ? 0 : -1;
}

long ReadFileAt(const FileHandle& file, uint64_t offset, void* destination, size_t capacity) {
  for (;;) {
    ssize_t n = ::pread(int(file.native()), destination, capacity, off_t(offset));
    if (n >= 0) return long(n);
    if (errno != EINTR) return -1;
  }
}

int GetOpenFileSize(const FileHandle& file, uint64_t* size) {
  struct stat st;
  if (::fstat(int(file.native()), &st) != 0) return -1;
  *size = uint64_t(st.st_size);
  return 0;
}

bool IsAbsolutePath(const char* path) {
  return path[0] == '/';
}

}  // namespace plat
