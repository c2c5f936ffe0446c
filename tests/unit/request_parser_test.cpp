// Tests of the request head parser fed straight from memory: each request of the tables is
// fed whole, split in two at every offset, and byte by byte, and every way must give the
// same result, the same record and the same error-log lines.
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "tests/support/current_run_dir.h"

namespace {

using olb::HeadProgress;

// The bytes of a literal, zero bytes included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// Everything a feed of one request gives: the result, the record's fields, the framing of
// the body and what ERROR.TXT received.
struct Outcome {
  HeadProgress progress = HeadProgress::kNeedMore;
  int readResult = olb::kReadFailed;
  size_t consumed = 0;  // over all the feeds, up to the end of the head
  std::string logLine;
  int ended = olb::kReadFailed;  // EndRequestHead, for a head that needs more
  std::vector<std::string> fields;
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  olb::BodyFraming framing = olb::BodyFraming::kNone;
  uint32_t bodyLength = 0;
  std::string errorLog;

  bool operator==(const Outcome&) const = default;
};

std::vector<std::string> FieldsOf(const olb::HttpRequest& r) {
  return {std::string(r.method.view()),          std::string(r.url.view()),
          std::string(r.version.view()),         std::string(r.date.view()),
          std::string(r.mimeVersion.view()),     std::string(r.pragma.view()),
          std::string(r.authorization.view()),   std::string(r.from.view()),
          std::string(r.ifModifiedSince.view()), std::string(r.referer.view()),
          std::string(r.userAgent.view()),       std::string(r.contentEncoding.view()),
          std::string(r.contentType.view()),     std::string(r.contentLength.view()),
          std::string(r.accept.view()),          std::string(r.acceptLanguage.view()),
          std::string(r.connection.view())};
}

std::string Describe(const Outcome& o) {
  std::string text = "progress " + std::to_string(int(o.progress)) + ", result " +
                     std::to_string(o.readResult) + ", consumed " + std::to_string(o.consumed) +
                     ", ended " + std::to_string(o.ended) + ", log \"" +
                     olb::Printable(o.errorLog) + "\", fields";
  for (const std::string& field : o.fields) text += " [" + olb::Printable(field) + "]";
  for (const auto& [name, value] : o.extraHeaders)
    text += " {" + olb::Printable(name) + ": " + olb::Printable(value) + "}";
  return text;
}

class RequestParserTest : public ::testing::Test {
 protected:
  // Feeds `bytes` in pieces of the sizes given (the last piece takes the rest) to a fresh
  // parser and record.
  Outcome Feed(const std::string& bytes, const std::vector<size_t>& pieces) {
    run_.ClearErrorLog();
    Outcome out;
    auto parser = std::make_unique<olb::RequestHeadParser>();
    olb::HttpRequest request;
    size_t at = 0;
    for (size_t i = 0; i <= pieces.size(); ++i) {
      size_t size = i < pieces.size() ? std::min(pieces[i], bytes.size() - at) : bytes.size() - at;
      olb::HeadResult result = olb::ParseRequestHead(*parser, request, bytes.data() + at, size);
      EXPECT_LE(result.consumed, size);
      out.consumed += result.consumed;
      at += size;
      if (result.progress != HeadProgress::kNeedMore) {
        out.progress = result.progress;
        out.readResult = result.readResult;
        if (result.logLine != nullptr) out.logLine = result.logLine;
        // A parser that is done takes nothing more.
        olb::HeadResult again = olb::ParseRequestHead(*parser, request, "GET /", 5);
        EXPECT_EQ(again.consumed, 0u);
        break;
      }
      EXPECT_EQ(result.consumed, size);
    }
    if (out.progress == HeadProgress::kNeedMore) out.ended = olb::EndRequestHead(*parser);
    out.fields = FieldsOf(request);
    for (int i = 0; i < request.extraHeaderCount; ++i)
      out.extraHeaders.emplace_back(request.extraHeaders[i].name, request.extraHeaders[i].value);
    out.framing = parser->framing;
    out.bodyLength = parser->bodyLength;
    out.errorLog = run_.ErrorLog();
    olb::ReleaseRequest(request);
    return out;
  }

  // Feeds the bytes whole, then split in two at every offset (at a sample of offsets for
  // long inputs), then byte by byte: every feed must give what the whole one gave.
  Outcome FeedEveryWay(const std::string& bytes) {
    const Outcome whole = Feed(bytes, {});
    std::vector<size_t> offsets;
    constexpr size_t kEveryOffsetUpTo = 2048;
    constexpr size_t kSampleStride = 613;
    constexpr size_t kEdge = 40;
    for (size_t at = 0; at <= bytes.size(); ++at)
      if (bytes.size() <= kEveryOffsetUpTo || at < kEdge || bytes.size() - at < kEdge ||
          at % kSampleStride == 0)
        offsets.push_back(at);
    for (size_t at : offsets) {
      Outcome split = Feed(bytes, {at});
      EXPECT_TRUE(split == whole) << "split at " << at << "\n  whole: " << Describe(whole)
                                  << "\n  split: " << Describe(split);
      if (!(split == whole)) break;
    }
    Outcome bytewise = Feed(bytes, std::vector<size_t>(bytes.size(), 1));
    EXPECT_TRUE(bytewise == whole)
        << "byte by byte\n  whole: " << Describe(whole) << "\n  bytes: " << Describe(bytewise);
    return whole;
  }

  olbtest::CurrentRunDir run_;
};

struct LineCase {
  const char* what;
  std::string head;  // what the head takes
  std::string rest;  // what follows it, left for the body or the next request
  HeadProgress progress;
  int readResult;
  std::string method;
  std::string url;
  std::string version;
  std::string errorLog;
};

TEST_F(RequestParserTest, RequestLines) {
  using enum HeadProgress;
  const std::string a294(294, 'a');
  const LineCase cases[] = {
      {"plain", "GET /a HTTP/1.0\r\n\r\n", "GET /b HTTP/1.0\r\n\r\n", kComplete, olb::kReadFull,
       "GET", "/a", "HTTP/1.0", ""},
      {"lower case", "get /MixedCase http/1.0\r\n\r\n", "", kComplete, olb::kReadFull, "GET",
       "/MixedCase", "HTTP/1.0", ""},
      {"blanks inside the URL", "GET /a b   HTTP/1.1\r\n\r\n", "", kComplete, olb::kReadFull, "GET",
       "/a b", "HTTP/1.1", ""},
      {"tabs", "GET\t/a\tHTTP/1.0\r\n\r\n", "", kComplete, olb::kReadFull, "GET", "/a", "HTTP/1.0",
       ""},
      {"line feeds alone", "GET /a HTTP/1.0\n\n", "x", kComplete, olb::kReadFull, "GET", "/a",
       "HTTP/1.0", ""},
      {"carriage returns dropped", "GE\rT /a HTTP/1.0\r\r\n\r\r\n", "", kComplete, olb::kReadFull,
       "GET", "/a", "HTTP/1.0", ""},
      {"the version alone", "HTTP/1.0\r\n\r\n", "", kComplete, olb::kReadFull, "HTTP/1.0", "",
       "HTTP/1.0", ""},
      {"a leading blank", " GET /a HTTP/1.0\r\n\r\n", "", kComplete, olb::kReadFull, "", "GET /a",
       "HTTP/1.0", ""},
      {"tokens cut to their fields",
       std::string(30, 'm') + " /a HTTP/1.1" + std::string(30, 'x') + "\r\n\r\n", "", kComplete,
       olb::kReadFull, std::string(23, 'M'), "/a", "HTTP/1.1" + std::string(15, 'X'), ""},
      // Decided on the request line alone: the next line is not read.
      {"HTTP/0.9", "GET /a\r\n", "X: y\r\n\r\n", kComplete, olb::kReadSimple, "GET", "/a", "/A",
       ""},
      {"HTTP/0.9, URL not trimmed", "GET /a \r\n", "", kComplete, olb::kReadSimple, "GET", "/a ",
       "", ""},
      {"HTTP/0.9, empty line", "\r\n", "GET /a HTTP/1.0\r\n", kComplete, olb::kReadSimple, "", "",
       "", ""},
      // A zero byte of the request line ends its text.
      {"zero byte in the request line", Bytes("GET /a\0b HTTP/1.0\r\n"), "\r\n", kComplete,
       olb::kReadSimple, "GET", "/a", "/A", ""},
      // A continuation line joins the request line and can change its last token.
      {"continuation changes the version", "GET /a HTTP/1.0\r\n x\r\n\r\n", "", kComplete,
       olb::kReadSimple, "GET", "/a HTTP/1.0 x", "X", ""},
      {"continuation gives the version", "GET /a HTTP/1.0\r\n\tHTTP/1.1\r\n\r\n", "", kComplete,
       olb::kReadFull, "GET", "/a HTTP/1.0", "HTTP/1.1", ""},
      // Refused once the next line has arrived, whatever it holds.
      {"HTTP/2.0", "GET /a HTTP/2.0\r\nX-Not: parsed\r\n", "\r\n", kRefused, olb::kReadBadVersion,
       "GET", "/a", "HTTP/2.0", ""},
      {"bare HTTP/", "GET /a HTTP/\r\n\r\n", "", kRefused, olb::kReadBadVersion, "GET", "/a",
       "HTTP/", ""},
      {"299 characters", "GET /" + a294 + "\r\n", "", kComplete, olb::kReadSimple, "GET",
       "/" + a294, "/" + std::string(22, 'A'), ""},
      {"299 characters and carriage returns", "GET /\r\r\r" + a294 + "\r\n", "", kComplete,
       olb::kReadSimple, "GET", "/" + a294, "/" + std::string(22, 'A'), ""},
      // The 300th character refuses the line; the rest of it stays unread. The method and
      // the URL as far as it was kept still name the request in the refusal's log line.
      {"300 characters", "GET /" + a294 + "a", "\r\n\r\n", kRefused, olb::kReadUriTooLong, "GET",
       "/" + a294, "", ""},
      // The request line's continuation is cut at 299 characters without a message.
      {"joined request line cut", "GET /a HTTP/1.0\r\n " + std::string(400, 'c') + "\r\n\r\n", "",
       kComplete, olb::kReadSimple, "GET", "/a HTTP/1.0 " + std::string(299 - 16, 'c'),
       std::string(23, 'C'), ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome whole = FeedEveryWay(c.head + c.rest);
    EXPECT_EQ(whole.progress, c.progress);
    EXPECT_EQ(whole.readResult, c.readResult);
    EXPECT_EQ(whole.consumed, c.head.size());
    EXPECT_EQ(whole.fields[0], c.method);
    EXPECT_EQ(whole.fields[1], c.url);
    EXPECT_EQ(whole.fields[2], c.version);
    EXPECT_TRUE(whole.extraHeaders.empty());
    EXPECT_EQ(whole.logLine, c.readResult == olb::kReadUriTooLong ? "TCP buffer overflow" : "");
    // The parser writes no line of its own for the request line: the reader writes the
    // refusal's.
    EXPECT_EQ(whole.errorLog, c.errorLog);
  }
}

// A request line refused as too long leaves its first 299 characters in the parser, and its
// method and the URL as far as it was kept in the record; the version stays empty.
TEST_F(RequestParserTest, RequestLineTooLongKeepsItsStart) {
  const std::string line = "GET /" + std::string(400, 'u') + " HTTP/1.0\r\n";
  auto parser = std::make_unique<olb::RequestHeadParser>();
  olb::HttpRequest request;
  olb::HeadResult result = olb::ParseRequestHead(*parser, request, line.data(), line.size());
  EXPECT_EQ(result.progress, HeadProgress::kRefused);
  EXPECT_EQ(result.readResult, olb::kReadUriTooLong);
  EXPECT_EQ(result.consumed, 300u);
  EXPECT_EQ(std::string(parser->line), line.substr(0, 299));
  EXPECT_EQ(request.method.view(), "GET");
  EXPECT_EQ(request.url.view(), line.substr(4, 295));
  EXPECT_TRUE(request.version.empty());
}

struct HeadCase {
  const char* what;
  std::string head;  // after the request line "POST /c HTTP/1.0\r\n"
  std::string rest;
  HeadProgress progress;
  int readResult;
  int ended;  // with kNeedMore
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  std::string errorLog;
  olb::BodyFraming framing = olb::BodyFraming::kNone;
  uint32_t bodyLength = 0;
};

std::string LinesOf(int count, size_t length) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += "X-" + std::to_string(i) + ": " + std::string(length, 'x') + "\r\n";
  return lines;
}

// The extra headers that LinesOf(count, length) gives.
std::vector<std::pair<std::string, std::string>> HeadersOf(int count, size_t length) {
  std::vector<std::pair<std::string, std::string>> all;
  for (int i = 0; i < count; ++i)
    all.push_back({"X-" + std::to_string(i), std::string(length, 'x')});
  return all;
}

TEST_F(RequestParserTest, HeaderBlocks) {
  using enum HeadProgress;
  using olb::BodyFraming;
  const std::string ua280 = [] {
    std::string value;
    for (int i = 0; i < 280; ++i) value += char('a' + i % 26);
    return value;
  }();
  const std::string cookie8k(8192 - 8, 'c');
  const HeadCase cases[] = {
      {"continuation lines",
       "X-Custom: a\r\n b\r\n\tc\r\nAccept:text/html\r\n\r\n",
       "",
       kComplete,
       olb::kReadFull,
       0,
       {{"X-CUSTOM", "a b\tc"}, {"ACCEPT:TEXT/HTML", ""}},
       ""},
      {"a line of 8 KiB is whole",
       "Cookie: " + cookie8k + "\r\n\r\n",
       "",
       kComplete,
       olb::kReadFull,
       0,
       {{"COOKIE", cookie8k}},
       ""},
      {"a line of 8 KiB and one",
       "Cookie: " + cookie8k + "c",
       "\r\n\r\n",
       kRefused,
       olb::kReadHeaderTooLarge,
       0,
       {},
       ""},
      // Refused at the end of the line that passes 64 KiB, before the line before it is
      // handled.
      {"a block over 64 KiB", LinesOf(9, 8000), "\r\n", kRefused, olb::kReadHeaderTooLarge, 0,
       HeadersOf(7, 8000), ""},
      {"a block of 64 KiB", LinesOf(8, 8000) + "\r\n", "", kComplete, olb::kReadFull, 0,
       HeadersOf(8, 8000), ""},
      // The empty line that ends the block counts: 65536 bytes in all are taken, one more is
      // refused.
      {"a block of exactly 64 KiB",
       LinesOf(8, 8000) + "X-8: " + std::string(1471, 'y') + "\r\n\r\n", "", kComplete,
       olb::kReadFull, 0,
       [] {
         auto all = HeadersOf(8, 8000);
         all.push_back({"X-8", std::string(1471, 'y')});
         return all;
       }(),
       ""},
      {"a block of 64 KiB and one",
       LinesOf(8, 8000) + "X-8: " + std::string(1472, 'y') + "\r\n\r\n", "", kRefused,
       olb::kReadHeaderTooLarge, 0, HeadersOf(8, 8000), ""},
      {"a zero byte",
       Bytes("X-Any: a\0b\r\n"),
       "\r\n",
       kRefused,
       olb::kReadHeaderHoldsZero,
       0,
       {},
       ""},
      {"a zero byte in a continuation",
       Bytes("X-Any: a\r\n \0continued\r\n"),
       "\r\n",
       kRefused,
       olb::kReadHeaderHoldsZero,
       0,
       {},
       ""},
      // A line is handled only once the next one has arrived within the limits: the cut
      // User-Agent is never reported, the request being refused first.
      {"the line after a cut field refused",
       "User-Agent: " + ua280 + "\r\n" + cookie8k + "ccccccccc",
       "\r\n\r\n",
       kRefused,
       olb::kReadHeaderTooLarge,
       0,
       {},
       ""},
      {"a cut field reported",
       "User-Agent: " + ua280 + "\r\nReferer: " + std::string(600, 'r') + "\r\n\r\n",
       "",
       kComplete,
       olb::kReadFull,
       0,
       {},
       "Error: User Agent field truncated, value follows\r\nError: " + ua280.substr(0, 255) +
           "\r\nError: Referer field truncated\r\n"},
      {"a body of announced length",
       "Content-Length: 5\r\n\r\n",
       "hello",
       kComplete,
       olb::kReadFull,
       0,
       {},
       "",
       BodyFraming::kLength,
       5},
      {"a body of length 0",
       "Content-Length: 000\r\n\r\n",
       "GET",
       kComplete,
       olb::kReadFull,
       0,
       {},
       ""},
      {"a chunked body",
       "Transfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n",
       kComplete,
       olb::kReadFull,
       0,
       {},
       "",
       BodyFraming::kChunked},
      {"two lengths",
       "Content-Length: 5\r\nContent-Length: 4\r\n\r\n",
       "hello",
       kRefused,
       olb::kReadBadContentLength,
       0,
       {},
       ""},
      {"a length past the limit",
       "Content-Length: 70000000\r\n\r\n",
       "",
       kRefused,
       olb::kReadBodyTooLarge,
       0,
       {},
       ""},
      {"a long length reported",
       "Content-Length: " + std::string(48, '0') + "5\r\n\r\n",
       "hello",
       kComplete,
       olb::kReadFull,
       0,
       {},
       "Error: Content Length field truncated\r\n",
       BodyFraming::kLength,
       5},
      {"both framings",
       "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       "",
       kRefused,
       olb::kReadBadTransferEncoding,
       0,
       {},
       ""},
      {"another coding",
       "Transfer-Encoding: gzip\r\n\r\n",
       "",
       kRefused,
       olb::kReadUnknownTransferCoding,
       0,
       {},
       ""},
      // Cut short: what EndRequestHead makes of it.
      {"no empty line yet",
       "Date: x\r\nX-A: 1\r\nX-B: 2\r\n",
       "",
       kNeedMore,
       olb::kReadFailed,
       olb::kReadFailed,
       {{"X-A", "1"}},
       ""},
      {"a line under way", "Date: x", "", kNeedMore, olb::kReadFailed, olb::kReadFailed, {}, ""},
      // Each line is handled once the next has ended: the last whole one waits.
      {"a line under way past 64 KiB", LinesOf(8, 8000) + "X-8: " + std::string(2000, 'x'), "",
       kNeedMore, olb::kReadFailed, olb::kReadHeaderTooLarge, HeadersOf(7, 8000), ""},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string requestLine = "POST /c HTTP/1.0\r\n";
    const Outcome whole = FeedEveryWay(requestLine + c.head + c.rest);
    EXPECT_EQ(whole.progress, c.progress);
    EXPECT_EQ(whole.readResult, c.readResult);
    EXPECT_EQ(whole.consumed, requestLine.size() + c.head.size());
    if (c.progress == HeadProgress::kNeedMore) {
      EXPECT_EQ(whole.ended, c.ended);
    }
    EXPECT_TRUE(whole.extraHeaders == c.extraHeaders) << whole.extraHeaders.size() << " headers";
    EXPECT_EQ(whole.errorLog, c.errorLog);
    EXPECT_EQ(whole.framing, c.framing);
    EXPECT_EQ(whole.bodyLength, c.bodyLength);
    EXPECT_TRUE(whole.logLine.empty());
  }
}

// The line after the request line is read ahead before the request line is taken apart: a
// refusal on it still names the request line's method and URL, but no version.
TEST_F(RequestParserTest, RefusalOnTheLineAfterTheRequestLine) {
  const Outcome whole =
      FeedEveryWay("GET /a HTTP/1.0\r\nCookie: " + std::string(8192 - 7, 'c') + "\r\n\r\n");
  EXPECT_EQ(whole.readResult, olb::kReadHeaderTooLarge);
  EXPECT_EQ(whole.fields[0], "GET");
  EXPECT_EQ(whole.fields[1], "/a");
  EXPECT_EQ(whole.fields[2], "");
}

TEST_F(RequestParserTest, RecognisedFields) {
  const Outcome whole = FeedEveryWay(
      "GET / HTTP/1.0\r\n"
      "date: first\r\n"
      "User-Agent: Agent/1.0 (test)\r\n"
      "CONNECTION: Keep-Alive\r\n"
      "Accept-Language: en\r\n"
      "Referer: http://example.test/ref\r\n"
      "If-Modified-Since: Sat, 29 Oct 1994 19:43:31 GMT\r\n"
      "From: someone@example.test\r\n"
      "MIME-Version: 1.0\r\n"
      "Pragma: no-cache\r\n"
      "Authorization: Basic dXNlcjpwYXNz\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Encoding: identity\r\n"
      "Content-Length: 0\r\n"
      "Accept: text/html\r\n"
      "ACCEPT: image/gif\r\n"
      "Date: second  \r\n"
      "\r\n");
  const std::vector<std::string> expected = {"GET",
                                             "/",
                                             "HTTP/1.0",
                                             "second  ",
                                             "1.0",
                                             "no-cache",
                                             "Basic dXNlcjpwYXNz",
                                             "someone@example.test",
                                             "Sat, 29 Oct 1994 19:43:31 GMT",
                                             "http://example.test/ref",
                                             "Agent/1.0 (test)",
                                             "identity",
                                             "text/plain",
                                             "0",
                                             "text/html, image/gif",
                                             "en",
                                             "Keep-Alive"};
  EXPECT_EQ(whole.readResult, olb::kReadFull);
  EXPECT_EQ(whole.fields, expected);
  EXPECT_TRUE(whole.extraHeaders.empty());
  EXPECT_EQ(whole.errorLog, "");
}

TEST(RefusalOfTest, EveryRefusalHasItsAnswerAndNothingElseHasOne) {
  struct Case {
    int result;
    int status;
    const char* title;
    const char* message;
  };
  const Case cases[] = {
      {olb::kReadBadVersion, 400, "HTTP Version not supported",
       "Only 0.9 and 1.X requests supported"},
      {olb::kReadUriTooLong, 414, "Request-URI Too Long", "Request-URI too long"},
      {olb::kReadHeaderTooLarge, 400, "Bad Request", "Request header too large"},
      {olb::kReadBadContentLength, 400, "Bad Request", "Invalid Content-Length"},
      {olb::kReadBadTransferEncoding, 400, "Bad Request", "Invalid Transfer-Encoding"},
      {olb::kReadUnknownTransferCoding, 501, "Not Implemented", "Transfer coding not supported"},
      {olb::kReadBadChunkedBody, 400, "Bad Request", "Invalid chunked body"},
      {olb::kReadHeaderHoldsZero, 400, "Bad Request", "Request header holds a zero byte"},
      {olb::kReadBodyTooLarge, 413, "Request Entity Too Large", "Request body too large"},
      {olb::kReadBodyNotStored, 500, "Internal Server Error", "Failure to store request body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    const olb::Refusal* refusal = olb::RefusalOf(c.result);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_STREQ(refusal->title, c.title);
    EXPECT_STREQ(refusal->message, c.message);
  }
  for (int result : {int(olb::kReadFailed), int(olb::kReadSimple), int(olb::kReadFull), 99})
    EXPECT_EQ(olb::RefusalOf(result), nullptr) << result;
}

}  // namespace
