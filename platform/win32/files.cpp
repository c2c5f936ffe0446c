// Files and paths on Windows. Every file is opened with all three share modes, so a reader
// never stops a writer from replacing or removing the name (log rotation, atomic rewrites).
#include "platform/win32/windows_api.h"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/win32/owner_only.h"

namespace plat {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kNsPerTick = 100;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
// A replace that meets a reader without the delete share mode (another program) is tried
// again this many times, this far apart.
constexpr int kReplaceTries = 20;
constexpr DWORD kReplaceRetryMs = 10;
// The largest single ReadFile or WriteFile.
constexpr size_t kMaxTransfer = 1u << 30;
// Room for the long form of a path.
constexpr size_t kLongPathRoom = 4096;

HANDLE Native(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

int64_t TicksOf(const FILETIME& ft) {
  return int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
int64_t TicksOf(const LARGE_INTEGER& value) { return int64_t(value.QuadPart); }

int64_t UnixSecondsOf(int64_t ticks) {
  return ticks / kTicksPerSecond - kSecondsFrom1601To1970;
}
int64_t UnixNsOf(int64_t ticks) {
  return (ticks - kSecondsFrom1601To1970 * kTicksPerSecond) * kNsPerTick;
}

uint64_t SizeOf(DWORD high, DWORD low) { return (uint64_t(high) << 32) | low; }

// True for a name that the system takes as a device wherever it stands, with any extension:
// CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$.
bool IsDeviceName(const char* name, size_t length) {
  size_t stem = 0;
  while (stem < length && name[stem] != '.') ++stem;
  while (stem > 0 && name[stem - 1] == ' ') --stem;
  char upper[8];
  if (stem < 3 || stem > 7) return false;
  for (size_t i = 0; i < stem; ++i)
    upper[i] = (name[i] >= 'a' && name[i] <= 'z') ? char(name[i] - 'a' + 'A') : name[i];
  upper[stem] = '\0';
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (std::strcmp(upper, device) == 0) return true;
  return stem == 4 && (std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// True when the name that ends `path` at `end` is the short (8.3) alias of a longer name:
// "PRIVAT~1" reaches the folder "private-area" under a name that no rule about that folder
// mentions. Only names with a "~" are looked at; a name the system does not find is no
// alias.
bool IsShortAlias(const char* path, const char* end, size_t nameLength) {
  if (std::memchr(end - nameLength, '~', nameLength) == nullptr) return false;
  std::string prefix(path, size_t(end - path));
  char longPath[kLongPathRoom];
  DWORD length = ::GetLongPathNameA(prefix.c_str(), longPath, sizeof longPath);
  if (length == 0 || length >= sizeof longPath) return false;
  size_t cut = length;
  while (cut > 0 && !IsPathSeparator(longPath[cut - 1])) --cut;
  const char* longName = longPath + cut;
  return length - cut != nameLength || ::_strnicmp(longName, end - nameLength, nameLength) != 0;
}

// False for a path that Windows would read as another name than it shows: a name that ends
// in a dot or a blank (the system drops them, so "script.pl." opens "script.pl" under
// another extension), a colon after the drive (a file's named stream, "page::$DATA"),
// a device's name (which opens the device in any folder) and a short alias of a longer
// name. Such a path is treated as missing, so no check made on its text is walked around.
bool PlainPath(const char* path) {
  const char* start = path;
  if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':')
    start = path + 2;
  size_t nameLength = 0;
  for (const char* c = start;; ++c) {
    if (*c == ':') return false;
    if (*c == '\0' || IsPathSeparator(*c)) {
      if (nameLength > 0) {
        if (IsDeviceName(c - nameLength, nameLength)) return false;
        char last = c[-1];
        bool dotsAlone = last == '.' && (nameLength == 1 || (nameLength == 2 && c[-2] == '.'));
        if (!dotsAlone && (last == '.' || last == ' ')) return false;
        if (IsShortAlias(path, c, nameLength)) return false;
      }
      if (*c == '\0') return true;
      nameLength = 0;
      continue;
    }
    ++nameLength;
  }
}

bool RefuseUnlessPlain(const char* path) {
  if (PlainPath(path)) return false;
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  return true;
}

HANDLE OpenForQuery(const char* path) {
  if (RefuseUnlessPlain(path)) return INVALID_HANDLE_VALUE;
  // No access to the data: a file that another program holds open exclusively is still seen.
  return ::CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The stamp of an open file, and whether it is a regular file (not a directory, not a
// device). 0, or -1.
int StampOfHandle(HANDLE handle, FileStamp* out, bool* regular) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return -1;
  FILE_BASIC_INFO basic;
  int64_t changed = TicksOf(info.ftLastWriteTime);
  if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    changed = TicksOf(basic.ChangeTime);
  out->size = SizeOf(info.nFileSizeHigh, info.nFileSizeLow);
  out->modifiedNs = UnixNsOf(TicksOf(info.ftLastWriteTime));
  out->changedNs = UnixNsOf(changed);
  out->device = info.dwVolumeSerialNumber;
  out->number = SizeOf(info.nFileIndexHigh, info.nFileIndexLow);
  if (regular != nullptr) {
    *regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
               ::GetFileType(handle) == FILE_TYPE_DISK;
  }
  return 0;
}

void FillFileInfo(const FileStamp& stamp, FileInfo* out) {
  out->size = stamp.size;
  out->modifiedUnix = stamp.modifiedNs / 1000000000;
  if (stamp.modifiedNs < 0 && stamp.modifiedNs % 1000000000 != 0) --out->modifiedUnix;
  out->stamp = stamp;
}

// The stamp of the regular file a path names. 0, or -1 (a directory or device fails).
int StampOfPath(const char* path, FileStamp* out) {
  HANDLE handle = OpenForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  bool regular = false;
  int result = StampOfHandle(handle, out, &regular);
  ::CloseHandle(handle);
  if (result == 0 && !regular) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return result;
}

int WriteAll(HANDLE handle, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    DWORD step = DWORD(length < kMaxTransfer ? length : kMaxTransfer);
    DWORD written = 0;
    if (!::WriteFile(handle, p, step, &written, nullptr) || written == 0) return -1;
    p += written;
    length -= written;
  }
  return 0;
}

}  // namespace

void FileHandle::Close() {
  if (native_ != -1) {
    DWORD saved = ::GetLastError();
    ::CloseHandle(reinterpret_cast<HANDLE>(native_));
    native_ = -1;
    ::SetLastError(saved);
  }
}

PathKind GetPathKind(const char* path) {
  if (RefuseUnlessPlain(path)) return PathKind::kMissing;
  DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kDirectory : PathKind::kFile;
}

int GetFileInfo(const char* path, FileInfo* out) {
  FileStamp stamp;
  if (StampOfPath(path, &stamp) != 0) return -1;
  FillFileInfo(stamp, out);
  return 0;
}

int GetFileStamp(const char* path, FileStamp* out) { return StampOfPath(path, out); }

int GetOpenFileStamp(const FileHandle& file, FileStamp* out) {
  return StampOfHandle(Native(file), out, nullptr);
}

int ReadDirectory(const char* path, DirectoryVisitor visit, void* context) {
  if (RefuseUnlessPlain(path)) return -1;
  std::string pattern(path);
  if (pattern.empty() || !IsPathSeparator(pattern.back())) pattern += kPathSeparator;
  pattern += '*';
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return -1;
  int result = 0;
  for (;;) {
    DirectoryEntry entry;
    entry.name = found.cFileName;
    entry.nameLength = std::strlen(found.cFileName);
    entry.isDirectory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.size = SizeOf(found.nFileSizeHigh, found.nFileSizeLow);
    entry.modifiedUnix = UnixSecondsOf(TicksOf(found.ftLastWriteTime));
    if (visit(entry, context) != 0) break;
    if (!::FindNextFileA(search, &found)) {
      if (::GetLastError() != ERROR_NO_MORE_FILES) result = -1;
      break;
    }
  }
  DWORD saved = ::GetLastError();
  ::FindClose(search);
  ::SetLastError(saved);
  return result;
}

int OpenRegularFile(const char* path, FileHandle* out, FileInfo* info, OpenError* error) {
  OpenError ignored;
  OpenError& why = error != nullptr ? *error : ignored;
  why = OpenError::kNone;
  if (RefuseUnlessPlain(path)) {
    why = OpenError::kMissing;
    return -1;
  }
  HANDLE handle = ::CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
        code == ERROR_INVALID_NAME || code == ERROR_BAD_NETPATH) {
      why = OpenError::kMissing;
    } else if (code == ERROR_ACCESS_DENIED && GetPathKind(path) == PathKind::kDirectory) {
      // Opening a directory as a file is refused as access denied; it is no file.
      why = OpenError::kNotRegular;
    } else if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
      why = OpenError::kDenied;
    } else {
      why = OpenError::kOther;
    }
    ::SetLastError(code);
    return -1;
  }
  FileHandle file(reinterpret_cast<intptr_t>(handle));
  FileStamp stamp;
  bool regular = false;
  if (StampOfHandle(handle, &stamp, &regular) != 0) {
    why = OpenError::kOther;
    return -1;
  }
  if (!regular) {
    // A device name (CON, NUL, a pipe) opens as a file but is never read from.
    why = OpenError::kNotRegular;
    ::SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  FillFileInfo(stamp, info);
  *out = std::move(file);
  return 0;
}

int CreateTemporaryFile(const char* directory, FileHandle* out) {
  static std::atomic<unsigned> counter{0};
  constexpr int kNameTries = 100;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string name = std::string(directory) + "olb" + std::to_string(::GetCurrentProcessId()) +
                       "-" + std::to_string(counter.fetch_add(1)) + ".tmp";
    // Removed by the system when the last handle closes, also when the program ends.
    // A request body may carry secrets: only this program's user may read it.
    HANDLE handle = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll,
                                  OwnerOnlyAttributes(), CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_FLAG_DELETE_ON_CLOSE,
                                  nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      *out = FileHandle(reinterpret_cast<intptr_t>(handle));
      return 0;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return -1;
  }
  return -1;
}

int WriteFileAll(const FileHandle& file, const void* data, size_t length) {
  return WriteAll(Native(file), data, length);
}

long ReadFileBlock(const FileHandle& file, void* buffer, size_t size) {
  DWORD step = DWORD(size < kMaxTransfer ? size : kMaxTransfer);
  DWORD got = 0;
  if (!::ReadFile(Native(file), buffer, step, &got, nullptr)) {
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return long(got);
}

namespace {

HANDLE OpenAppending(const char* path) {
  // Write access (not append-only) so that a record written in part can be cut off again;
  // every write still lands at the end (WriteAtEnd).
  return ::CreateFileA(path, GENERIC_WRITE | GENERIC_READ, kShareAll, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One record at the end of the file, whatever other writers appended meanwhile. 0, or -1;
// a record written in part is taken back, so the next one does not begin in its middle.
int AppendRecord(HANDLE handle, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  size_t written = 0;
  while (written < length) {
    size_t left = length - written;
    DWORD step = DWORD(left < kMaxTransfer ? left : kMaxTransfer);
    OVERLAPPED at = {};
    at.Offset = 0xFFFFFFFF;  // both halves all ones: write at the end of the file
    at.OffsetHigh = 0xFFFFFFFF;
    DWORD done = 0;
    if (!::WriteFile(handle, p + written, step, &done, &at) || done == 0) {
      DWORD saved = ::GetLastError();
      LARGE_INTEGER size;
      if (written > 0 && ::GetFileSizeEx(handle, &size) &&
          uint64_t(size.QuadPart) >= written) {
        FILE_END_OF_FILE_INFO end;
        end.EndOfFile.QuadPart = LONGLONG(uint64_t(size.QuadPart) - written);
        (void)::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end);
      }
      ::SetLastError(saved);
      return -1;
    }
    written += done;
  }
  return 0;
}

int IdentityOfHandle(HANDLE handle, FileIdentity* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return -1;
  out->device = info.dwVolumeSerialNumber;
  out->number = SizeOf(info.nFileIndexHigh, info.nFileIndexLow);
  return 0;
}

// Replaces `to` with `from` by name, trying again while another program's handle without
// the delete share mode holds `to` for a moment. True when done.
// One rename that replaces `to`: the name leads to the old file or the new one at every
// moment, and the move is on the disk when it returns.
bool MoveOver(const char* from, const char* to) {
  for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
    if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) return false;
    ::Sleep(kReplaceRetryMs);
  }
  return false;
}

}  // namespace

int AppendToFile(const char* path, const void* data, size_t length) {
  HANDLE handle = OpenAppending(path);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  int result = AppendRecord(handle, data, length);
  DWORD saved = ::GetLastError();
  if (!::CloseHandle(handle) && result == 0) return -1;
  ::SetLastError(saved);
  return result;
}

int OpenFileForAppend(const char* path, FileHandle* out, FileIdentity* identity) {
  HANDLE handle = OpenAppending(path);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  FileHandle file(reinterpret_cast<intptr_t>(handle));
  if (identity != nullptr && IdentityOfHandle(handle, identity) != 0) return -1;
  *out = std::move(file);
  return 0;
}

int AppendToOpenFile(const FileHandle& file, const void* data, size_t length) {
  if (!file.valid()) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return -1;
  }
  return AppendRecord(Native(file), data, length);
}

int GetFileIdentity(const char* path, FileIdentity* out) {
  HANDLE handle = OpenForQuery(path);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  int result = IdentityOfHandle(handle, out);
  ::CloseHandle(handle);
  return result;
}

int WriteFileAtomic(const char* path, const void* data, size_t length) {
  static std::atomic<unsigned> counter{0};
  std::string temp = std::string(path) + ".tmp." + std::to_string(::GetCurrentProcessId()) +
                     "." + std::to_string(counter.fetch_add(1));
  // Owner-only from the start: the configuration this writes holds password hashes. The
  // move keeps the file's own list of access.
  HANDLE handle = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, OwnerOnlyAttributes(),
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  int result = WriteAll(handle, data, length);
  if (result == 0 && !::FlushFileBuffers(handle)) result = -1;
  if (!::CloseHandle(handle)) result = -1;
  if (result == 0 && !MoveOver(temp.c_str(), path)) result = -1;
  if (result != 0) {
    DWORD saved = ::GetLastError();
    ::DeleteFileA(temp.c_str());
    ::SetLastError(saved);
  }
  return result;
}

int ReplaceFileContent(const char* path, const void* data, size_t length) {
  // The new content goes into the spare PATH.next, which then takes PATH's name in one
  // rename. ReplaceFile is not used: it moves PATH away to its backup name first, so for a
  // moment (and after a crash in that moment) PATH is missing. A write that fails touches
  // only the spare.
  std::string next = std::string(path) + kReplaceSpareSuffix;
  std::string previous = std::string(path) + kReplacePreviousSuffix;
  HANDLE handle = ::CreateFileA(next.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  int result = WriteAll(handle, data, length);
  DWORD saved = ::GetLastError();
  if (!::CloseHandle(handle) && result == 0) {
    result = -1;
    saved = ::GetLastError();
  }
  if (result != 0) {
    ::SetLastError(saved);
    return -1;
  }
  // The version about to be replaced keeps a second name, PATH.prev, made before the rename
  // so that PATH itself is never touched. A file system without second names keeps none.
  if (GetPathKind(path) == PathKind::kFile) {
    (void)::DeleteFileA(previous.c_str());
    (void)::CreateHardLinkA(previous.c_str(), path, nullptr);
  }
  return MoveOver(next.c_str(), path) ? 0 : -1;
}

int MoveFileOver(const char* from, const char* to) { return MoveOver(from, to) ? 0 : -1; }

int SetFileModifiedTime(const char* path, int64_t unixSeconds) {
  HANDLE handle = ::CreateFileA(path, FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  uint64_t ticks = uint64_t((unixSeconds + kSecondsFrom1601To1970) * kTicksPerSecond);
  FILETIME ft;
  ft.dwLowDateTime = DWORD(ticks);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  bool ok = ::SetFileTime(handle, nullptr, nullptr, &ft) != 0;
  DWORD saved = ::GetLastError();
  ::CloseHandle(handle);
  ::SetLastError(saved);
  return ok ? 0 : -1;
}

int RemoveFile(const char* path) { return ::DeleteFileA(path) ? 0 : -1; }

int MakeDirectory(const char* path) {
  if (::CreateDirectoryA(path, nullptr)) return 0;
  return (::GetLastError() == ERROR_ALREADY_EXISTS && GetPathKind(path) == PathKind::kDirectory)
             ? 0
             : -1;
}

namespace {

// Cuts a trailing separator, except after the root of a drive ("C:\") or the root ("\").
void TrimTrailingSeparator(char* path) {
  size_t length = std::strlen(path);
  if (length == 0 || !IsPathSeparator(path[length - 1])) return;
  bool root = length == 1 || (length == 3 && path[1] == ':');
  if (!root) path[length - 1] = '\0';
}

}  // namespace

int GetCurrentDir(char* buffer, size_t size) {
  if (size == 0) return -1;
  DWORD length = ::GetCurrentDirectoryA(DWORD(size), buffer);
  if (length == 0 || length >= size) return -1;
  TrimTrailingSeparator(buffer);
  return 0;
}

int GetExecutableDir(char* buffer, size_t size) {
  if (size == 0) return -1;
  DWORD length = ::GetModuleFileNameA(nullptr, buffer, DWORD(size));
  if (length == 0 || length >= size) return -1;
  char* cut = nullptr;
  for (char* c = buffer; *c != '\0'; ++c)
    if (IsPathSeparator(*c)) cut = c;
  if (cut == nullptr) return -1;
  // "C:\olbrek.exe" keeps the drive's root.
  if (cut == buffer || (cut == buffer + 2 && buffer[1] == ':')) cut[1] = '\0';
  else *cut = '\0';
  return 0;
}

}  // namespace plat
