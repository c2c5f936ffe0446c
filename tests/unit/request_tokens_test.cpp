// Tests of the request's token helpers and of the Content-Length rule, which need no
// connection.
#include "http/request.h"

#include <gtest/gtest.h>

#include <string>

#include "http/request_parser.h"

namespace {

// Table tests that call the token and length helpers directly on literal strings. Each test walks
// its rows in a loop, presets the output variable to a value no row expects, and then compares the
// result, so a helper that leaves its output unwritten fails too.
TEST(ParseContentLengthTest, DecimalDigitsOnly) {
  using olb::ContentLength;
  struct Case {
    std::string value;
    ContentLength kind;
    uint32_t length;  // for kValid
  };
  // The rows around the limit pin it from both sides: 67108864 is accepted as exactly
  // kMaxRequestBody, and one more is kTooLarge. Blanks are allowed around the digits but not
  // between them.
  const Case cases[] = {
      {"0", ContentLength::kValid, 0},
      {"12", ContentLength::kValid, 12},
      {"007", ContentLength::kValid, 7},
      {" \t12\t ", ContentLength::kValid, 12},
      {std::string(200, '0') + "9", ContentLength::kValid, 9},  // long, yet small
      {"67108864", ContentLength::kValid, olb::kMaxRequestBody},
      {"67108865", ContentLength::kTooLarge, 0},
      {"4294967296", ContentLength::kTooLarge, 0},               // 2^32 would wrap to 0
      {"18446744073709551621", ContentLength::kTooLarge, 0},     // 2^64 + 5 would wrap to 5
      {std::string(300, '9'), ContentLength::kTooLarge, 0},
      {"", ContentLength::kMalformed, 0},
      {"   ", ContentLength::kMalformed, 0},
      {"12abc", ContentLength::kMalformed, 0},
      {"1e3", ContentLength::kMalformed, 0},
      {"0x10", ContentLength::kMalformed, 0},
      {"+5", ContentLength::kMalformed, 0},
      {"-0", ContentLength::kMalformed, 0},
      {"1 2", ContentLength::kMalformed, 0},
      {"5,5", ContentLength::kMalformed, 0},
      {"5, 5", ContentLength::kMalformed, 0},
      {"5.0", ContentLength::kMalformed, 0},
      {std::string(300, '9') + "x", ContentLength::kMalformed, 0},  // past the limit, then junk
      {std::string("5\0", 2), ContentLength::kMalformed, 0},
      {"\xd9\xa5", ContentLength::kMalformed, 0},  // a digit of another script
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // 12345 lies below kMaxRequestBody, so the kTooLarge check below also fails when length is
    // left untouched. For kMalformed the length is not checked.
    uint32_t length = 12345;
    EXPECT_EQ(olb::ParseContentLength(c.value, &length), c.kind);
    if (c.kind == ContentLength::kValid) {
      EXPECT_EQ(length, c.length);
    }
    if (c.kind == ContentLength::kTooLarge) {
      EXPECT_GT(length, olb::kMaxRequestBody);
    }
  }
}

TEST(Tokens, NextToken) {
  struct Case {
    const char* line;
    int start;
    const char* token;
    int next;
  };
  // next is the index of the following token, past the whole run of blanks: in "GET  \t/a" the
  // blanks fill 3 to 5, so it is 6. A blank at the start position gives an empty token and still
  // moves on by one.
  const Case cases[] = {
      {"GET /a HTTP/1.0", 0, "GET", 4}, {"GET  \t/a", 0, "GET", 6}, {"GET /a", 4, "/a", 6},
      {"GET   ", 0, "GET", 6},          {" GET", 0, "", 1},         {"", 0, "", 0},
  };
  for (const Case& c : cases) {
    char out[olb::kLineSize];
    int next = -1;
    olb::NextToken(next, c.start, c.line, out);
    EXPECT_STREQ(out, c.token) << c.line;
    EXPECT_EQ(next, c.next) << c.line;
  }
}

TEST(Tokens, LastTokenAndTrim) {
  struct Case {
    const char* line;
    const char* token;
    int start;
  };
  // A trailing blank means an empty last token that starts at the end of the line, here 7; a line
  // without blanks is one token from 0.
  const Case cases[] = {
      {"GET /a HTTP/1.0", "HTTP/1.0", 7},
      {"GET /a\tb", "b", 7},
      {"GET /a ", "", 7},
      {"single", "single", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    char out[olb::kLineSize];
    int start = -1;
    olb::LastToken(start, c.line, out);
    EXPECT_STREQ(out, c.token) << c.line;
    EXPECT_EQ(start, c.start) << c.line;
  }
  const std::pair<const char*, const char*> trims[] = {
      {"/a b \t ", "/a b"}, {"   ", ""}, {"", ""}, {" x", " x"}};
  for (const auto& [in, out] : trims) {
    // The trim edits in place, so the literal is first copied to a writable buffer; the longest
    // input takes 8 bytes with its terminator.
    char text[16];
    olb::CopyText(text, sizeof text, in);
    olb::TrimTrailingBlanks(text);
    EXPECT_STREQ(text, out);
  }
}

}  // namespace
