// Reading a regular file whole, built on the backend's opening and reading.
#include <string>

#include "platform/files.h"

namespace plat {

// The size of one read while a file is read whole.
constexpr size_t kWholeFileChunk = 16384;

int OpenFileRead(const char* path, FileHandle* out, uint64_t* size) {
  FileInfo info;
  if (OpenRegularFile(path, out, &info) != 0) return -1;
  if (size != nullptr) *size = info.size;
  return 0;
}

int ReadWholeFile(const char* path, std::string* out) {
  FileHandle file;
  uint64_t size = 0;
  if (OpenFileRead(path, &file, &size) != 0) return -1;
  out->clear();
  out->reserve(size_t(size));
  char chunk[kWholeFileChunk];
  for (;;) {
    long n = ReadFileBlock(file, chunk, sizeof chunk);
    if (n < 0) return -1;
    if (n == 0) break;
    out->append(chunk, size_t(n));
  }
  return 0;
}

}  // namespace plat
