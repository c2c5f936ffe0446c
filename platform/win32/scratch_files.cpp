// Scratch files on Windows: the old name is removed and the file made anew with CREATE_NEW
// and owner-only access, so a leftover file, a planted link or junction or another file's
// second name is never followed, truncated or written through.
#include "platform/win32/windows_api.h"

#include <utility>

#include "platform/files.h"
#include "platform/win32/owner_only.h"

namespace plat {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE Native(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

}  // namespace

int CreateScratchFile(const char* path, FileHandle* out) {
  if (!::DeleteFileA(path)) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return -1;
  }
  // A link is opened as itself, never followed; CREATE_NEW refuses a name that appeared in
  // between.
  HANDLE handle = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                OwnerOnlyAttributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  *out = FileHandle(reinterpret_cast<intptr_t>(handle));
  return 0;
}

int OpenScratchFileForAppend(const char* path, FileHandle* out) {
  HANDLE handle = ::CreateFileA(path,
                                FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE |
                                    READ_CONTROL | WRITE_DAC,
                                kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    FileHandle file(reinterpret_cast<intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION info;
    // Only a plain file with this one name (no link, directory, device or second name),
    // of this program's user, and from now on for that user alone.
    if (::GetFileType(handle) == FILE_TYPE_DISK &&
        ::GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        info.nNumberOfLinks == 1 && MakeOwnerOnly(handle)) {
      *out = std::move(file);
      return 0;
    }
  }
  return CreateScratchFile(path, out);
}

int RewindFile(const FileHandle& file) {
  LARGE_INTEGER start = {};
  return ::SetFilePointerEx(Native(file), start, nullptr, FILE_BEGIN) ? 0 : -1;
}

long ReadFileAt(const FileHandle& file, uint64_t offset, void* destination, size_t capacity) {
  // A read at an offset moves a synchronous handle's position: it is put back afterwards.
  HANDLE handle = Native(file);
  LARGE_INTEGER zero = {};
  LARGE_INTEGER position = {};
  if (!::SetFilePointerEx(handle, zero, &position, FILE_CURRENT)) return -1;
  constexpr size_t kMaxRead = 1u << 30;
  OVERLAPPED at = {};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  DWORD got = 0;
  long result;
  if (::ReadFile(handle, destination, DWORD(capacity < kMaxRead ? capacity : kMaxRead), &got,
                 &at)) {
    result = long(got);
  } else {
    result = ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  DWORD saved = ::GetLastError();
  (void)::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN);
  ::SetLastError(saved);
  return result;
}

int GetOpenFileSize(const FileHandle& file, uint64_t* size) {
  LARGE_INTEGER value;
  if (!::GetFileSizeEx(Native(file), &value)) return -1;
  *size = uint64_t(value.QuadPart);
  return 0;
}

bool IsAbsolutePath(const char* path) {
  // "C:\...", "C:/...", "\\server\share\..." and "\..." (the root of the current drive):
  // none depends on the current directory.
  if (IsPathSeparator(path[0])) return true;
  bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
  return letter && path[1] == ':' && IsPathSeparator(path[2]);
}

}  // namespace plat
