// Opening a file to send it: only regular files, never a wait, and why an open failed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/test_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks plat::OpenRegularFile on real files: which paths it refuses, the error given for each,
// the reported size, and that a refusal comes at once. A refusal must return -1 and leave the
// handle invalid. The permission test works in a forked child, which can report to its parent only
// through its exit code.
TEST(OpenRegularFile, RefusesEverythingButARegularFileAtOnce) {
  olbtest::TestDir dir;
  dir.Write("a.txt", "0123456789");
  fs::create_directories(dir.path() / "sub");
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    fs::path path;
    plat::OpenError error;
  };
  // A path that goes through a regular file, such as a.txt/below, counts as missing just like an
  // absent name.
  const Case cases[] = {
      {dir.path() / "missing.txt", plat::OpenError::kMissing},
      {dir.path() / "a.txt" / "below", plat::OpenError::kMissing},
      {dir.path() / "sub", plat::OpenError::kNotRegular},
      {fifo, plat::OpenError::kNotRegular},  // without a writer: would wait forever if opened
      {"/dev/null", plat::OpenError::kNotRegular},
  };
  for (const Case& c : cases) {
    int64_t start = plat::MonotonicMs();
    plat::FileHandle handle;
    plat::FileInfo info;
    // Starts as kNone so that a refusal that sets no error is noticed.
    plat::OpenError error = plat::OpenError::kNone;
    EXPECT_EQ(plat::OpenRegularFile(c.path.c_str(), &handle, &info, &error), -1) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_FALSE(handle.valid());
    EXPECT_LT(plat::MonotonicMs() - start, 5000) << c.path;
  }
  plat::FileHandle handle;
  plat::FileInfo info;
  ASSERT_EQ(plat::OpenRegularFile(dir.Path("a.txt").c_str(), &handle, &info), 0);
  EXPECT_TRUE(handle.valid());
  EXPECT_EQ(info.size, 10u);
}

TEST(OpenRegularFile, SizeIsTheWholeSixtyFourBits) {
  olbtest::TestDir dir;
  dir.Write("big.bin", "");
  // More than 2^32 = 4294967296, so a size cut to 32 bits would read 205032704.
  const uint64_t size = 4500000000ULL;  // sparse: takes no room on the disk
  fs::resize_file(dir.path() / "big.bin", size);
  plat::FileHandle handle;
  plat::FileInfo info;
  ASSERT_EQ(plat::OpenRegularFile(dir.Path("big.bin").c_str(), &handle, &info), 0);
  EXPECT_EQ(info.size, size);
}

// Root reads every file, so the check runs in a child that has become an ordinary user.
TEST(OpenRegularFile, UnreadableFileIsDenied) {
  olbtest::TestDir dir;
  dir.Write("locked.txt", "x");
  // Replaces the whole mode, so not even the owner may read the file.
  fs::permissions(dir.path() / "locked.txt", fs::perms::owner_write);
  const std::string path = dir.Path("locked.txt");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, without running destructors or test reporting that belong to
  // the parent.
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // separates a failed switch from a wrong result, which gives 1.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    plat::FileHandle handle;
    plat::FileInfo info;
    plat::OpenError error = plat::OpenError::kNone;
    int result = plat::OpenRegularFile(path.c_str(), &handle, &info, &error);
    ::_exit(result == -1 && error == plat::OpenError::kDenied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
