// Log files on a full disk: a record written in part is taken back, and a rewrite that
// fails leaves the file and its previous version whole. The full disk is a file size limit.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/test_dir.h"

namespace plat {
namespace {

// Files of this process may not grow past `bytes` while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ = {};
  bool ok_ = false;
};

// Both ways of appending: a file opened for each record, and one kept open between records.
TEST(Files, ARecordWrittenInPartIsTakenBack) {
  for (bool keptOpen : {false, true}) {
    SCOPED_TRACE(keptOpen ? "kept open" : "opened per record");
    olbtest::TestDir dir;
    std::string path = dir.Path("access.log");
    FileHandle log;
    FileIdentity identity;
    if (keptOpen) {
      ASSERT_EQ(OpenFileForAppend(path.c_str(), &log, &identity), 0);
    }
    auto append = [&](const std::string& record) {
      return keptOpen ? AppendToOpenFile(log, record.data(), record.size())
                      : AppendToFile(path.c_str(), record.data(), record.size());
    };
    std::string first(60, 'a');
    first += "\r\n";
    std::string second(60, 'b');
    second += "\r\n";
    {
      FileSizeLimit limit(100);
      ASSERT_TRUE(limit.ok());
      ASSERT_EQ(append(first), 0);
      EXPECT_EQ(append(second), -1);
    }
    EXPECT_EQ(dir.Read("access.log"), first);
    // With room again the next record starts on a line of its own.
    ASSERT_EQ(append(second), 0);
    EXPECT_EQ(dir.Read("access.log"), first + second);
    FileIdentity named;
    ASSERT_EQ(GetFileIdentity(path.c_str(), &named), 0);
    if (keptOpen) {
      EXPECT_EQ(named, identity);
    }
  }
}

TEST(Files, AFailedRewriteLeavesTheFileAndItsPreviousVersionWhole) {
  olbtest::TestDir dir;
  std::string path = dir.Path("count.ini");
  for (const char* text :
       {"[Totals]\r\nConnects=1\r\n", "[Totals]\r\nConnects=2\r\n", "[Totals]\r\nConnects=3\r\n"})
    ASSERT_EQ(ReplaceFileContent(path.c_str(), text, std::char_traits<char>::length(text)), 0);
  std::string big(500, 'x');
  {
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(ReplaceFileContent(path.c_str(), big.data(), big.size()), -1);
  }
  EXPECT_EQ(dir.Read("count.ini"), "[Totals]\r\nConnects=3\r\n");
  EXPECT_EQ(dir.Read("count.ini.prev"), "[Totals]\r\nConnects=2\r\n");
  ASSERT_EQ(ReplaceFileContent(path.c_str(), big.data(), big.size()), 0);
  EXPECT_EQ(dir.Read("count.ini"), big);
  EXPECT_EQ(dir.Read("count.ini.prev"), "[Totals]\r\nConnects=3\r\n");
}

}  // namespace
}  // namespace plat

// A configuration rewritten by an administrator stays readable by the service's group when
// it was, and never becomes readable by others; a new file is the owner's alone.
TEST(Files, AnAtomicRewriteKeepsGroupReadAccessOnly) {
  olbtest::TestDir dir;
  const std::string path = dir.Path("olbrek.reg");
  auto modeAfterRewrite = [&](int before) {
    if (before >= 0) {
      EXPECT_EQ(::chmod(path.c_str(), mode_t(before)), 0);
    }
    EXPECT_EQ(plat::WriteFileAtomic(path.c_str(), "x", 1), 0);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return int(st.st_mode & 07777);
  };
  struct Case {
    int before;  // -1: no file yet
    int after;
  } cases[] = {{-1, 0600}, {0640, 0640}, {0644, 0640}, {0600, 0600}, {0660, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(modeAfterRewrite(c.before), c.after);
  }
}
