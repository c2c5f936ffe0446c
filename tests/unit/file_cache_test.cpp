// The small-file cache's rules, without files: when an entry is trusted, what a check
// accepts, which entries make room for a new one, and which reads may be kept.
#include "http/file_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_dir.h"

namespace olb {
namespace {

// The scenario's times sit on both sides of this: an entry stored at 0 is trusted at 999 and due
// for a check at 1000, so an age equal to the interval already counts as due.
constexpr int kIntervalMs = 1000;
constexpr uint64_t kSmall = 100;
// Room for three entries of kSmall bytes with one-letter paths, and no more.
const size_t kBudget = 3 * EntryCost(1, kSmall);
constexpr size_t kMaxEntries = 8;  // not reached by the scenario

// Two calls with the same size give equal stamps. MakeFile and FakeStat both build on this, so a
// check finds a difference only where gSeen asks for one.
plat::FileStamp Stamp(uint64_t size) {
  plat::FileStamp stamp;
  stamp.size = size;
  stamp.modifiedNs = 1000000000LL * 1000 + 5;  // long before any read in these tests
  stamp.changedNs = stamp.modifiedNs;
  stamp.device = 1;
  stamp.number = 42;
  return stamp;
}

// What the check's stat answers.
enum class Seen { kNotAsked, kSame, kGone, kSize, kModified, kChanged, kNumber, kDevice };

// FakeStat is passed as a plain function pointer and has no context argument, so the tests steer
// it and read its call count through these globals. They outlive a test, so each test that looks
// at gStats sets it to 0 first.
Seen gSeen = Seen::kSame;
int gStats = 0;
uint64_t gSize = kSmall;

int FakeStat(const char* /*path*/, plat::FileStamp* out) {
  ++gStats;
  *out = Stamp(gSize);
  switch (gSeen) {
    // The stamp is already filled in at this point, so only the return value tells the caller that
    // the file is gone.
    case Seen::kGone:
      return -1;
    case Seen::kSize:
      out->size += 1;
      break;
    case Seen::kModified:
      out->modifiedNs += 1;  // a same-size rewrite within the same second
      break;
    case Seen::kChanged:
      out->changedNs += 1;  // a chmod
      break;
    case Seen::kNumber:
      out->number += 1;  // another file renamed over the name
      break;
    case Seen::kDevice:
      out->device += 1;
      break;
    // A stat that was not allowed still answers "unchanged"; the call shows up in gStats, which
    // the scenario compares with 0.
    case Seen::kNotAsked:
    case Seen::kSame:
      break;
  }
  return 0;
}

// Each call makes a new object, even for equal sizes. The stamps then match while the pointers
// differ, which is how the tests tell two versions of one path apart.
CachedFileRef MakeFile(uint64_t size) {
  auto file = std::make_shared<CachedFile>();
  file->stamp = Stamp(size);
  file->bytes = std::make_unique<char[]>(size_t(size));
  return file;
}

enum class Op { kInsert, kInsertRacy, kLookup };
enum class Want { kHit, kMiss, kStored, kRefused };

// The steps share one shard and run in order, so each starts from the entries and check times the
// previous ones left. Inserting or moving a step changes what the later ones see.
struct Step {
  const char* what;
  Op op;
  const char* path;
  int64_t nowMs;
  uint64_t size;  // of the file inserted
  Seen seen;      // what a check would find; kNotAsked: no stat is allowed
  Want want;
  // The letters are in alphabetical order, as Resident builds them, not in order of use.
  const char* resident;  // the paths held afterwards, each one letter
};

// One scenario, step by step: revalidation first, then eviction on a full table.
const Step kSteps[] = {
    {"kept", Op::kInsert, "a", 0, kSmall, Seen::kNotAsked, Want::kStored, "a"},
    {"trusted within the interval", Op::kLookup, "a", 999, 0, Seen::kNotAsked, Want::kHit, "a"},
    {"checked once due, unchanged", Op::kLookup, "a", 1000, 0, Seen::kSame, Want::kHit, "a"},
    {"the check restarts the interval", Op::kLookup, "a", 1999, 0, Seen::kNotAsked, Want::kHit,
     "a"},
    {"a size change drops it", Op::kLookup, "a", 2000, 0, Seen::kSize, Want::kMiss, ""},
    {"gone stays gone", Op::kLookup, "a", 2001, 0, Seen::kNotAsked, Want::kMiss, ""},
    {"kept again", Op::kInsert, "a", 3000, kSmall, Seen::kNotAsked, Want::kStored, "a"},
    {"same size, new write time", Op::kLookup, "a", 4000, 0, Seen::kModified, Want::kMiss, ""},
    {"kept again", Op::kInsert, "a", 4000, kSmall, Seen::kNotAsked, Want::kStored, "a"},
    {"permissions changed", Op::kLookup, "a", 5000, 0, Seen::kChanged, Want::kMiss, ""},
    {"kept again", Op::kInsert, "a", 5000, kSmall, Seen::kNotAsked, Want::kStored, "a"},
    {"another file put in its place", Op::kLookup, "a", 6000, 0, Seen::kNumber, Want::kMiss, ""},
    {"kept again", Op::kInsert, "a", 6000, kSmall, Seen::kNotAsked, Want::kStored, "a"},
    {"another device", Op::kLookup, "a", 7000, 0, Seen::kDevice, Want::kMiss, ""},
    {"kept again", Op::kInsert, "a", 7000, kSmall, Seen::kNotAsked, Want::kStored, "a"},
    {"deleted, or no longer a regular file", Op::kLookup, "a", 8000, 0, Seen::kGone, Want::kMiss,
     ""},
    {"racy stamp", Op::kInsertRacy, "a", 8000, kSmall, Seen::kNotAsked, Want::kStored, "a"},
    {"racy is trusted within the interval", Op::kLookup, "a", 8500, 0, Seen::kNotAsked, Want::kHit,
     "a"},
    {"racy is read again even unchanged", Op::kLookup, "a", 9000, 0, Seen::kSame, Want::kMiss, ""},
    // Eviction: three entries fill the budget; the least recently used one makes room.
    {"fill 1", Op::kInsert, "a", 10000, kSmall, Seen::kNotAsked, Want::kStored, "a"},
    {"fill 2", Op::kInsert, "b", 10000, kSmall, Seen::kNotAsked, Want::kStored, "ab"},
    {"fill 3", Op::kInsert, "c", 10000, kSmall, Seen::kNotAsked, Want::kStored, "abc"},
    {"use a", Op::kLookup, "a", 10001, 0, Seen::kNotAsked, Want::kHit, "abc"},
    {"d evicts b, the least recently used", Op::kInsert, "d", 10001, kSmall, Seen::kNotAsked,
     Want::kStored, "acd"},
    {"a replaced by a new version keeps one entry", Op::kInsert, "a", 10002, kSmall,
     Seen::kNotAsked, Want::kStored, "acd"},
    {"a larger file evicts as many as it needs", Op::kInsert, "e", 10003, 2 * kSmall,
     Seen::kNotAsked, Want::kStored, "ae"},
    {"a file bigger than the whole budget is refused", Op::kInsert, "f", 10004, 6 * kSmall,
     Seen::kNotAsked, Want::kRefused, "ae"},
};

// The eviction steps need Contains to leave the order of use alone. After "use a" this loop probes
// a, b and c in turn; if a probe counted as a use, a would become the oldest and d would evict it
// instead of b.
std::string Resident(const FileCacheTable& table) {
  std::string held;
  for (char c = 'a'; c <= 'z'; ++c)
    if (table.Contains(std::string(1, c))) held += c;
  return held;
}

// In the last steps c was used at 10000, d at 10001 and a at 10002. The 200 bytes of e need more
// room than c alone frees, so d goes as well and "ae" is left. The refused f must evict nothing.
TEST(FileCache, RevalidationAndEvictionRules) {
  FileCacheShard shard(kBudget, kMaxEntries);
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string(step.what) + " (" + step.path + ")");
    // Set before the operation, because the lookup may call FakeStat at once; clearing gStats
    // makes the count below that of this step alone.
    gSeen = step.seen;
    gStats = 0;
    gSize = kSmall;
    if (step.op == Op::kLookup) {
      CachedFileRef found = LookupInShard(shard, step.path, step.nowMs, kIntervalMs, &FakeStat);
      EXPECT_EQ(found != nullptr, step.want == Want::kHit);
      // This checks both directions: a due entry costs exactly one stat, and a trusted one none. A
      // lookup at 2001, after the entry was dropped, costs none either, since there is no stamp
      // left to compare.
      EXPECT_EQ(gStats, step.seen == Seen::kNotAsked ? 0 : 1);
    } else {
      // The time of the insert also counts as the first check: an entry stored at 3000 is next due
      // at 4000.
      bool stored = shard.table.Insert(step.path, MakeFile(step.size), step.nowMs,
                                       step.op == Op::kInsertRacy);
      EXPECT_EQ(stored, step.want == Want::kStored);
    }
    EXPECT_EQ(Resident(shard.table), step.resident);
    // Both bounds are checked after refused inserts and lookups too, not just after evictions.
    EXPECT_LE(shard.table.bytes(), kBudget);
    EXPECT_LE(shard.table.count(), kMaxEntries);
  }
}

// One-byte files leave the byte budget with room to spare, so the limit of 2 alone pushes a out.
// The three inserts carry the same time 0, so the order of insertion has to decide which is
// oldest.
TEST(FileCache, TheEntryCountIsBoundedAsWellAsTheBytes) {
  FileCacheTable table(kBudget, 2);
  for (const char* path : {"a", "b", "c"}) ASSERT_TRUE(table.Insert(path, MakeFile(1), 0, false));
  EXPECT_EQ(Resident(table), "bc");
  EXPECT_EQ(table.count(), 2u);
}

TEST(FileCache, AnIntervalOfZeroChecksEveryLookup) {
  FileCacheShard shard(kBudget, kMaxEntries);
  ASSERT_TRUE(shard.table.Insert("a", MakeFile(kSmall), 0, false));
  gSeen = Seen::kSame;
  gStats = 0;
  // Time stands still at 0, the moment of the insert, so the age is 0 and still reaches the
  // interval of 0. The file stays found because gSize is kSmall here, the size that was inserted.
  for (int i = 0; i < 3; ++i) EXPECT_NE(LookupInShard(shard, "a", 0, 0, &FakeStat), nullptr);
  EXPECT_EQ(gStats, 3);
}

// A check that finds a change removes only the version it checked: a newer version put in
// meanwhile by another worker stays.
TEST(FileCache, ACheckRemovesOnlyTheVersionItChecked) {
  FileCacheTable table(kBudget, kMaxEntries);
  // Holding this reference keeps the replaced version alive, so the new one cannot get the same
  // address and pass for it in the pointer comparisons.
  CachedFileRef old = MakeFile(kSmall);
  ASSERT_TRUE(table.Insert("a", old, 0, false));
  ASSERT_TRUE(table.Insert("a", MakeFile(kSmall), 5, false));
  // Both calls name the replaced version and must do nothing: a wrong removal would fail the Find
  // below, and a wrong mark would turn checkedMs from 5 into 100.
  table.Remove("a", old.get());
  table.MarkChecked("a", old.get(), 100);
  FileCacheTable::Found found;
  ASSERT_TRUE(table.Find("a", &found));
  EXPECT_NE(found.file, old);
  EXPECT_EQ(found.checkedMs, 5);
  // Replacing a version must give back the cost of the old one; otherwise the sum would be twice
  // this.
  EXPECT_EQ(table.bytes(), EntryCost(1, kSmall));
}

// Either time alone makes a stamp racy once it reaches the read time minus the margin. Exactly at
// the margin counts as racy, one millisecond earlier does not, and a time after the read does.
TEST(FileCache, RacyStampsAreThoseWrittenCloseToTheRead) {
  constexpr int64_t kReadMs = 1700000000000;
  constexpr int64_t kNs = 1000000;
  struct Case {
    const char* what;
    int64_t modifiedMs;
    int64_t changedMs;
    bool racy;
  } cases[] = {
      {"written long before", kReadMs - 10000, kReadMs - 10000, false},
      {"written just outside the margin", kReadMs - kRacyStampMarginMs - 1,
       kReadMs - kRacyStampMarginMs - 1, false},
      {"written at the margin", kReadMs - kRacyStampMarginMs, kReadMs - 10000, true},
      {"written while read", kReadMs, kReadMs, true},
      {"status changed lately", kReadMs - 10000, kReadMs - 1, true},
      {"written in the future", kReadMs + 60000, kReadMs + 60000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::FileStamp stamp = Stamp(kSmall);
    // Stamps are in nanoseconds and the read time in milliseconds. The product is about 1.7e18,
    // which still fits a signed 64-bit value.
    stamp.modifiedNs = c.modifiedMs * kNs;
    stamp.changedNs = c.changedMs * kNs;
    EXPECT_EQ(StampIsRacy(stamp, kReadMs), c.racy);
  }
}

// A read is whole when both stamps agree and the byte count equals their size, except for an empty
// file. Keeping it also needs the size to be within kCachedFileMaxBytes, so a file one byte larger
// is whole but not kept.
TEST(FileCache, OnlyWholeReadsOfAnUnchangedSmallFileAreKept) {
  plat::FileStamp small = Stamp(kSmall);
  plat::FileStamp grown = Stamp(kSmall + 1);
  plat::FileStamp rewritten = small;
  rewritten.modifiedNs += 1;
  plat::FileStamp largest = Stamp(kCachedFileMaxBytes);
  plat::FileStamp tooLarge = Stamp(kCachedFileMaxBytes + 1);
  plat::FileStamp empty = Stamp(0);
  // `whole`: the read gives one version, which an answer may send once.
  struct Case {
    const char* what;
    plat::FileStamp before, after;
    int64_t read;
    bool kept;
    bool whole;
  } cases[] = {
      {"whole and unchanged", small, small, int64_t(kSmall), true, true},
      {"the largest kept size", largest, largest, int64_t(kCachedFileMaxBytes), true, true},
      {"too large", tooLarge, tooLarge, int64_t(kCachedFileMaxBytes + 1), false, true},
      {"empty", empty, empty, 0, false, false},
      {"grew while read", small, grown, int64_t(kSmall), false, false},
      {"rewritten while read", small, rewritten, int64_t(kSmall), false, false},
      {"read short", small, small, int64_t(kSmall - 1), false, false},
      {"read failed", small, small, -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadMayBeCached(c.before, c.after, c.read), c.kept);
    EXPECT_EQ(ReadIsWhole(c.before, c.after, c.read), c.whole);
  }
}

// The server's own cache over a real file: a read is kept, found again without a look at
// the disk, and forgotten by a clear.
TEST(FileCache, AFileReadOnceIsFoundAgain) {
  olbtest::TestDir dir;
  dir.Write("f.txt", "cached bytes");
  std::string path = dir.Path("f.txt");
  plat::FileHandle file;
  plat::FileInfo info;
  ASSERT_EQ(plat::OpenRegularFile(path.c_str(), &file, &info), 0);
  CachedFileRef read = CacheOpenedFile(path.c_str(), file, info);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(std::string(read->bytes.get(), size_t(read->stamp.size)), "cached bytes");
  // This compares pointers, so the lookup must return the very object that was stored, not an
  // equal copy.
  EXPECT_EQ(FindCachedFile(path.c_str()), read);
  // The usage is that of the whole process, so this count relies on no other test leaving entries
  // in the server's cache. The tests above use shards and tables of their own.
  EXPECT_EQ(CurrentFileCacheUsage().entries, 1u);
  ClearFileCache();
  EXPECT_EQ(FindCachedFile(path.c_str()), nullptr);
  EXPECT_EQ(CurrentFileCacheUsage().entries, 0u);
  EXPECT_EQ(CurrentFileCacheUsage().bytes, 0u);
}

}  // namespace
}  // namespace olb
