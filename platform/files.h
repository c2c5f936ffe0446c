// Files and paths: attribute queries, whole-record appends, atomic rewrites, and the
// read-only handle that the socket layer sends from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

constexpr char kPathSeparator = '/';
// True for either separator that paths and URLs may carry ("/" and "\").
inline bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

enum class PathKind { kMissing, kFile, kDirectory };
PathKind GetPathKind(const char* path);

struct FileInfo {
  uint64_t size = 0;
  int64_t modifiedUnix = 0;  // last-write time, seconds since 1970 UTC
};
// Size and last-write time of a file. -1 when it is missing or is a directory (opening
// a directory as a file fails, as on Windows).
[[nodiscard]] int GetFileInfo(const char* path, FileInfo* out);

// A file opened for reading. Move-only; closed by the destructor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(intptr_t native) : native_(native) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : native_(other.native_) { other.native_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  ~FileHandle() { Close(); }
  [[nodiscard]] bool valid() const { return native_ != -1; }
  intptr_t native() const { return native_; }
  void Close();

 private:
  intptr_t native_ = -1;
};

// Opens an existing regular file for reading; -1 for a missing file or a directory.
[[nodiscard]] int OpenFileRead(const char* path, FileHandle* out, uint64_t* size);

// Opens (creating when missing) and appends `length` bytes at the end in one write, then
// closes. 0, or -1 when the file cannot be opened or written; a record written only in
// part is removed again.
[[nodiscard]] int AppendToFile(const char* path, const void* data, size_t length);

// Reads a whole file. 0, or -1.
[[nodiscard]] int ReadWholeFile(const char* path, std::string* out);

// Writes a new file beside `path` and renames it over, so a reader sees the old file or
// the new one, never half of it. The new file is readable by its owner only. 0, or -1.
[[nodiscard]] int WriteFileAtomic(const char* path, const void* data, size_t length);

// Replaces the content of `path` as one step, for files rewritten many times a second (the
// INI logs): the new content is written into a spare file beside it (PATH.next), which is
// then swapped in atomically, so a reader sees the old file or the new one, never half of
// it, and the previous version stays as PATH.prev. A failed write leaves PATH and PATH.prev
// as they were. 0, or -1.
[[nodiscard]] int ReplaceFile(const char* path, const void* data, size_t length);

// Sets a file's last-write time (seconds since 1970 UTC). 0, or -1.
[[nodiscard]] int SetFileModifiedTime(const char* path, int64_t unixSeconds);

[[nodiscard]] int RemoveFile(const char* path);
[[nodiscard]] int MakeDirectory(const char* path);  // 0 also when it exists

// The current directory, without a trailing separator (except for the root).
[[nodiscard]] int GetCurrentDir(char* buffer, size_t size);
// The directory that holds the running executable, without a trailing separator.
[[nodiscard]] int GetExecutableDir(char* buffer, size_t size);

}  // namespace plat
