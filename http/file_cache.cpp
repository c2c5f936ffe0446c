// The small-file cache: sharded tables of whole small files, each entry trusted for a short
// interval and then checked by one stat of its path.
#include "http/file_cache.h"

#include <atomic>
#include <functional>
#include <utility>

#include "platform/clock.h"

namespace olb {
namespace {

// A path hashes to one of several locked tables. A hit within the check interval returns the
// shared bytes at once; an older one is first compared with a fresh stamp of the path.
// CacheOpenedFile fills the tables from a file already open, keeping the bytes only if the stamp
// taken after the read equals the one before. Because a lookup releases the lock during its check,
// the outcome is applied only if the table still holds the same file object.
constexpr int64_t kNsPerMs = 1000000;

std::atomic<int> gCheckIntervalMs{kFileCacheCheckMs};

FileCacheShard* Shards() {
  // Made once and never freed: a worker may still look up while the process ends.
  static FileCacheShard* shards = new FileCacheShard[kFileCacheShards];
  return shards;
}

FileCacheShard& ShardOf(std::string_view path) {
  return Shards()[std::hash<std::string_view>{}(path) % kFileCacheShards];
}

}  // namespace

bool FileCheckIsDue(int64_t checkedMs, int64_t nowMs, int intervalMs) {
  // A clock read before the entry's own check (another worker checked meanwhile) is not due.
  return nowMs - checkedMs >= intervalMs;
}

bool StampIsRacy(const plat::FileStamp& stamp, int64_t readUnixMs) {
  // For a read at 10000 ms the limit is 8000 ms, scaled to nanoseconds; a stamp exactly at the
  // limit counts as racy.
  int64_t trustedBefore = (readUnixMs - kRacyStampMarginMs) * kNsPerMs;
  return stamp.modifiedNs >= trustedBefore || stamp.changedNs >= trustedBefore;
}

bool EntryStillValid(const plat::FileStamp& cached, bool racy, bool statOk,
                     const plat::FileStamp& now) {
  return statOk && !racy && cached == now;
}

bool ReadIsWhole(const plat::FileStamp& before, const plat::FileStamp& after,
                 int64_t bytesRead) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned count.
  return before.size > 0 && before == after && bytesRead >= 0 &&
         uint64_t(bytesRead) == before.size;
}

bool ReadMayBeCached(const plat::FileStamp& before, const plat::FileStamp& after,
                     int64_t bytesRead) {
  return before.size <= kCachedFileMaxBytes && ReadIsWhole(before, after, bytesRead);
}

size_t EntryCost(size_t pathLength, uint64_t fileSize) {
  return size_t(fileSize) + pathLength + kFileCacheEntryOverhead;
}

bool FileCacheTable::Find(std::string_view path, Found* out) {
  auto at = index_.find(path);
  if (at == index_.end()) return false;
  // Splicing relinks the node without moving it, so the iterator and the key view held in the
  // index stay valid.
  order_.splice(order_.begin(), order_, at->second);
  const Entry& entry = *at->second;
  out->file = entry.file;
  out->checkedMs = entry.checkedMs;
  out->racy = entry.racy;
  return true;
}

bool FileCacheTable::Insert(std::string_view path, CachedFileRef file, int64_t checkedMs,
                            bool racy) {
  auto at = index_.find(path);
  // The old version goes before the size test, so it cannot linger when the new one is refused,
  // and its cost is already off the total when eviction starts.
  if (at != index_.end()) Erase(at->second);
  size_t cost = EntryCost(path.size(), file->stamp.size);
  if (cost > budgetBytes_ || maxEntries_ == 0) return false;
  // With a budget of 262144, a cost of 60148 evicts from the tail until at most 201996 bytes
  // remain. The test above ensures that an emptied table has room, so the loop ends with a fit.
  while (!order_.empty() && (bytes_ + cost > budgetBytes_ || index_.size() >= maxEntries_))
    Erase(std::prev(order_.end()));
  order_.push_front(Entry{std::string(path), std::move(file), checkedMs, racy, cost});
  // The key must view the string inside the list node, not the caller's path, which may not
  // outlive the call.
  index_.emplace(order_.front().path, order_.begin());
  bytes_ += cost;
  return true;
}

void FileCacheTable::MarkChecked(std::string_view path, const CachedFile* file, int64_t nowMs) {
  auto at = index_.find(path);
  if (at != index_.end() && at->second->file.get() == file) at->second->checkedMs = nowMs;
}

void FileCacheTable::Remove(std::string_view path, const CachedFile* file) {
  auto at = index_.find(path);
  if (at != index_.end() && at->second->file.get() == file) Erase(at->second);
}

void FileCacheTable::Clear() {
  index_.clear();
  order_.clear();
  bytes_ = 0;
}

void FileCacheTable::Erase(List::iterator it) {
  bytes_ -= it->cost;
  // The index goes first: its key views the path that erasing the node frees.
  index_.erase(std::string_view(it->path));
  order_.erase(it);
}

CachedFileRef LookupInShard(FileCacheShard& shard, const char* path, int64_t nowMs, int intervalMs,
                            StampReader readStamp) {
  std::string_view key(path);
  FileCacheTable::Found found;
  {
    std::lock_guard<std::mutex> hold(shard.lock);
    if (!shard.table.Find(key, &found)) return nullptr;
  }
  // The reference in `found` keeps the bytes alive even if another worker evicts the entry now.
  if (!FileCheckIsDue(found.checkedMs, nowMs, intervalMs)) return std::move(found.file);
  plat::FileStamp now;
  bool statOk = readStamp(path, &now) == 0;
  bool valid = EntryStillValid(found.file->stamp, found.racy, statOk, now);
  std::lock_guard<std::mutex> hold(shard.lock);
  if (!valid) {
    // Another worker may have inserted a newer version during the stat; the pointer comparison
    // leaves that one in place.
    shard.table.Remove(key, found.file.get());
    return nullptr;
  }
  shard.table.MarkChecked(key, found.file.get(), nowMs);
  return std::move(found.file);
}

CachedFileRef FindCachedFile(const char* path) {
  return LookupInShard(ShardOf(path), path, plat::MonotonicMs(),
                       gCheckIntervalMs.load(std::memory_order_relaxed), &plat::GetFileStamp);
}

CachedFileRef ReadWholeFile(const plat::FileHandle& file, const plat::FileInfo& info,
                            uint64_t maxBytes) {
  const plat::FileStamp& before = info.stamp;
  if (before.size == 0 || before.size > maxBytes) return nullptr;
  auto made = std::make_shared<CachedFile>();
  made->stamp = before;
  made->modifiedUnix = info.modifiedUnix;
  made->bytes = std::make_unique_for_overwrite<char[]>(size_t(before.size));
  int64_t total = 0;
  while (uint64_t(total) < before.size) {
    long n = plat::ReadFileAt(file, uint64_t(total), made->bytes.get() + total,
                              size_t(before.size - uint64_t(total)));
    // A short read continues at the new offset; an error or early end leaves the total short,
    // which the whole-read test below rejects.
    if (n <= 0) break;
    total += n;
  }
  plat::FileStamp after;
  if (plat::GetOpenFileStamp(file, &after) != 0 || !ReadIsWhole(before, after, total))
    return nullptr;
  return made;
}

CachedFileRef CacheOpenedFile(const char* path, const plat::FileHandle& file,
                              const plat::FileInfo& info) {
  // Taken before the read: the entry is then checked no later than it should be.
  int64_t checkedMs = plat::MonotonicMs();
  // Taken before the read as well: after a slow read, a recent write could look old enough to
  // trust.
  int64_t readUnixMs = plat::UnixTimeMs();
  CachedFileRef entry = ReadWholeFile(file, info, kCachedFileMaxBytes);
  if (!entry) return nullptr;
  FileCacheShard& shard = ShardOf(path);
  {
    std::lock_guard<std::mutex> hold(shard.lock);
    (void)shard.table.Insert(path, entry, checkedMs, StampIsRacy(info.stamp, readUnixMs));
  }
  return entry;
}

void ClearFileCache() {
  for (size_t i = 0; i < kFileCacheShards; ++i) {
    // A request still sending an entry keeps it until it is done.
    std::lock_guard<std::mutex> hold(Shards()[i].lock);
    Shards()[i].table.Clear();
  }
}

void SetFileCacheCheckInterval(int intervalMs) {
  gCheckIntervalMs.store(intervalMs, std::memory_order_relaxed);
}

FileCacheUsage CurrentFileCacheUsage() {
  FileCacheUsage usage;
  // Shards are locked one at a time, so the sums may mix different moments while workers insert.
  for (size_t i = 0; i < kFileCacheShards; ++i) {
    std::lock_guard<std::mutex> hold(Shards()[i].lock);
    usage.entries += Shards()[i].table.count();
    usage.bytes += Shards()[i].table.bytes();
  }
  return usage;
}

}  // namespace olb
