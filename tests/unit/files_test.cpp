// Log files on a full disk: a record written in part is taken back, and a rewrite that
// fails leaves the file and its previous version whole. The full disk is a file size limit.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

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

TEST(Files, ARecordWrittenInPartIsTakenBack) {
  olbtest::TestDir dir;
  std::string path = dir.Path("access.log");
  std::string first(60, 'a');
  first += "\r\n";
  std::string second(60, 'b');
  second += "\r\n";
  {
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    ASSERT_EQ(AppendToFile(path.c_str(), first.data(), first.size()), 0);
    EXPECT_EQ(AppendToFile(path.c_str(), second.data(), second.size()), -1);
  }
  EXPECT_EQ(dir.Read("access.log"), first);
  // With room again the next record starts on a line of its own.
  ASSERT_EQ(AppendToFile(path.c_str(), second.data(), second.size()), 0);
  EXPECT_EQ(dir.Read("access.log"), first + second);
}

TEST(Files, AFailedRewriteLeavesTheFileAndItsPreviousVersionWhole) {
  olbtest::TestDir dir;
  std::string path = dir.Path("count.ini");
  for (const char* text :
       {"[Totals]\r\nConnects=1\r\n", "[Totals]\r\nConnects=2\r\n", "[Totals]\r\nConnects=3\r\n"})
    ASSERT_EQ(ReplaceFile(path.c_str(), text, std::char_traits<char>::length(text)), 0);
  std::string big(500, 'x');
  {
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(ReplaceFile(path.c_str(), big.data(), big.size()), -1);
  }
  EXPECT_EQ(dir.Read("count.ini"), "[Totals]\r\nConnects=3\r\n");
  EXPECT_EQ(dir.Read("count.ini.prev"), "[Totals]\r\nConnects=2\r\n");
  ASSERT_EQ(ReplaceFile(path.c_str(), big.data(), big.size()), 0);
  EXPECT_EQ(dir.Read("count.ini"), big);
  EXPECT_EQ(dir.Read("count.ini.prev"), "[Totals]\r\nConnects=3\r\n");
}

}  // namespace
}  // namespace plat
