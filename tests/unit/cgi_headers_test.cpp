// A script's header lines: the parser's flags and position, and the response header built
// from them, as exact bytes and status texts.
#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"
#include "content/cgi.h"
#include "tests/support/paired_connection.h"

namespace {

struct Parsed {
  int complete = 0;
  int full = 0;
  uint32_t position = 0;
  std::string header;
  std::string status;
};

Parsed Parse(const std::string& output) {
  Parsed p;
  olb::CgiHeader header;
  olb::ParseCgiHeaders(&p.complete, &p.full, &p.position, uint32_t(output.size()), output.data(),
                       &header);
  olb::BuildCgiResponseHeader(header, &p.header, &p.status);
  return p;
}

std::string Header(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* line : lines) out.append(line).append("\r\n");
  return out + "Server: Olbrek 2.0\r\n\r\n";
}

class CgiHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = olb::MutableSettingsForTest();
    ASSERT_TRUE(olb::MutableSettingsForTest().serverName.assign("www.example.test"));
  }
  void TearDown() override { olb::MutableSettingsForTest() = saved_; }
  olb::ServerSettings saved_;
};

TEST_F(CgiHeadersTest, OutputsToHeadersAndStatusTexts) {
  std::string ten;
  std::string twelve;
  for (int i = 1; i <= 12; ++i) {
    std::string line = "X-" + std::to_string(i) + ": v\n";
    twelve += line;
    if (i <= 10) ten += line;
  }
  struct Case {
    std::string output;
    std::string header;
    const char* status;
    uint32_t position;  // where the body begins
  };
  const Case cases[] = {
      {"Content-type: text/plain\r\n\r\nhi",
       Header({"HTTP/1.0 200 OK", "Pragma: no-cache", "Content-type: text/plain"}), "200", 28},
      // No Content-type and no Pragma: both defaults; another letter case passes unchanged.
      {"\nbody", Header({"HTTP/1.0 200 OK", "Pragma: no-cache", "Content-type: text/html"}), "200",
       1},
      {"CONTENT-TYPE: x/y\nPRAGMA: private\n\n",
       Header({"HTTP/1.0 200 OK", "PRAGMA: private", "CONTENT-TYPE: x/y"}), "200", 35},
      {"Status: 404 Not Here\n\nbody",
       Header({"HTTP/1.0 404 Not Here", "Pragma: no-cache", "Content-type: text/html"}), "404", 22},
      // The character after the colon is skipped unread: "Status:404" reads "04".
      {"Status:404\n\n", Header({"HTTP/1.0 04", "Pragma: no-cache", "Content-type: text/html"}),
       "04", 12},
      {"Status: \t 201\n\n",
       Header({"HTTP/1.0 201", "Pragma: no-cache", "Content-type: text/html"}), "201", 15},
      {"Location: /x?y=1\n\n",
       Header({"HTTP/1.0 302 MOVED", "Location: http://www.example.test/x?y=1", "Pragma: no-cache",
               "Content-type: text/html"}),
       "302", 18},
      {"Location:\t http://other.test/\n\n",
       Header({"HTTP/1.0 302 MOVED", "Location:\t http://other.test/", "Pragma: no-cache",
               "Content-type: text/html"}),
       "302", 31},
      {"Location: rel/x\n\n",
       Header({"HTTP/1.0 302 MOVED", "Location: rel/x", "Pragma: no-cache",
               "Content-type: text/html"}),
       "302", 17},
      // Status wins over Location for the status line; a later line replaces an earlier one.
      {"Location: /a\nStatus: 301 Gone\nStatus: 303 See\n\n",
       Header({"HTTP/1.0 303 See", "Location: http://www.example.test/a", "Pragma: no-cache",
               "Content-type: text/html"}),
       "303", 47},
      {twelve + "\n",
       Header({"HTTP/1.0 200 OK", "Pragma: no-cache", "Content-type: text/html", "X-1: v", "X-2: v",
               "X-3: v", "X-4: v", "X-5: v", "X-6: v", "X-7: v", "X-8: v", "X-9: v", "X-10: v"}),
       "200", uint32_t(twelve.size() + 1)},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.output);
    EXPECT_EQ(p.header, c.header) << c.output;
    EXPECT_EQ(p.status, c.status) << c.output;
    EXPECT_EQ(p.position, c.position) << c.output;
    EXPECT_EQ(p.complete, 1) << c.output;
    EXPECT_EQ(p.full, 0) << c.output;
  }
  // Eleven other lines: the first ten pass.
  Parsed eleven = Parse(ten + "X-11: v\n\n");
  EXPECT_EQ(eleven.header, Parse(twelve + "\n").header);
}

// A Status value must begin with a three-digit code, then a blank or nothing; any other
// makes the block unusable, and the fault shows the value visibly and briefly.
TEST_F(CgiHeadersTest, StatusValuesThatMakeNoStatusLine) {
  struct Case {
    std::string output;
    std::string fault;  // empty: the header makes a response
  };
  const Case cases[] = {
      {"Content-type: text/plain\n\n", ""},
      {"Status: 404 Not Here\n\n", ""},
      {"Status: 200\n\n", ""},
      {"Status: 302\tMoved\n\n", ""},
      {"Status: \n\n", ""},  // no value: as if no Status line were given
      {"Status: abc\n\n", "Status \"abc\" is not a three-digit code"},
      {"Status:404\n\n", "Status \"04\" is not a three-digit code"},
      {"Status: 20\n\n", "Status \"20\" is not a three-digit code"},
      {"Status: 2000\n\n", "Status \"2000\" is not a three-digit code"},
      {"Status: 200OK\n\n", "Status \"200OK\" is not a three-digit code"},
      {"Status: 2O0 OK\n\n", "Status \"2O0 OK\" is not a three-digit code"},
      {"Status: 200\x1b[2J\n\n", "Status \"200\\x1B[2J\" is not a three-digit code"},
      {"Status: " + std::string(100, 'x') + "\n\n",
       "Status \"" + std::string(40, 'x') + "...\" is not a three-digit code"},
      {"Status: 200 OK\nStatus: x\n\n", "Status \"x\" is not a three-digit code"},
  };
  for (const Case& c : cases) {
    olb::CgiHeader header;
    int complete = 0;
    int full = 0;
    uint32_t position = 0;
    olb::ParseCgiHeaders(&complete, &full, &position, uint32_t(c.output.size()), c.output.data(),
                         &header);
    EXPECT_EQ(olb::CgiHeaderFault(header), c.fault) << c.output;
  }
}

TEST_F(CgiHeadersTest, IncompleteBlocksAndFullResponses) {
  // No empty line: every whole line is a header line and the position stops at the start of
  // the unfinished one.
  Parsed p = Parse("Content-type: text/plain\nhello world\nunfinished");
  EXPECT_EQ(p.complete, 0);
  EXPECT_EQ(p.position, 37u);
  EXPECT_EQ(p.header, Header({"HTTP/1.0 200 OK", "Pragma: no-cache", "Content-type: text/plain",
                              "hello world"}));
  p = Parse("");
  EXPECT_EQ(p.complete, 0);
  EXPECT_EQ(p.position, 0u);
  // A status line of the script's own: position 0, both flags.
  p = Parse("HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nx");
  EXPECT_EQ(p.full, 1);
  EXPECT_EQ(p.complete, 1);
  EXPECT_EQ(p.position, 0u);
  p = Parse("X-Before: 1\nhttp/1.1 204 None\n\n");
  EXPECT_EQ(p.full, 1);
  EXPECT_EQ(p.position, 0u);
}

TEST_F(CgiHeadersTest, LongLinesAreKeptWhole) {
  // A cookie of 3000 characters is longer than a fixed line buffer of 1023 characters.
  std::string cookie = "Set-Cookie: c=" + std::string(3000, 'k');
  std::string status = "Status: 200 " + std::string(500, 's');
  Parsed p = Parse(cookie + "\n" + status + "\n\n");
  EXPECT_EQ(p.header, Header({("HTTP/1.0 200 " + std::string(500, 's')).c_str(), "Pragma: no-cache",
                              "Content-type: text/html", cookie.c_str()}));
  EXPECT_EQ(p.status, "200");
}

TEST_F(CgiHeadersTest, SendCgiHeaderWritesTheHeaderInOneWrite) {
  olbtest::PairedConnection pair;
  ASSERT_TRUE(pair.ok());
  olb::CgiHeader header;
  header.status = "404 Missing";
  header.contentType = "Content-type: text/plain";
  std::string status;
  uint32_t length = 0;
  EXPECT_EQ(olb::SendCgiHeader(pair.connection(), &status, &length, header), 0);
  std::string expected =
      Header({"HTTP/1.0 404 Missing", "Pragma: no-cache", "Content-type: text/plain"});
  EXPECT_EQ(length, expected.size());
  EXPECT_EQ(status, "404");
  EXPECT_EQ(pair.Receive(expected.size()), expected);
}

}  // namespace
