// Files and paths: attribute queries, whole-record appends, atomic rewrites, and the
// read-only handle that the socket layer sends from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// kPathSeparator, the system's own separator, comes from the backend's folder.
#include "path_separator.h"

namespace plat {

// True for either separator that paths and URLs may carry ("/" and "\").
inline bool IsPathSeparator(char c) { return c == '/' || c == '\\'; }

enum class PathKind { kMissing, kFile, kDirectory };
PathKind GetPathKind(const char* path);

// What one look at a file tells of the version a name leads to: a write, a truncation, a
// change of permissions or another file put in its place moves at least one field.
struct FileStamp {
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // last write, nanoseconds since 1970 UTC
  int64_t changedNs = 0;   // last change of the file's status (permissions, links)
  uint64_t device = 0;
  uint64_t number = 0;
  bool operator==(const FileStamp&) const = default;
};

struct FileInfo {
  uint64_t size = 0;
  int64_t modifiedUnix = 0;  // last-write time, seconds since 1970 UTC
  FileStamp stamp;           // the whole stamp the size and time came from
};
// Size and last-write time of a file. -1 when it is missing or is not a regular file (a
// directory fails, as on Windows; so do FIFOs, sockets and devices).
[[nodiscard]] int GetFileInfo(const char* path, FileInfo* out);
// The stamp of the regular file `path` names now (links followed), in one look. 0, or -1
// when nothing is there or it is not a regular file.
[[nodiscard]] int GetFileStamp(const char* path, FileStamp* out);

// One entry of a directory as ReadDirectory gives it out; `name` lives until the visitor
// returns.
struct DirectoryEntry {
  const char* name = nullptr;  // NUL-terminated, at most the file system's 255 bytes
  size_t nameLength = 0;
  bool isDirectory = false;
  uint64_t size = 0;         // the whole size (a directory's is whatever the system says)
  int64_t modifiedUnix = 0;  // last-write time, seconds since 1970 UTC
};
// Called for each entry; a nonzero result stops the reading.
using DirectoryVisitor = int (*)(const DirectoryEntry& entry, void* context);
// Reads the directory once, in the system's order, "." and ".." included as the directory
// search gives them, and hands each entry to `visit`; no entry is opened. A symbolic link
// is described by its target; a link whose target is missing is a file of size 0 with the
// link's own time. An entry removed while the directory is read is left out. 0 when every
// entry was visited or the visitor stopped; -1 when the directory cannot be opened or read
// (the system's error is kept).
[[nodiscard]] int ReadDirectory(const char* path, DirectoryVisitor visit, void* context);

// An open file. Move-only; closed by the destructor.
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

// Why a file could not be opened for sending.
enum class OpenError { kNone, kMissing, kNotRegular, kDenied, kOther };
// Opens an existing regular file for reading without ever waiting: a FIFO, a device or a
// directory is refused (kNotRegular), never read. Size and last-write time come from the
// open descriptor, so they describe the very bytes that will be read. 0, or -1 with
// `error` (when given) saying why.
[[nodiscard]] int OpenRegularFile(const char* path, FileHandle* out, FileInfo* info,
                                  OpenError* error = nullptr);
// OpenRegularFile without the time: -1 for a missing file, a directory or a special file.
[[nodiscard]] int OpenFileRead(const char* path, FileHandle* out, uint64_t* size);

// Creates a file for reading and writing in `directory` (ending with a separator) that only
// its owner may open and that has no name: it disappears when the handle is closed, also
// when the program ends without closing it. 0, or -1.
[[nodiscard]] int CreateTemporaryFile(const char* directory, FileHandle* out);
// Scratch files: the working files of one task in a directory the server owns (a script's
// standard input, output and error). Each is readable and writable by its owner only, and
// whatever its name already held (a leftover file, a planted link or another file's second
// name) is never followed, truncated or written through.
// Replaces whatever `path` names with a new empty file, open for reading and writing. 0, or -1.
[[nodiscard]] int CreateScratchFile(const char* path, FileHandle* out);
// Opens the scratch file at `path` for appending when it is a plain file of this server's
// own with no other name; otherwise replaces it as CreateScratchFile does. 0, or -1.
[[nodiscard]] int OpenScratchFileForAppend(const char* path, FileHandle* out);
// Writes all `length` bytes at the file's position. 0, or -1.
[[nodiscard]] int WriteFileAll(const FileHandle& file, const void* data, size_t length);
// Moves the file's position back to its start. 0, or -1.
[[nodiscard]] int RewindFile(const FileHandle& file);
// Reads at most `capacity` bytes from `offset` without moving the position: the count
// (0 at the end), or -1.
[[nodiscard]] long ReadFileAt(const FileHandle& file, uint64_t offset, void* destination,
                              size_t capacity);
// The current size of an open file. 0, or -1.
[[nodiscard]] int GetOpenFileSize(const FileHandle& file, uint64_t* size);
// The stamp of an open file as it is now. 0, or -1.
[[nodiscard]] int GetOpenFileStamp(const FileHandle& file, FileStamp* out);

// True for a path that does not depend on the current directory.
bool IsAbsolutePath(const char* path);

// Reads the next at most `size` bytes of an open file: their number, 0 at the end, or -1.
[[nodiscard]] long ReadFileBlock(const FileHandle& file, void* buffer, size_t size);

// Opens (creating when missing) and appends `length` bytes at the end in one write, then
// closes. 0, or -1 when the file cannot be opened or written; a record written only in
// part is removed again.
[[nodiscard]] int AppendToFile(const char* path, const void* data, size_t length);

// Which file a name leads to, so a file held open can tell that its name was moved away
// or removed (log rotation). Two identities are equal when they name the same file.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t number = 0;
  bool operator==(const FileIdentity&) const = default;
};
// Opens (creating when missing) a file that records are appended to while it stays open,
// and says which file it is. 0, or -1.
[[nodiscard]] int OpenFileForAppend(const char* path, FileHandle* out, FileIdentity* identity);
// Appends `length` bytes at the end of a file from OpenFileForAppend in one write. 0, or
// -1; a record written only in part is removed again.
[[nodiscard]] int AppendToOpenFile(const FileHandle& file, const void* data, size_t length);
// The file that `path` names now (links followed). 0, or -1 when nothing is there.
[[nodiscard]] int GetFileIdentity(const char* path, FileIdentity* out);

// Reads a whole file. 0, or -1.
[[nodiscard]] int ReadWholeFile(const char* path, std::string* out);

// Writes a new file beside `path` and renames it over, so a reader sees the old file or
// the new one, never half of it. The new file is readable by its owner only. 0, or -1.
[[nodiscard]] int WriteFileAtomic(const char* path, const void* data, size_t length);

// Replaces the content of `path` as one step, for files rewritten many times a second (the
// INI logs): the new content is written into a spare file beside it (PATH.next), which is
// then takes PATH's name in one step: PATH leads to the old file or the new one at every
// moment, so neither a reader nor a crash finds it missing or half written. The previous
// version stays as PATH.prev. A failed write leaves PATH and PATH.prev as they were. 0, or -1.
[[nodiscard]] int ReplaceFileContent(const char* path, const void* data, size_t length);
// The names ReplaceFileContent keeps beside PATH: the new content is written into the
// spare before it takes PATH's name, and the version it replaced stays as the previous one.
constexpr const char* kReplaceSpareSuffix = ".next";
constexpr const char* kReplacePreviousSuffix = ".prev";
// Brings PATH back after a run that ended in the middle of a ReplaceFileContent, and clears
// what such a run left. When PATH is missing, the newest copy beside it takes its name: the
// spare, or the previous version when that was written later (a spare that only waited for
// its next use). A spare beside a PATH that is there is removed: it may be half-written.
// Only while no ReplaceFileContent of PATH can be under way. 0, also when there was nothing
// to do; -1 when PATH stays missing beside a copy, or a stale spare stays.
[[nodiscard]] int RecoverReplacedFile(const char* path);

// Gives `from` the name `to` in one step, replacing the file `to` named: `to` leads to the
// old file or the new one at every moment. 0, or -1.
[[nodiscard]] int MoveFileOver(const char* from, const char* to);

// Sets a file's last-write time (seconds since 1970 UTC). 0, or -1.
[[nodiscard]] int SetFileModifiedTime(const char* path, int64_t unixSeconds);

[[nodiscard]] int RemoveFile(const char* path);
[[nodiscard]] int MakeDirectory(const char* path);  // 0 also when it exists

// The current directory, without a trailing separator (except for the root).
[[nodiscard]] int GetCurrentDir(char* buffer, size_t size);
// The directory that holds the running executable, without a trailing separator.
[[nodiscard]] int GetExecutableDir(char* buffer, size_t size);

}  // namespace plat
