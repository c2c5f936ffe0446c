// Complete responses on the wire, byte for byte, and the log records they leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/clock.h"
#include "tests/support/server.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

// Gives each test a fresh site and a server already running on it. The server is built from the
// directory, so `dir` must stay declared before it: members are constructed in that order and
// destroyed in reverse. Tests may write to `dir` while the server runs, and those that check the
// logs stop the server first.
class Responses : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    // A fatal failure here keeps the test body from running, so no test talks to a server that did
    // not start.
    ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  }
  std::string Get(const std::string& request) { return Exchange(server.port(), request); }

  TestDir dir;
  TestServer server{dir};
};

// Stops after Last-Modified because the type and length differ by file: each test appends those
// lines and the blank one. It holds no Connection line, so it fits only answers that do not keep
// the connection alive.
const std::string kFileHeader = std::string("HTTP/1.0 200 OK\r\nServer: Olbrek 2.0\r\n") +
                                "Last-Modified: " + kSiteDate + "\r\n";

// Lines within the page end in a bare \n, unlike the header's \r\n; changing either alters the
// Content-Length that the tests compare.
std::string BuiltInPage(int status, const std::string& title, const std::string& message) {
  return "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY>\n<H1>Error " +
         std::to_string(status) + ": " + title + "</H1>\n" + message + "\n</BODY></HTML>";
}

// The message serves twice, as the reason phrase of the status line and as the text of the page,
// while the title appears in the page only. A 404 thus starts "HTTP/1.0 404 Could not find the
// requested element" but is headed "Error 404: File Not Found". The length is computed from the
// page, so it follows any change of wording.
std::string ErrorResponse(int status, const std::string& title, const std::string& message) {
  std::string page = BuiltInPage(status, title, message);
  return "HTTP/1.0 " + std::to_string(status) + " " + message +
         "\r\nServer: Olbrek 2.0\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

TEST_F(Responses, FileWithoutKeepAliveThenClose) {
  EXPECT_EQ(Get("GET /x.txt HTTP/1.0\r\n\r\n"),
            kFileHeader + "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123456789");
}

// "Keep-Alive, close" is the telling case: it contains the accepted word, yet the connection
// closes because the value as a whole differs.
TEST_F(Responses, KeepAliveRuleComparesTheWholeValueWithoutCase) {
  struct Case {
    const char* value;
    bool keepAlive;
  } cases[] = {{"keep-alive", true}, {"Keep-Alive", true}, {"KEEP-ALIVE", true},
               {"Keep-Alive, close", false}, {"close", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send(std::string("GET /x.txt HTTP/1.0\r\nConnection: ") + c.value +
                            "\r\n\r\n"));
    // The two keep-alive lines stand between Server and Last-Modified, so kFileHeader cannot be
    // reused for this answer.
    std::string expected = std::string("HTTP/1.0 200 OK\r\nServer: Olbrek 2.0\r\n") +
                           (c.keepAlive ? "Connection: Keep-Alive\r\nKeep-Alive: timeout=180\r\n"
                                        : "") +
                           "Last-Modified: " + kSiteDate +
                           "\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123456789";
    EXPECT_EQ(client.ReadResponse(), expected);
    if (c.keepAlive) {
      // An answer to a second request proves that the connection really stayed open. This request
      // has no Connection header, so the server must close after it: keeping alive is decided per
      // request.
      ASSERT_TRUE(client.Send("GET /README HTTP/1.0\r\n\r\n"));
      EXPECT_EQ(Body(client.ReadResponse()), "readme");
      EXPECT_TRUE(client.ClosedByServer());
    } else {
      EXPECT_TRUE(client.ClosedByServer());
    }
  }
}

TEST_F(Responses, PipelinedKeepAliveRequestsAreBothAnswered) {
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  // All three requests leave in one send, so bytes that arrive behind the first header must be
  // kept for the next request. The answers come in the order asked, and the last request, without
  // Keep-Alive, ends the connection.
  ASSERT_TRUE(client.Send(
      "GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
      "GET /page.html HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
      "GET /README HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "0123456789");
  EXPECT_EQ(Body(client.ReadResponse()), "<html>page</html>\n");
  EXPECT_EQ(Body(client.ReadResponse()), "readme");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(Responses, HeadSendsTheHeaderAlone) {
  // The length is still the file's 10 bytes although no body follows.
  EXPECT_EQ(Get("HEAD /x.txt HTTP/1.0\r\n\r\n"),
            kFileHeader + "Content-Type: text/plain\r\nContent-Length: 10\r\n\r\n");
}

TEST_F(Responses, UnknownOrMissingExtensionIsOctetStream) {
  EXPECT_EQ(HeaderValue(Get("GET /data.unknownext HTTP/1.0\r\n\r\n"), "Content-Type"),
            "application/octet-stream");
  EXPECT_EQ(HeaderValue(Get("GET /README HTTP/1.0\r\n\r\n"), "Content-Type"),
            "application/octet-stream");
}

TEST_F(Responses, BuiltInAndCustomNotFoundPages) {
  // Asks for Keep-Alive, yet the expected answers carry no Connection line: an error answer does
  // not grant it.
  const char* request = "GET /missing.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
  EXPECT_EQ(Get(request), ErrorResponse(404, "File Not Found", "Could not find the requested element"));
  // Written while the server runs, so the custom page has to be looked up when the error occurs
  // and not once at the start. It replaces the body only; the status line stays, and the length
  // becomes the 15 bytes of the new page, for HEAD as well.
  dir.Write("errors/404.HTML", "<p>not here</p>");
  EXPECT_EQ(Get(request),
            "HTTP/1.0 404 Could not find the requested element\r\nServer: Olbrek 2.0\r\n"
            "Content-Type: text/html\r\nContent-Length: 15\r\n\r\n<p>not here</p>");
  EXPECT_EQ(Get("HEAD /missing.txt HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 404 Could not find the requested element\r\nServer: Olbrek 2.0\r\n"
            "Content-Type: text/html\r\nContent-Length: 15\r\n\r\n");
}

TEST_F(Responses, CustomPageThatCannotBeOpenedFallsBackToTheBuiltInPage) {
  // A directory with the page's name: the path exists but cannot be read as a file.
  std::filesystem::create_directories(dir.path() / "errors/404.HTML");
  EXPECT_EQ(Get("GET /missing.txt HTTP/1.0\r\n\r\n"),
            ErrorResponse(404, "File Not Found", "Could not find the requested element"));
}

TEST_F(Responses, UnsupportedVersionIs400) {
  EXPECT_EQ(Get("GET /x.txt HTTP/2.0\r\n\r\n"),
            ErrorResponse(400, "HTTP Version not supported", "Only 0.9 and 1.X requests supported"));
}

// What browsers send today: header lines past 299 characters are served; lines past
// 8 KiB, blocks past 64 KiB and request lines of 300 characters get an answer, then the
// close, and the client reads the answer whole although it sent more than was read.
TEST_F(Responses, LongHeadersAndRequestLinesAreAnswered) {
  server.ExpectErrorLines({"Error: TCP buffer overflow"});
  // About 4,000 characters, well past 299 but below the 8 KiB limit for one line.
  const std::string cookie = "Cookie: " + std::string(4000, 'c') + "\r\n";
  EXPECT_EQ(Body(Get("GET /x.txt HTTP/1.0\r\n" + cookie + "\r\n")), "0123456789");

  const std::string tooLarge =
      ErrorResponse(400, "Bad Request", "Request header too large");
  std::string block;
  // Each line is 8,007 bytes with its line end, below the 8 KiB line limit, while ten of them make
  // 80,070 bytes, over the block's 65,536. Only the block limit can refuse this request.
  for (int i = 0; i < 10; ++i) block += "X-" + std::to_string(i) + ": " + std::string(8000, 'x') + "\r\n";
  // The shorter 414 case sits exactly on the limit: "GET /" is 5 characters, the name 286 and "
  // HTTP/1.0" 9, which makes 300 without the line end.
  struct Case {
    const char* what;
    std::string sent;
    std::string expected;
  } cases[] = {
      {"header line over 8 KiB",
       "GET /x.txt HTTP/1.0\r\nCookie: " + std::string(9000, 'c') + "\r\n\r\n", tooLarge},
      {"header block over 64 KiB", "GET /x.txt HTTP/1.0\r\n" + block + "\r\n", tooLarge},
      {"request line of 300 characters",
       "GET /" + std::string(286, 'a') + " HTTP/1.0\r\n\r\n",
       ErrorResponse(414, "Request-URI Too Long", "Request-URI too long")},
      {"request line of 20000 characters",
       "GET /" + std::string(20000, 'a') + " HTTP/1.0\r\n" + cookie + "\r\n",
       ErrorResponse(414, "Request-URI Too Long", "Request-URI too long")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Get(c.sent), c.expected);
  }
  EXPECT_EQ(server.Stop(), 0);
  // The two overflow lines belong to the two header cases; request lines that are too long are
  // answered without an entry. The "-" is written by the stop, so the log is read after it.
  EXPECT_EQ(server.ErrorLog(), "Error: TCP buffer overflow\r\nError: TCP buffer overflow\r\n-\r\n");
}

TEST_F(Responses, EmptyFileSendsItsHeaderAndLogsTheFileError) {
  // The answer is a normal 200 with length 0, but the server also logs an error, which has to be
  // declared as expected.
  server.ExpectErrorLines({"Error: File I/O error"});
  EXPECT_EQ(Get("GET /zero.txt HTTP/1.0\r\n\r\n"),
            kFileHeader + "Content-Type: text/plain\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "Error: File I/O error\r\n-\r\n");
}

TEST_F(Responses, LogRecordsOfEachWriter) {
  // The six requests cover a referred and a direct GET, a HEAD, a missing file, a redirect and a
  // missing file with a query. Their order and number fix the access log and the counters checked
  // below.
  Get("GET /x.txt HTTP/1.0\r\nReferer: http://a.example/from?x=1\r\n\r\n");
  Get("GET /x.txt HTTP/1.0\r\n\r\n");
  Get("HEAD /x.txt HTTP/1.0\r\n\r\n");
  Get("GET /nothing HTTP/1.0\r\n\r\n");
  Get("GET / HTTP/1.0\r\n\r\n");
  Get("GET /q.txt?a=b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");

  std::string date = "\\[\\d\\d/[A-Z][a-z][a-z]/\\d{4}:\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\]";
  // For an error or a redirect the access log holds the size of the whole response, header
  // included, whereas for a file it holds the file's size, even after a HEAD.
  std::string notFound = std::to_string(ErrorResponse(404, "File Not Found",
                                                      "Could not find the requested element")
                                            .size());
  std::string moved = std::to_string(
      std::string("HTTP/1.0 301 Moved\r\nServer: Olbrek 2.0\r\nLocation: "
                  "http://test.example/index.html\r\nContent-Length: 0\r\n\r\n")
          .size());
  std::regex common("127\\.0\\.0\\.1 - - " + date + " \"GET /x\\.txt\" 200 10\r\n" +
                    "127\\.0\\.0\\.1 - - " + date + " \"GET /x\\.txt\" 200 10\r\n" +
                    "127\\.0\\.0\\.1 - - " + date + " \"HEAD /x\\.txt\" 200 10\r\n" +
                    "127\\.0\\.0\\.1 - - " + date + " \"GET /nothing\" 404 " + notFound + "\r\n" +
                    "127\\.0\\.0\\.1 - - " + date + " \"GET /\" 301 " + moved + "\r\n" +
                    "127\\.0\\.0\\.1 - - " + date + " \"GET /q\\.txt\\?a=b\" 404 " + notFound +
                    "\r\n");
  std::string access = dir.Read("logs/access.log");
  // The match covers the whole file, so a missing, extra or reordered record fails too.
  EXPECT_TRUE(std::regex_match(access, common)) << access;

  // The activity list's copy of each line went to standard output.
  std::regex activity(date.substr(2, date.size() - 4) +
                      "     127\\.0\\.0\\.1      /nothing     404");
  EXPECT_TRUE(std::regex_search(server.Stdout(), activity)) << server.Stdout();

  std::string count = dir.Read("logs/count.ini");
  // Six requests, each on its own connection. The HEAD counts as a file sent, giving three, and
  // three files of 10 bytes add up to 3 KBytes, not to the 0 that 30 bytes would round down to. A
  // missing file gets no counter.
  EXPECT_NE(count.find("Connects=6"), std::string::npos) << count;
  EXPECT_NE(count.find("FilesSentOK=3"), std::string::npos) << count;
  EXPECT_NE(count.find("KBytesSent=3"), std::string::npos) << count;
  EXPECT_TRUE(std::regex_search(count, std::regex("/x\\.txt=3 \\d\\d/"))) << count;
  EXPECT_EQ(count.find("/nothing"), std::string::npos) << count;

  std::string reference = dir.Read("logs/reference.ini");
  // The GET without a Referer and the HEAD make two direct requests for /x.txt. Unlike the count
  // log, this one does list the missing file.
  EXPECT_TRUE(std::regex_search(reference, std::regex("Direct=2 \\d\\d/"))) << reference;
  EXPECT_NE(reference.find("=1 "), std::string::npos) << reference;
  EXPECT_NE(reference.find("/nothing"), std::string::npos) << reference;
  EXPECT_EQ(reference.find("[/]"), std::string::npos) << reference;  // no entry for a redirect
}

TEST_F(Responses, CountersOfQueryUrlsAreIncrementedNotDuplicated) {
  dir.Write("www/q.txt", "q");
  // The URL contains =, & and brackets, characters with a meaning in an INI file. If its entry
  // were not found again, each request would add another with count 1 instead of raising one to 3.
  for (int i = 0; i < 3; ++i) Get("GET /q.txt?a=b&c=[d] HTTP/1.0\r\n\r\n");
  EXPECT_EQ(server.Stop(), 0);
  std::string count = dir.Read("logs/count.ini");
  EXPECT_TRUE(std::regex_search(count, std::regex("=3 \\d\\d/"))) << count;
  EXPECT_FALSE(std::regex_search(count, std::regex("=1 \\d\\d/"))) << count;
}

}  // namespace
}  // namespace olbtest
