// Tests of the request reader over a connected socket pair: request lines, header fields
// with their truncation records, bodies and pipelined requests.
#include "http/request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "http/request_body.h"
#include "net/socket_layer.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/paired_connection.h"

namespace {

// One client connection: the server's end as a Connection with its own receive buffer,
// and the peer end that the test writes the request into. Requests are released on exit.
class Client {
 public:
  explicit Client(int bufferSize = olb::kReceiveBufferSize) : pair_(bufferSize) {}
  ~Client() { olb::ReleaseRequest(request_); }

  bool ok() const { return pair_.ok(); }
  bool Send(const std::string& bytes) { return pair_.Send(bytes); }
  void ClosePeer() { pair_.ClosePeer(); }
  // Releases the previous request, as the connection loop does, and reads the next one.
  int Read() {
    olb::ReleaseRequest(request_);
    return olb::ReadRequest(request_, pair_.connection());
  }
  const olb::HttpRequest& request() const { return request_; }
  olb::HttpRequest& mutable_request() { return request_; }
  std::string Body() const {
    return std::string(reinterpret_cast<const char*>(request_.body), request_.bodyLength);
  }

 private:
  olbtest::PairedConnection pair_;
  olb::HttpRequest request_;
};

// Sends the bytes, closes the peer (so a reader wanting more fails instead of waiting)
// and reads one request.
int ReadOne(Client& client, const std::string& bytes) {
  if (!client.ok() || !client.Send(bytes)) return -100;
  client.ClosePeer();
  return client.Read();
}

class RequestTest : public ::testing::Test {
 protected:
  olbtest::CurrentRunDir run_;
};

// Which buffers hold a whole request that reading can never wait on.
TEST(BodilessRequestBufferedTest, WholeHeaderBlocksOfGetAndHeadWithoutBody) {
  struct Case {
    std::string bytes;
    bool ready;
  };
  const Case cases[] = {
      {"GET /x.txt HTTP/1.0\r\n\r\n", true},
      {"HEAD /x.txt HTTP/1.0\nConnection: Keep-Alive\n\n", true},
      {"GET /x.txt HTTP/1.0\r\nA: b\r\n\r\nGET /y HTTP/1.0\r\n", true},  // more after it
      {"GET /x.txt HTTP/1.0\r\n\r\r\r\n", true},  // CRs alone make the empty line
      {"GET /x.txt HTTP/1.0\r\nA: b\r\n", false},   // block not ended yet
      {"GET /x.txt HTTP/1.0\r\nA: b\r\n\r", false},
      {"GET /x.txt HTTP/1.0", false},
      {"GET /x.txt\r\n", false},  // HTTP/0.9 or a block still coming: left to the reader
      {"", false},
      {"POST /cgi HTTP/1.0\r\n\r\n", false},
      {"get /x.txt HTTP/1.0\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", false},
      {"GET /x HTTP/1.0\r\ncontent-LENGTH : 0\r\n\r\n", false},
      {"GET /x HTTP/1.0\r\nConte\rnt-Length: 5\r\n\r\nhello", false},  // the CR is dropped
      {"GET /x HTTP/1.0\r\nX-Content-Length: 5\r\n\r\n", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(olb::BodilessRequestBuffered(c.bytes.data(), int32_t(c.bytes.size())), c.ready)
        << c.bytes;
}

TEST_F(RequestTest, RequestLines) {
  struct Case {
    std::string sent;
    int result;
    const char* method;
    const char* url;
    const char* version;
  };
  const std::string longMethod(30, 'm');
  const Case cases[] = {
      {"GET /a HTTP/1.0\r\n\r\n", 2, "GET", "/a", "HTTP/1.0"},
      {"get /MixedCase http/1.0\r\n\r\n", 2, "GET", "/MixedCase", "HTTP/1.0"},
      {"GET /a b   HTTP/1.1\r\n\r\n", 2, "GET", "/a b", "HTTP/1.1"},
      {"GET\t/a\tHTTP/1.0\r\n\r\n", 2, "GET", "/a", "HTTP/1.0"},
      {"GET /a HTTP/1.0\n\n", 2, "GET", "/a", "HTTP/1.0"},
      {"GE\rT /a HTTP/1.0\r\n\r\n", 2, "GET", "/a", "HTTP/1.0"},
      {"HTTP/1.0\r\n\r\n", 2, "HTTP/1.0", "", "HTTP/1.0"},
      // Versions that begin with "HTTP/" but not "HTTP/1.": answered as unsupported once
      // the next line has arrived, whatever it holds.
      {"GET /a HTTP/2.0\r\nX-Not: parsed\r\n", 0, "GET", "/a", "HTTP/2.0"},
      {"GET /a HTTP/\r\n\r\n", 0, "GET", "/a", "HTTP/"},
      {"GET /a HTTP/0.9\r\n\r\n", 0, "GET", "/a", "HTTP/0.9"},
      // HTTP/0.9: decided on the request line alone; the URL is not trimmed.
      {"GET /a\r\n", 1, "GET", "/a", "/A"},
      {"GET /a b\r\n", 1, "GET", "/a b", "B"},
      {"GET /a \r\n", 1, "GET", "/a ", ""},
      {"\r\n", 1, "", "", ""},
      {"GET\r\n", 1, "GET", "", "GET"},
      // A continuation line joins the request line and can change its last token.
      {"GET /a HTTP/1.0\r\n x\r\n\r\n", 1, "GET", "/a HTTP/1.0 x", "X"},
      {"GET /a HTTP/1.0\r\n\tHTTP/1.1\r\n\r\n", 2, "GET", "/a HTTP/1.0", "HTTP/1.1"},
      // A leading blank gives an empty method.
      {" GET /a HTTP/1.0\r\n\r\n", 2, "", "GET /a", "HTTP/1.0"},
      // Tokens longer than their 23-character fields are cut to them, silently; the version
      // test is made on the whole token.
      {longMethod + " /a HTTP/1.0\r\n\r\n", 2, "MMMMMMMMMMMMMMMMMMMMMMM", "/a", "HTTP/1.0"},
      {"GET /a HTTP/1.1" + std::string(30, 'x') + "\r\n\r\n", 2, "GET", "/a",
       "HTTP/1.1XXXXXXXXXXXXXXX"},
      {"GET /a HTTP/2" + std::string(30, '0') + "\r\n\r\n", 0, "GET", "/a",
       "HTTP/200000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    Client client;
    ASSERT_EQ(ReadOne(client, c.sent), c.result);
    const olb::HttpRequest& r = client.request();
    EXPECT_STREQ(r.method.c_str(), c.method);
    EXPECT_STREQ(r.url.c_str(), c.url);
    EXPECT_STREQ(r.version.c_str(), c.version);
    EXPECT_EQ(r.extraHeaderCount, 0);
    EXPECT_EQ(r.body, nullptr);
  }
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(RequestTest, ConnectionFailures) {
  const std::string cases[] = {
      "",                                                   // nothing sent
      "GET /a HTTP/1.0",                                    // no line end
      "GET /a HTTP/1.0\r\nDate: x\r\n",                     // header never ended
      "POST /a HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc",  // body cut short
  };
  for (const std::string& sent : cases) {
    SCOPED_TRACE(sent);
    Client client;
    EXPECT_EQ(ReadOne(client, sent), -1);
  }
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(RequestTest, RequestLineOf300CharactersIsTooLong) {
  Client client;
  EXPECT_EQ(ReadOne(client, "GET /" + std::string(295, 'a') + "\r\n\r\n"), olb::kReadUriTooLong);
  EXPECT_EQ(run_.ErrorLog(), "Error: TCP buffer overflow\r\n");
  run_.ClearErrorLog();
  // 299 characters are still a line.
  Client whole;
  EXPECT_EQ(ReadOne(whole, "GET /" + std::string(294, 'a') + "\r\n"), 1);
  EXPECT_EQ(whole.request().url.size(), 295u);
  EXPECT_EQ(run_.ErrorLog(), "");
}

// Header lines are read whole up to 8 KiB: a recognised field keeps what its room holds
// and reports the cut, an extra header keeps its whole value. Longer lines and blocks are
// refused.
TEST_F(RequestTest, LongHeaderLinesAreReadWhole) {
  const std::string get = "GET / HTTP/1.0\r\n";
  const std::string referer = "Referer: http://a.example/" + std::string(600, 'r');
  {
    Client client;
    EXPECT_EQ(ReadOne(client, get + referer + "\r\nConnection: Keep-Alive\r\n\r\n"),
              olb::kReadFull);
    EXPECT_EQ(std::string(client.request().referer.view()), referer.substr(9, 511));
    EXPECT_EQ(std::string(client.request().connection.view()), "Keep-Alive");
    EXPECT_EQ(run_.ErrorLog(), "Error: Referer field truncated\r\n");
    run_.ClearErrorLog();
  }
  {
    Client client;
    std::string cookie = "Cookie: " + std::string(8192 - 8, 'c');  // exactly 8 KiB
    EXPECT_EQ(ReadOne(client, get + cookie + "\r\nDate: d\r\n\r\n"), olb::kReadFull);
    ASSERT_EQ(client.request().extraHeaderCount, 1);
    EXPECT_EQ(std::string(client.request().extraHeaders[0].value), std::string(8192 - 8, 'c'));
    EXPECT_EQ(std::string(client.request().date.view()), "d");
  }
  EXPECT_EQ(run_.ErrorLog(), "");
  struct Case {
    const char* what;
    std::string sent;
  } refused[] = {
      {"line of 8 KiB and one", get + "Cookie: " + std::string(8192 - 7, 'c') + "\r\n\r\n"},
      {"block over 64 KiB",
       get + [] {
         std::string lines;
         for (int i = 0; i < 9; ++i) lines += "X-" + std::to_string(i) + ": " + std::string(8000, 'x') + "\r\n";
         return lines;
       }() + "\r\n"},
      {"continuation of the request line",
       "GET / HTTP/1.0\r\n " + std::string(9000, 'c') + "\r\n\r\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Client client;
    EXPECT_EQ(ReadOne(client, c.sent), olb::kReadHeaderTooLarge);
  }
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(RequestTest, RecognisedFields) {
  Client client;
  ASSERT_EQ(ReadOne(client,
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
                    "\r\n"),
            2);
  const olb::HttpRequest& r = client.request();
  EXPECT_STREQ(r.date.c_str(), "second  ");  // the last one wins, trailing blanks kept
  EXPECT_STREQ(r.userAgent.c_str(), "Agent/1.0 (test)");
  EXPECT_STREQ(r.connection.c_str(), "Keep-Alive");
  EXPECT_STREQ(r.acceptLanguage.c_str(), "en");
  EXPECT_STREQ(r.referer.c_str(), "http://example.test/ref");
  EXPECT_STREQ(r.ifModifiedSince.c_str(), "Sat, 29 Oct 1994 19:43:31 GMT");
  EXPECT_STREQ(r.from.c_str(), "someone@example.test");
  EXPECT_STREQ(r.mimeVersion.c_str(), "1.0");
  EXPECT_STREQ(r.pragma.c_str(), "no-cache");
  EXPECT_STREQ(r.authorization.c_str(), "Basic dXNlcjpwYXNz");
  EXPECT_STREQ(r.contentType.c_str(), "text/plain");
  EXPECT_STREQ(r.contentEncoding.c_str(), "identity");
  EXPECT_STREQ(r.contentLength.c_str(), "0");
  EXPECT_STREQ(r.accept.c_str(), "text/html, image/gif");
  EXPECT_EQ(r.extraHeaderCount, 0);
  EXPECT_EQ(r.body, nullptr);
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(RequestTest, ExtraHeaders) {
  Client client;
  ASSERT_EQ(ReadOne(client,
                    "GET / HTTP/1.0\r\n"
                    "X-Custom: a\r\n"
                    " b\r\n"
                    "Accept:text/html\r\n"
                    "Accept :x\r\n"
                    "Double:: v\r\n"
                    "NoColon value here\r\n"
                    "x-empty:\r\n"
                    "X-Tab:\tv \r\n"
                    "\r\n"),
            2);
  struct Pair {
    const char* name;
    const char* value;
  };
  const Pair expected[] = {
      {"X-CUSTOM", "a b"},       // the continuation joined with its blank
      {"ACCEPT:TEXT/HTML", ""},  // no blank after the colon: not the Accept field
      {"ACCEPT", ":x"},          {"DOUBLE:", "v"},  // one trailing colon removed
      {"NOCOLON", "value here"}, {"X-EMPTY", ""},  {"X-TAB", "v "},
  };
  const olb::HttpRequest& r = client.request();
  ASSERT_EQ(r.extraHeaderCount, int(std::size(expected)));
  for (int i = 0; i < r.extraHeaderCount; ++i) {
    EXPECT_STREQ(r.extraHeaders[i].name, expected[i].name);
    EXPECT_STREQ(r.extraHeaders[i].value, expected[i].value);
  }
  EXPECT_TRUE(r.accept.empty());
}

TEST_F(RequestTest, TruncatedFieldsAreCutAndReported) {
  struct Case {
    const char* header;
    size_t capacity;
    const char* message;
    size_t (*held)(const olb::HttpRequest&);
  };
  const Case cases[] = {
      {"Date", 47, "Date field truncated", [](const olb::HttpRequest& r) { return r.date.size(); }},
      {"Connection", 23, "Connection field truncated",
       [](const olb::HttpRequest& r) { return r.connection.size(); }},
      {"Accept-Language", 47, "Accept-Language field truncated",
       [](const olb::HttpRequest& r) { return r.acceptLanguage.size(); }},
      {"If-Modified-Since", 47, "If Modified Since field truncated",
       [](const olb::HttpRequest& r) { return r.ifModifiedSince.size(); }},
      {"From", 127, "From field truncated",
       [](const olb::HttpRequest& r) { return r.from.size(); }},
      {"MIME-Version", 23, "MIME Version field truncated",
       [](const olb::HttpRequest& r) { return r.mimeVersion.size(); }},
      {"Pragma", 127, "Pragma field truncated",
       [](const olb::HttpRequest& r) { return r.pragma.size(); }},
      {"Content-Type", 127, "Content Type field truncated",
       [](const olb::HttpRequest& r) { return r.contentType.size(); }},
      {"Content-Encoding", 127, "Content Encoding field truncated",
       [](const olb::HttpRequest& r) { return r.contentEncoding.size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    for (size_t length : {c.capacity, c.capacity + 1}) {
      Client client;
      ASSERT_EQ(ReadOne(client, std::string("GET / HTTP/1.0\r\n") + c.header + ": " +
                                    std::string(length, 'v') + "\r\n\r\n"),
                2);
      EXPECT_EQ(c.held(client.request()), c.capacity);
      EXPECT_EQ(run_.ErrorLog(),
                length > c.capacity ? "Error: " + std::string(c.message) + "\r\n" : "");
      run_.ClearErrorLog();
    }
  }
}

TEST_F(RequestTest, UserAgentTruncationLogsTheKeptValue) {
  std::string value;
  for (int i = 0; i < 280; ++i) value += char('a' + i % 26);
  Client client;
  ASSERT_EQ(ReadOne(client, "GET / HTTP/1.0\r\nUser-Agent: " + value + "\r\n\r\n"), 2);
  EXPECT_EQ(client.request().userAgent.view(), value.substr(0, 255));
  EXPECT_EQ(run_.ErrorLog(), "Error: User Agent field truncated, value follows\r\nError: " +
                                 value.substr(0, 255) + "\r\n");
}

TEST_F(RequestTest, AcceptJoinKeepsTo511Characters) {
  const std::string a280(280, 'a');
  struct Case {
    std::vector<std::string> values;
    std::string accept;
    int messages;
  };
  const Case cases[] = {
      // 280 + 2 + 229 = 511: fits exactly; a further value is dropped (511 >= 503).
      {{a280, std::string(229, 'b')}, a280 + ", " + std::string(229, 'b'), 0},
      {{a280, std::string(229, 'b'), "c"}, a280 + ", " + std::string(229, 'b'), 1},
      // 280 + 2 + 230 = 512: cut to 511.
      {{a280, std::string(230, 'b')}, a280 + ", " + std::string(229, 'b'), 1},
      // 502 held: the separator and the first seven characters still fit.
      {{a280, std::string(220, 'b'), "c123456789"},
       a280 + ", " + std::string(220, 'b') + ", c123456",
       1},
      // 503 held: the value is dropped.
      {{a280, std::string(221, 'b'), "c"}, a280 + ", " + std::string(221, 'b'), 1},
      // An empty first value leaves the field empty for the next one to take whole.
      {{"", "text/html"}, "text/html", 0},
  };
  for (const Case& c : cases) {
    std::string sent = "GET / HTTP/1.0\r\n";
    for (const std::string& v : c.values) sent += "Accept: " + v + "\r\n";
    sent += "\r\n";
    Client client;
    ASSERT_EQ(ReadOne(client, sent), 2);
    EXPECT_EQ(client.request().accept.view(), c.accept);
    std::string log;
    for (int i = 0; i < c.messages; ++i) log += "Error: Acceptance field truncated\r\n";
    EXPECT_EQ(run_.ErrorLog(), log);
    run_.ClearErrorLog();
  }
}

TEST_F(RequestTest, MoreThanFiftyExtraHeadersAreDropped) {
  std::string sent = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 60; ++i)
    sent += "X-" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  sent += "Date: after\r\n\r\n";
  Client client;
  ASSERT_EQ(ReadOne(client, sent), 2);
  const olb::HttpRequest& r = client.request();
  ASSERT_EQ(r.extraHeaderCount, olb::kMaxExtraHeaders);
  EXPECT_STREQ(r.extraHeaders[0].name, "X-0");
  EXPECT_STREQ(r.extraHeaders[49].name, "X-49");
  EXPECT_STREQ(r.extraHeaders[49].value, "v49");
  EXPECT_STREQ(r.date.c_str(), "after");  // recognised headers after them are still read
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(RequestTest, OverlongNamesAndJoinedLines) {
  const std::string name127 = std::string(126, 'n') + ":";
  const std::string name128 = std::string(127, 'n') + ":";
  Client client;
  ASSERT_EQ(ReadOne(client, "GET / HTTP/1.0\r\n" + name128 + " dropped\r\n" + name127 +
                                " kept\r\n"
                                "X-Long: " +
                                std::string(250, 'a') + "\r\n " + std::string(100, 'b') +
                                "\r\n"
                                "Date: after\r\n\r\n"),
            2);
  const olb::HttpRequest& r = client.request();
  ASSERT_EQ(r.extraHeaderCount, 2);
  // A name token over 127 characters is dropped; one of 127 is kept without its colon.
  EXPECT_EQ(std::string(r.extraHeaders[0].name), std::string(126, 'N'));
  EXPECT_STREQ(r.extraHeaders[0].value, "kept");
  // A joined line is kept whole.
  EXPECT_STREQ(r.extraHeaders[1].name, "X-LONG");
  EXPECT_EQ(std::string(r.extraHeaders[1].value),
            std::string(250, 'a') + " " + std::string(100, 'b'));
  EXPECT_STREQ(r.date.c_str(), "after");
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(RequestTest, BodyLengths) {
  struct Case {
    std::string contentLength;
    int result;
    std::string body;
  };
  const Case cases[] = {
      {"0", 2, ""},
      {"  5", 2, "hello"},
      {"5  ", 2, "hello"},
      {"0005", 2, "hello"},
      {"4294967295", olb::kReadBodyTooLarge, ""},
      {"70000000", olb::kReadBodyTooLarge, ""},
      // Not decimal digits: refused, never read as the number its start spells.
      {"letters", olb::kReadBadContentLength, ""},
      {"", olb::kReadBadContentLength, ""},
      {"5abc", olb::kReadBadContentLength, ""},
      {"-1", olb::kReadBadContentLength, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentLength);
    Client client;
    ASSERT_EQ(ReadOne(client,
                      "POST /cgi HTTP/1.0\r\nContent-Length: " + c.contentLength + "\r\n\r\nhello"),
              c.result);
    EXPECT_EQ(client.Body(), c.body);
    EXPECT_EQ(client.request().bodyLength, c.body.size());
    if (c.body.empty()) {
      EXPECT_EQ(client.request().body, nullptr);
    }
  }
  EXPECT_EQ(run_.ErrorLog(), "");
}
TEST_F(RequestTest, RepeatedAndIrregularContentLengthLines) {
  struct Case {
    std::string lines;
    int result;
    std::string body;
    std::string field;  // the record's contentLength, when read
  };
  const Case cases[] = {
      {"Content-Length: 5\r\ncontent-length: 005\r\n", 2, "hello", "5"},  // equal: fine
      {"Content-Length: 5\r\nContent-Length: 4\r\n", olb::kReadBadContentLength, "", ""},
      {"Content-Length: 4\r\nContent-Length: 5\r\n", olb::kReadBadContentLength, "", ""},
      {"Content-Length: 5\r\nContent-Length: x\r\n", olb::kReadBadContentLength, "", ""},
      {"Content-Length: 0\r\nContent-Length: 5\r\n", olb::kReadBadContentLength, "", ""},
      {"Content-Length: 70000000\r\nContent-Length: 70000000\r\n", olb::kReadBodyTooLarge, "",
       ""},
      // A continuation line joins the value: "5 5" is not a length.
      {"Content-Length: 5\r\n 5\r\n", olb::kReadBadContentLength, "", ""},
      // Spellings the reader does not take as the field, yet a client may mean as one.
      {"Content-Length:5\r\n", olb::kReadBadContentLength, "", ""},
      {"Content-Length : 5\r\n", olb::kReadBadContentLength, "", ""},
      {"Content-Length\r\n", olb::kReadBadContentLength, "", ""},
      // Another name that merely begins the same way is an extra header.
      {"Content-Lengths: 5\r\n", 2, "", ""},
      {"Content-Length: 007\r\n", 2, "hello\n\n", "7"},
      // A joined line the reader had to cut: the digits read may not be the ones sent.
      {"Content-Length: 1\r\n " + std::string(8190, '0') + "\r\n", olb::kReadBadContentLength,
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Client client;
    EXPECT_EQ(ReadOne(client, "POST /cgi HTTP/1.0\r\n" + c.lines + "\r\nhello\n\nmore"),
              c.result);
    EXPECT_EQ(client.Body(), c.body);
    if (c.result == 2) {
      EXPECT_EQ(client.request().contentLength.view(), c.field);
    }
  }
  EXPECT_EQ(run_.ErrorLog(), "");
}

// A value longer than the field's 47 characters is reported as for every field; the length
// is still read from all its digits, and the field holds the number.
TEST_F(RequestTest, LongContentLengthValuesAreReported) {
  struct Case {
    std::string value;
    int result;
    std::string body;
    bool reported;
  };
  const Case cases[] = {
      {std::string(46, '0') + "5", 2, "hello", false},
      {std::string(47, '0') + "5", 2, "hello", true},
      {std::string(290, '0') + "5", 2, "hello", true},
      {std::string(48, '9'), olb::kReadBodyTooLarge, "", true},
      {std::string(48, '0') + "x", olb::kReadBadContentLength, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Client client;
    EXPECT_EQ(ReadOne(client, "POST /cgi HTTP/1.0\r\nContent-Length: " + c.value +
                                  "\r\n\r\nhello"),
              c.result);
    EXPECT_EQ(client.Body(), c.body);
    if (c.result == 2) {
      EXPECT_EQ(client.request().contentLength.view(), "5");
    }
    EXPECT_EQ(run_.ErrorLog(), c.reported ? "Error: Content Length field truncated\r\n" : "");
    run_.ClearErrorLog();
  }
}

// A head longer than the receive buffer is read through one refill after another, each
// within the buffer's size; bytes of the next request stay buffered.
TEST_F(RequestTest, HeadLongerThanTheBuffer) {
  Client client(4);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("GET /abcdefghij HTTP/1.0\r\nDate: d\r\n\r\nGET /k\n"));
  client.ClosePeer();
  ASSERT_EQ(client.Read(), 2);
  EXPECT_STREQ(client.request().url.c_str(), "/abcdefghij");
  EXPECT_STREQ(client.request().date.c_str(), "d");
  ASSERT_EQ(client.Read(), 1);
  EXPECT_STREQ(client.request().url.c_str(), "/k");
  EXPECT_EQ(client.Read(), -1);
}

TEST_F(RequestTest, BodyLargerThanTheBufferedPart) {
  // A small receive buffer holds the header and only the start of the body; the rest is
  // received straight into the body.
  std::string body;
  for (int i = 0; i < 100; ++i) body += char('A' + i % 26);
  Client client(64);
  ASSERT_EQ(ReadOne(client, "POST /c HTTP/1.0\r\nContent-Length: 100\r\n\r\n" + body), 2);
  EXPECT_EQ(client.Body(), body);
}

TEST_F(RequestTest, BodySplitAcrossSends) {
  Client client;
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("POST /c HTTP/1.0\r\nContent-Length: 10\r\n\r\nhel"));
  std::thread writer([&client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)client.Send("lo");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)client.Send(" world");
  });
  int result = client.Read();
  writer.join();
  ASSERT_EQ(result, 2);
  EXPECT_EQ(client.Body(), "hello worl");
}

TEST_F(RequestTest, PipelinedRequestsAreReadInOrder) {
  Client client;
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(
      client.Send("GET /1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
                  "POST /2 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"
                  "GET /3 HTTP/1.0\r\n\r\n"
                  "GET /4\r\n"));
  client.ClosePeer();
  ASSERT_EQ(client.Read(), 2);
  EXPECT_STREQ(client.request().url.c_str(), "/1");
  EXPECT_STREQ(client.request().connection.c_str(), "Keep-Alive");
  ASSERT_EQ(client.Read(), 2);
  EXPECT_STREQ(client.request().url.c_str(), "/2");
  EXPECT_EQ(client.Body(), "abc");
  EXPECT_TRUE(client.request().connection.empty());  // nothing survives from /1
  ASSERT_EQ(client.Read(), 2);
  EXPECT_STREQ(client.request().url.c_str(), "/3");
  EXPECT_EQ(client.request().body, nullptr);
  ASSERT_EQ(client.Read(), 1);
  EXPECT_STREQ(client.request().url.c_str(), "/4");
  EXPECT_EQ(client.Read(), -1);
}

TEST_F(RequestTest, ReleaseRequestEmptiesTheRecord) {
  Client client;
  ASSERT_EQ(ReadOne(client, "POST / HTTP/1.0\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\n\r\nxy"), 2);
  olb::HttpRequest& r = client.mutable_request();
  ASSERT_EQ(r.extraHeaderCount, 2);
  olb::ReleaseRequest(r);
  EXPECT_EQ(r.extraHeaderCount, 0);
  EXPECT_EQ(r.body, nullptr);
  EXPECT_EQ(r.bodyLength, 0u);
  EXPECT_EQ(r.extraHeaders[0].name, nullptr);
  EXPECT_EQ(r.extraHeaders[1].value, nullptr);
  // The client releases the record once more on exit: a released record stays safe.
}

}  // namespace

namespace {

// The bytes of a literal, zero bytes included.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

struct ChunkedCase {
  std::string what;
  std::string headers;  // the lines after the request line, up to the empty line
  std::string sent;     // what follows the empty line
  int result;
  std::string body;
};

class ChunkedBodyTest : public RequestTest {
 protected:
  std::string BodyOf(const olb::HttpRequest& request) {
    std::string body(request.bodyLength, '\0');
    size_t at = 0;
    while (at < body.size()) {
      long got = olb::ReadRequestBody(request, at, body.data() + at, body.size() - at);
      if (got <= 0) break;
      at += size_t(got);
    }
    return body.substr(0, at);
  }
};

TEST_F(ChunkedBodyTest, ChunksAreDecodedIntoTheBody) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const ChunkedCase cases[] = {
      {"one chunk", te, "5\r\nabcde\r\n0\r\n\r\n", 2, "abcde"},
      {"several, hex in either case", te, "3\r\nabc\r\nA\r\n0123456789\r\nb\r\nABCDEFGHIJK\r\n0\r\n\r\n",
       2, "abc0123456789ABCDEFGHIJK"},
      {"line feeds alone", te, "2\nab\n0\n\n", 2, "ab"},
      {"extensions and blanks before them", te, "2 ;a=b\r\nab\r\n1;x\r\nc\r\n0;end\r\n\r\n", 2,
       "abc"},
      {"trailer lines dropped", te, "1\r\nz\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", 2, "z"},
      {"leading zeros", te, "0005\r\nhello\r\n000\r\n\r\n", 2, "hello"},
      {"no data at all", te, "0\r\n\r\n", 2, ""},
      {"the coding in capitals, with blanks", "TRANSFER-ENCODING:  Chunked \r\n",
       "1\r\nq\r\n0\r\n\r\n", 2, "q"},
      {"zero bytes in the data", te, Bytes("3\r\na\0b\r\n0\r\n\r\n"), 2,
       Bytes("a\0b")},
  };
  for (const ChunkedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    ASSERT_EQ(ReadOne(client, "POST /cgi HTTP/1.1\r\n" + c.headers + "\r\n" + c.sent +
                                  "GET /next HTTP/1.0\r\n\r\n"),
              c.result);
    EXPECT_EQ(client.Body(), c.body);
    EXPECT_EQ(client.request().bodyLength, c.body.size());
    // The coding is the body's framing, not a header of the request.
    EXPECT_EQ(client.request().extraHeaderCount, 0);
    // What follows the body is the next request.
    ASSERT_EQ(client.Read(), 2);
    EXPECT_STREQ(client.request().url.c_str(), "/next");
  }
  EXPECT_EQ(run_.ErrorLog(), "");
}

TEST_F(ChunkedBodyTest, LongBodiesGoToAFileAsAnnouncedOnesDo) {
  std::string body;
  for (int i = 0; i < 1500000; ++i) body += char('a' + i % 23);
  std::string sent;
  for (size_t at = 0; at < body.size(); at += 300000)
    sent += "493e0\r\n" + body.substr(at, 300000) + "\r\n";
  Client client;
  ASSERT_TRUE(client.ok());
  // More than the socket holds: sent while the reader reads.
  std::thread writer([&client, &sent] {
    (void)client.Send("POST /cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + sent +
                      "0\r\n\r\n");
  });
  int result = client.Read();
  writer.join();
  ASSERT_EQ(result, 2);
  EXPECT_TRUE(client.request().bodyFile.valid());
  EXPECT_EQ(client.request().bodyLength, body.size());
  EXPECT_TRUE(BodyOf(client.request()) == body);
}

TEST_F(ChunkedBodyTest, FramingThatCannotBeReadIsRefused) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const ChunkedCase cases[] = {
      // A length from both would leave the body's end to whichever a reader believes.
      {"with Content-Length after", te + "Content-Length: 5\r\n", "5\r\nabcde\r\n0\r\n\r\n",
       olb::kReadBadTransferEncoding, ""},
      {"with Content-Length before", "Content-Length: 5\r\n" + te, "5\r\nabcde\r\n0\r\n\r\n",
       olb::kReadBadTransferEncoding, ""},
      {"with a Content-Length unread", "Content-Length: x\r\n" + te, "0\r\n\r\n",
       olb::kReadBadTransferEncoding, ""},
      {"no blank after the colon", "Transfer-Encoding:chunked\r\n", "0\r\n\r\n",
       olb::kReadBadTransferEncoding, ""},
      {"a blank before the colon", "Transfer-Encoding : chunked\r\n", "0\r\n\r\n",
       olb::kReadBadTransferEncoding, ""},
      {"another coding", "Transfer-Encoding: gzip\r\n", "", olb::kReadUnknownTransferCoding, ""},
      {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n",
       olb::kReadUnknownTransferCoding, ""},
      {"chunked twice", te + te, "0\r\n\r\n", olb::kReadUnknownTransferCoding, ""},
      {"an empty coding", "Transfer-Encoding: \r\n", "", olb::kReadUnknownTransferCoding, ""},
      {"no size", te, "\r\nabc\r\n0\r\n\r\n", olb::kReadBadChunkedBody, ""},
      {"not hexadecimal", te, "g\r\n", olb::kReadBadChunkedBody, ""},
      {"a sign", te, "+5\r\nabcde\r\n0\r\n\r\n", olb::kReadBadChunkedBody, ""},
      {"a blank first", te, " 5\r\nabcde\r\n0\r\n\r\n", olb::kReadBadChunkedBody, ""},
      {"text after the size", te, "5x\r\nabcde\r\n0\r\n\r\n", olb::kReadBadChunkedBody, ""},
      {"a carriage return inside the line", te, "5\r3\r\nabcde\r\n0\r\n\r\n",
       olb::kReadBadChunkedBody, ""},
      {"a zero byte in the size line", te, Bytes("5\0\r\nabcde\r\n0\r\n\r\n"),
       olb::kReadBadChunkedBody, ""},
      {"data longer than its size", te, "5\r\nabcdef\r\n0\r\n\r\n", olb::kReadBadChunkedBody, ""},
      {"a size line over 8 KiB", te, std::string(9000, '0') + "\r\n", olb::kReadBadChunkedBody,
       ""},
      {"trailers over 64 KiB", te,
       "0\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 9; ++i) lines += "X: " + std::string(8000, 't') + "\r\n";
         return lines;
       }() + "\r\n",
       olb::kReadBadChunkedBody, ""},
      // The decoded body has the limit of any body, however its chunks add up.
      {"one chunk past the limit", te, "4000001\r\n", olb::kReadBodyTooLarge, ""},
      {"a size of many digits", te, std::string(40, 'f') + "\r\n", olb::kReadBodyTooLarge, ""},
      {"chunks that add up past it", te, "1\r\na\r\n4000000\r\n", olb::kReadBodyTooLarge, ""},
      {"cut short", te, "5\r\nabc", olb::kReadFailed, ""},
      {"no last chunk", te, "5\r\nabcde\r\n", olb::kReadFailed, ""},
  };
  for (const ChunkedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Client client;
    EXPECT_EQ(ReadOne(client, "POST /cgi HTTP/1.1\r\n" + c.headers + "\r\n" + c.sent), c.result);
    EXPECT_EQ(client.request().bodyLength, 0u);
  }
  EXPECT_EQ(run_.ErrorLog(), "");
}

// A zero byte would end the text of the value it stands in: "5\0 99" would be read as 5,
// and a password with "\0x" after it as the password alone.
TEST_F(RequestTest, HeaderBlockWithAZeroByteIsRefused) {
  const std::string cases[] = {
      Bytes("Content-Length: 5\0 99\r\n"),
      Bytes("Authorization: Basic dXNlcjpwYXNz\0x\r\n"),
      Bytes("X-Any: a\0\r\n"),
      Bytes("\0X-Any: a\r\n"),
      Bytes("X-Any: a\r\n \0continued\r\n"),
  };
  for (const std::string& lines : cases) {
    SCOPED_TRACE(olb::Printable(lines));
    Client client;
    EXPECT_EQ(ReadOne(client, "POST /cgi HTTP/1.0\r\n" + lines + "\r\nhello"),
              olb::kReadHeaderHoldsZero);
  }
  // In the body a zero byte is data.
  Client client;
  EXPECT_EQ(ReadOne(client, Bytes("POST /cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\na\0b")),
            2);
  EXPECT_EQ(client.Body(), Bytes("a\0b"));
  EXPECT_EQ(run_.ErrorLog(), "");
}

}  // namespace
