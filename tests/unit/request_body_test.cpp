// Request bodies: in memory up to the bound, beyond it in a nameless owner-only file, and
// reached the same way in either form.
#include "http/request_body.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "config/settings.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/paired_connection.h"

namespace {

namespace fs = std::filesystem;

class RequestBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok());
    fs::create_directories(run_.path() / "pipes");
    ASSERT_TRUE(olb::MutableSettingsForTest().cgiPipesPath.assign(run_.Path("pipes") + "/"));
  }
  void TearDown() override {
    olb::ReleaseRequest(request_);
    olb::MutableSettingsForTest().cgiPipesPath.clear();
  }
  // Sends `bytes` from a thread (they outgrow the socket's buffers) while reading a request.
  int SendAndRead(const std::string& bytes) {
    std::thread writer([&] { (void)pair_.Send(bytes); });
    olb::ReleaseRequest(request_);
    int result = olb::ReadRequest(request_, pair_.connection());
    writer.join();
    return result;
  }
  // The whole body, read back in pieces of `piece` bytes.
  std::string ReadBack(size_t piece) {
    std::string out;
    std::string chunk(piece, '\0');
    for (;;) {
      long n = olb::ReadRequestBody(request_, out.size(), chunk.data(), chunk.size());
      if (n <= 0) {
        EXPECT_EQ(n, 0);
        return out;
      }
      out.append(chunk.data(), size_t(n));
    }
  }
  // The body as CopyRequestBody writes it to a file.
  std::string CopiedBody() {
    plat::FileHandle file;
    EXPECT_EQ(plat::CreateTemporaryFile(run_.Path("").c_str(), &file), 0);
    EXPECT_EQ(olb::CopyRequestBody(request_, file), 0);
    std::string out(request_.bodyLength + 16, '\0');
    long n = plat::ReadFileAt(file, 0, out.data(), out.size());
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }

  olbtest::CurrentRunDir run_;
  olbtest::PairedConnection pair_;
  olb::HttpRequest request_;
};

std::string Pattern(size_t length) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = char((i * 7 + i / 251) & 0xFF);
  return text;
}

std::string Post(const std::string& body) {
  return "POST /cgi HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

TEST_F(RequestBodyTest, LongBodyIsKeptInANamelessFile) {
  const std::string body = Pattern(3 * 1024 * 1024 + 7);
  ASSERT_EQ(SendAndRead(Post(body) + "GET /next HTTP/1.0\r\n\r\n"), olb::kReadFull);
  EXPECT_EQ(request_.body, nullptr);  // not in memory
  EXPECT_TRUE(request_.bodyFile.valid());
  EXPECT_EQ(request_.bodyLength, body.size());
  EXPECT_TRUE(fs::is_empty(run_.path() / "pipes"));  // no name anyone could open
  EXPECT_EQ(ReadBack(65536), body);
  EXPECT_EQ(ReadBack(1000), body);
  char byte = 0;
  EXPECT_EQ(olb::ReadRequestBody(request_, body.size(), &byte, 1), 0);
  EXPECT_EQ(CopiedBody(), body);
  // The body ended exactly where it should: the next request is whole.
  ASSERT_EQ(SendAndRead(""), olb::kReadFull);
  EXPECT_STREQ(request_.url.c_str(), "/next");
  EXPECT_FALSE(request_.bodyFile.valid());
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(RequestBodyTest, BodyUpToTheBoundStaysInMemory) {
  const std::string body = Pattern(olb::kMaxMemoryBody);
  ASSERT_EQ(SendAndRead(Post(body)), olb::kReadFull);
  ASSERT_NE(request_.body, nullptr);
  EXPECT_FALSE(request_.bodyFile.valid());
  EXPECT_EQ(ReadBack(4096), body);
  EXPECT_EQ(CopiedBody(), body);
}

TEST_F(RequestBodyTest, BodyFileThatCannotBeMadeRefusesTheRequest) {
  ASSERT_TRUE(olb::MutableSettingsForTest().cgiPipesPath.assign(run_.Path("missing") + "/"));
  // Only the header is sent: the refusal comes before any of the body is waited for.
  ASSERT_TRUE(pair_.Send(Post(std::string(olb::kMaxMemoryBody + 1, 'x')).substr(0, 100)));
  EXPECT_EQ(olb::ReadRequest(request_, pair_.connection()), olb::kReadBodyNotStored);
  EXPECT_EQ(run_.ErrorLog(), "Error: Failure to create request body file\r\n");
}

// The time a body gets: the base, and a thirtieth of it for each 64 KiB begun.
TEST(BodyTime, GrowsWithEveryBlockBegun) {
  struct Case {
    int base;
    uint32_t length;
    int64_t ms;
  } cases[] = {
      {30000, 0, 30000},
      {30000, 1, 31000},
      {30000, 64 * 1024, 31000},
      {30000, 64 * 1024 + 1, 32000},
      {30000, 64u * 1024u * 1024u, 30000 + 1024 * 1000},
      {300, 64 * 1024, 310},
      {300, 16u * 1024u * 1024u, 300 + 256 * 10},
  };
  for (const Case& c : cases) {
    olb::SetBodyTime(c.base);
    EXPECT_EQ(olb::BodyTimeMs(c.length), c.ms) << c.base << " " << c.length;
  }
  olb::SetBodyTime(olb::kBodyTimeMs);
}

}  // namespace
