// Files and paths on POSIX.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace plat {
namespace {

// Writes all bytes, absorbing EINTR and short writes. 0, or -1.
int WriteAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += n;
    length -= size_t(n);
  }
  return 0;
}

// Only regular files are files here: a directory fails as on Windows, and a FIFO, socket
// or device, which a directory can hold and a listing shows, is never read from. 0, or -1.
int RefuseUnlessRegular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return 0;
  errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
  return -1;
}

FileStamp StampOf(const struct stat& st) {
  constexpr int64_t kNsPerSecond = 1000000000;
  FileStamp stamp;
  stamp.size = uint64_t(st.st_size);
  stamp.modifiedNs = int64_t(st.st_mtim.tv_sec) * kNsPerSecond + int64_t(st.st_mtim.tv_nsec);
  stamp.changedNs = int64_t(st.st_ctim.tv_sec) * kNsPerSecond + int64_t(st.st_ctim.tv_nsec);
  stamp.device = uint64_t(st.st_dev);
  stamp.number = uint64_t(st.st_ino);
  return stamp;
}

void FillFileInfo(const struct stat& st, FileInfo* out) {
  out->size = uint64_t(st.st_size);
  out->modifiedUnix = int64_t(st.st_mtim.tv_sec);
  out->stamp = StampOf(st);
}

}  // namespace

void FileHandle::Close() {
  if (native_ != -1) {
    ::close(int(native_));
    native_ = -1;
  }
}

PathKind GetPathKind(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return PathKind::kMissing;
  return S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kFile;
}

int GetFileInfo(const char* path, FileInfo* out) {
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  if (RefuseUnlessRegular(st) != 0) return -1;
  FillFileInfo(st, out);
  return 0;
}

int GetFileStamp(const char* path, FileStamp* out) {
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  if (RefuseUnlessRegular(st) != 0) return -1;
  *out = StampOf(st);
  return 0;
}

int GetOpenFileStamp(const FileHandle& file, FileStamp* out) {
  struct stat st;
  if (::fstat(int(file.native()), &st) != 0) return -1;
  *out = StampOf(st);
  return 0;
}

int ReadDirectory(const char* path, DirectoryVisitor visit, void* context) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  int fd = ::dirfd(dir);
  int result = 0;
  for (;;) {
    errno = 0;
    struct dirent* found = ::readdir(dir);
    if (found == nullptr) {
      if (errno != 0) result = -1;
      break;
    }
    struct stat st;
    DirectoryEntry entry;
    entry.name = found->d_name;
    entry.nameLength = std::strlen(found->d_name);
    if (::fstatat(fd, found->d_name, &st, 0) == 0) {
      entry.isDirectory = S_ISDIR(st.st_mode);
      entry.size = uint64_t(st.st_size);
    } else if (::fstatat(fd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.size = 0;  // a link whose target is missing
    } else {
      continue;  // removed since the directory was read
    }
    entry.modifiedUnix = int64_t(st.st_mtim.tv_sec);
    if (visit(entry, context) != 0) break;
  }
  int saved = errno;
  ::closedir(dir);
  errno = saved;
  return result;
}

int OpenRegularFile(const char* path, FileHandle* out, FileInfo* info, OpenError* error) {
  OpenError ignored;
  OpenError& why = error != nullptr ? *error : ignored;
  why = OpenError::kNone;
  int fd;
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    why = (errno == ENOENT || errno == ENOTDIR)   ? OpenError::kMissing
          : (errno == EACCES || errno == EPERM) ? OpenError::kDenied
                                                : OpenError::kOther;
    return -1;
  }
  FileHandle handle(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = OpenError::kOther;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    why = OpenError::kNotRegular;
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENODEV;
    return -1;
  }
  FillFileInfo(st, info);
  *out = std::move(handle);
  return 0;
}

int CreateTemporaryFile(const char* directory, FileHandle* out) {
  int fd;
  // Nameless from the start where the file system allows it.
  do {
    fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    std::string name = std::string(directory) + "olbXXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return -1;
    ::unlink(name.c_str());
  }
  *out = FileHandle(fd);
  return 0;
}

int WriteFileAll(const FileHandle& file, const void* data, size_t length) {
  return WriteAll(int(file.native()), data, length);
}

long ReadFileBlock(const FileHandle& file, void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(int(file.native()), buffer, size);
    if (n >= 0) return long(n);
    if (errno != EINTR) return -1;
  }
}

namespace {

int OpenAppending(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One record at the end of an append-mode file (O_APPEND: every write lands at the end,
// so no seek is needed). 0, or -1.
int AppendRecord(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  size_t written = 0;
  while (written < length) {
    ssize_t n = ::write(fd, p + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A record written in part (a full disk) is taken back, so the next record does
      // not begin in the middle of this one's line. The part written is the file's last
      // bytes: a write cut short by a full disk (or the size limit) leaves no room for
      // another writer's record after it.
      int saved = errno;
      struct stat st;
      if (written > 0 && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= written)
        (void)::ftruncate(fd, off_t(uint64_t(st.st_size) - written));
      errno = saved;
      return -1;
    }
    written += size_t(n);
  }
  return 0;
}

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace

int AppendToFile(const char* path, const void* data, size_t length) {
  int fd = OpenAppending(path);
  if (fd < 0) return -1;
  int result = AppendRecord(fd, data, length);
  if (::close(fd) != 0 && result == 0) result = -1;
  return result;
}

int OpenFileForAppend(const char* path, FileHandle* out, FileIdentity* identity) {
  int fd = OpenAppending(path);
  if (fd < 0) return -1;
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  if (identity != nullptr) *identity = IdentityOf(st);
  *out = std::move(file);
  return 0;
}

int AppendToOpenFile(const FileHandle& file, const void* data, size_t length) {
  if (!file.valid()) {
    errno = EBADF;
    return -1;
  }
  return AppendRecord(int(file.native()), data, length);
}

int GetFileIdentity(const char* path, FileIdentity* out) {
  struct stat st;
  if (::stat(path, &st) != 0) return -1;
  *out = IdentityOf(st);
  return 0;
}

int WriteFileAtomic(const char* path, const void* data, size_t length) {
  static std::atomic<unsigned> counter{0};
  std::string temp = std::string(path) + ".tmp." + std::to_string(::getpid()) + "." +
                     std::to_string(counter.fetch_add(1));
  int fd;
  do {
    // Owner-only from the start: the configuration this writes holds password hashes.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  // A file that replaces another keeps its group and, for that group, read access when it had
  // it (a service's configuration that an administrator edits), never more.
  struct stat old {};
  if (::stat(path, &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchown(fd, uid_t(-1), old.st_gid) == 0 && (old.st_mode & S_IRGRP) != 0)
      (void)::fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP);
  }
  int result = WriteAll(fd, data, length);
  if (::close(fd) != 0) result = -1;
  if (result == 0 && ::rename(temp.c_str(), path) != 0) result = -1;
  if (result != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return result;
}

int ReplaceFileContent(const char* path, const void* data, size_t length) {
  // Three files take turns: the new content is written into the spare PATH.next, which is
  // then swapped with PATH, and the file it held swapped with PATH.prev. A write that fails
  // (a full disk) touches only the spare, so PATH and PATH.prev both stay whole.
  std::string next = std::string(path) + kReplaceSpareSuffix;
  std::string previous = std::string(path) + kReplacePreviousSuffix;
  int fd;
  // Rewritten in place rather than truncated or created anew: on ext4 both of those force
  // the data out at the swap and cost ten times as much.
  do {
    fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  int result = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd, p + done, length - done, off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = -1;
      break;
    }
    done += size_t(n);
  }
  if (result == 0 && ::ftruncate(fd, off_t(length)) != 0) result = -1;
  int saved = errno;
  if (::close(fd) != 0 && result == 0) {
    result = -1;
    saved = errno;
  }
  if (result != 0) {
    errno = saved;
    return -1;
  }
  if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, path, RENAME_EXCHANGE) != 0) {
    // No file to swap with yet, or a file system without the swap: a plain rename, and
    // there is no previous version to keep.
    return ::rename(next.c_str(), path) == 0 ? 0 : -1;
  }
  // The spare now holds the version just replaced: it becomes PATH.prev, and the old
  // PATH.prev the spare of the next write.
  if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, previous.c_str(), RENAME_EXCHANGE) != 0)
    (void)::rename(next.c_str(), previous.c_str());
  return 0;
}

int MoveFileOver(const char* from, const char* to) {
  return ::rename(from, to) == 0 ? 0 : -1;
}

int SetFileModifiedTime(const char* path, int64_t unixSeconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(unixSeconds);
  times[1].tv_nsec = 0;
  return ::utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : -1;
}

int RemoveFile(const char* path) { return ::unlink(path) == 0 ? 0 : -1; }

int MakeDirectory(const char* path) {
  if (::mkdir(path, 0755) == 0) return 0;
  return (errno == EEXIST && GetPathKind(path) == PathKind::kDirectory) ? 0 : -1;
}

int GetCurrentDir(char* buffer, size_t size) {
  return ::getcwd(buffer, size) != nullptr ? 0 : -1;
}

int GetExecutableDir(char* buffer, size_t size) {
  if (size == 0) return -1;
  ssize_t n = ::readlink("/proc/self/exe", buffer, size - 1);
  if (n <= 0 || size_t(n) >= size - 1) return -1;
  buffer[n] = '\0';
  char* slash = std::strrchr(buffer, '/');
  if (slash == nullptr) return -1;
  if (slash == buffer) slash[1] = '\0';
  else *slash = '\0';
  return 0;
}

}  // namespace plat
