// The small-file cache: the bytes of small static files kept by local path, shared by every
// worker, so a request for one costs no open and, between two checks, not even a stat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/files.h"

namespace olb {

// Files up to this size are kept; larger ones are sent from their descriptor each time.
constexpr uint64_t kCachedFileMaxBytes = 64 * 1024;
// Files up to this size may also be read whole for one answer and sent from memory, so
// that the answer goes out with no read of the disk between its sends (see ReadWholeFile).
constexpr uint64_t kReadWholeMaxBytes = 256 * 1024;
// What the whole cache may hold: the bytes of its files, their paths and a fixed cost per
// entry. Kept small: resident memory is part of the server's footprint.
constexpr size_t kFileCacheBudgetBytes = 2 * 1024 * 1024;
constexpr size_t kFileCacheMaxEntries = 1024;
constexpr size_t kFileCacheEntryOverhead = 128;  // the entry's records, counted in the budget
// How long an entry is trusted before one stat checks it again.
constexpr int kFileCacheCheckMs = 1000;
// A file written this close to the moment it was read may be written again within the
// same tick of the file system's clock without any field of its stamp moving: its stamp is
// not trusted, and such an entry is read again at its next check.
constexpr int64_t kRacyStampMarginMs = 2000;

// One version of a small file, read whole; immutable once made, shared by reference.
struct CachedFile {
  plat::FileStamp stamp;     // of the open descriptor, the same before and after the read
  int64_t modifiedUnix = 0;  // the last-write time in seconds, for Last-Modified
  std::unique_ptr<char[]> bytes;
};
using CachedFileRef = std::shared_ptr<const CachedFile>;

// The rules, without files or clocks.
// True when an entry checked at `checkedMs` must be checked again at `nowMs`.
bool FileCheckIsDue(int64_t checkedMs, int64_t nowMs, int intervalMs);
// True when a stamp may change unseen: the file was written or changed within
// kRacyStampMarginMs of `readUnixMs` (or after it, by a clock that went back).
bool StampIsRacy(const plat::FileStamp& stamp, int64_t readUnixMs);
// True when the entry still answers for the file after a check: the stat found a regular
// file (`statOk`) with the same stamp, and the entry's stamp was not racy.
bool EntryStillValid(const plat::FileStamp& cached, bool racy, bool statOk,
                     const plat::FileStamp& now);
// True when a read gave a whole version: a non-empty file whose stamp did not move while
// it was read and whose read gave exactly its size.
bool ReadIsWhole(const plat::FileStamp& before, const plat::FileStamp& after, int64_t bytesRead);
// True when a read may be kept: a whole read of a small file.
bool ReadMayBeCached(const plat::FileStamp& before, const plat::FileStamp& after,
                     int64_t bytesRead);
// What an entry costs in the budget.
size_t EntryCost(size_t pathLength, uint64_t fileSize);

// A bounded table of entries by path, least recently used evicted first. Not locked.
class FileCacheTable {
 public:
  FileCacheTable(size_t budgetBytes, size_t maxEntries)
      : budgetBytes_(budgetBytes), maxEntries_(maxEntries) {}

  struct Found {
    CachedFileRef file;
    int64_t checkedMs = 0;
    bool racy = false;
  };
  // The entry of `path`, now the most recently used. False when there is none.
  bool Find(std::string_view path, Found* out);
  // Puts `file` in (replacing an entry of the same path), evicting the least recently used
  // entries until it fits. False when it cannot fit even in an empty table.
  bool Insert(std::string_view path, CachedFileRef file, int64_t checkedMs, bool racy);
  // Marks the entry of `path` checked at `nowMs`, when it is still `file`.
  void MarkChecked(std::string_view path, const CachedFile* file, int64_t nowMs);
  // Removes the entry of `path` when it is still `file`.
  void Remove(std::string_view path, const CachedFile* file);
  void Clear();
  bool Contains(std::string_view path) const { return index_.count(path) != 0; }
  size_t bytes() const { return bytes_; }
  size_t count() const { return index_.size(); }

 private:
  struct Entry {
    std::string path;
    CachedFileRef file;
    int64_t checkedMs = 0;
    bool racy = false;
    size_t cost = 0;
  };
  using List = std::list<Entry>;  // most recently used first
  void Erase(List::iterator it);

  size_t budgetBytes_;
  size_t maxEntries_;
  size_t bytes_ = 0;
  List order_;
  // Keys view the paths held by the entries themselves.
  std::unordered_map<std::string_view, List::iterator> index_;
};

// A table and its lock. Nothing but table work happens under the lock. The server's
// paths are spread over kFileCacheShards of them, each with its share of the budget.
constexpr size_t kFileCacheShards = 8;
struct FileCacheShard {
  FileCacheShard()
      : table(kFileCacheBudgetBytes / kFileCacheShards, kFileCacheMaxEntries / kFileCacheShards) {}
  FileCacheShard(size_t budgetBytes, size_t maxEntries) : table(budgetBytes, maxEntries) {}
  std::mutex lock;
  FileCacheTable table;
};

// Looks at a file's stamp: 0 with the stamp of a regular file, -1 otherwise.
using StampReader = int (*)(const char* path, plat::FileStamp* out);

// One lookup: the entry of `path` when it is trusted at `nowMs` or passes a check made
// with `readStamp` (the lock is not held meanwhile); an entry that fails is removed.
// nullptr when there is none to use.
CachedFileRef LookupInShard(FileCacheShard& shard, const char* path, int64_t nowMs, int intervalMs,
                            StampReader readStamp);

// The server's cache, shared by all workers.
// The entry of `path` that may answer a request now, or nullptr.
CachedFileRef FindCachedFile(const char* path);
// Reads the small file open in `file` (whose stamp `info` gives) and keeps it. The entry,
// also when the cache had no room for it; nullptr when the file is not small, is empty, or
// changed while it was read.
CachedFileRef CacheOpenedFile(const char* path, const plat::FileHandle& file,
                              const plat::FileInfo& info);
// Reads the file open in `file` whole into a version that is not kept, for one answer.
// nullptr when it is empty, larger than `maxBytes`, or changed while it was read.
CachedFileRef ReadWholeFile(const plat::FileHandle& file, const plat::FileInfo& info,
                            uint64_t maxBytes);
// Forgets every entry: a new configuration can give a path another meaning.
void ClearFileCache();
// How long entries are trusted between checks (tests shorten it).
void SetFileCacheCheckInterval(int intervalMs);
// Entries and budget bytes in use, over all shards.
struct FileCacheUsage {
  size_t entries = 0;
  size_t bytes = 0;
};
FileCacheUsage CurrentFileCacheUsage();

}  // namespace olb
