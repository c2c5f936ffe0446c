// Requests built to confuse the reader or the dispatcher: escaped zero bytes in the path,
// bodies that trickle, stop or claim absurd lengths, and refused bodies still under way.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"
#include "tests/support/server.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotFound = "HTTP/1.0 404 Could not find the requested element";
constexpr const char* kTooLarge = "HTTP/1.0 413 Request body too large";
// Far below any 180-second receive wait: the server ended the connection by itself.
constexpr int kPromptMs = 3000;

class HostileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    dir.Write("www/more/inner.txt", "inner");
    dir.Write("www/p%00.txt", "percent");  // a name with a literal "%00" in it
    fs::create_directories(dir.path() / "pipes");
  }
  RegistryBuilder Registry() {
    RegistryBuilder reg(server.port());
    reg.ClearMappings().AddMapping("/", "www", true);
    return reg;
  }
  std::string Get(const std::string& request) { return Exchange(server.port(), request); }
  std::vector<std::string> LogTails() const { return CommonLogTails(dir); }
  bool PipesEmpty() const { return fs::is_empty(dir.path() / "pipes"); }

  TestDir dir;
  TestServer server{dir};
};

// A path that decodes to a zero byte names no file: it is answered as a missing file, not
// as the file or directory its text before the zero byte names (a directory URL redirected
// to itself plus one more "/" each time, a loop up to 414).
TEST_F(HostileRequests, EscapedZeroByteInThePathIsAMissingFile) {
  ASSERT_TRUE(server.Start(Registry()));
  const std::vector<std::string> missing = {
      "/more%00/", "/more%00", "/more/%00", "/x.txt%00.html", "/x.txt%00", "/x.txt%zz",
      "/x.txt%0g", "/%00",     "/%00/x.txt", "/more%00//",    "/more/inner.txt%00/",
  };
  const std::string missingFile = Get("GET /none.txt HTTP/1.0\r\n\r\n");
  for (const std::string& target : missing)
    EXPECT_EQ(Get("GET " + target + " HTTP/1.0\r\n\r\n"), missingFile) << target;
  // HTTP/0.9 has no status to give: the same words as for any missing file.
  EXPECT_EQ(Get("GET /x.txt%00.html\r\n"), "File not found");
  EXPECT_EQ(Get("GET /more%00/\r\n"), "File not found");

  // A zero byte in the query alone, or an escaped "%", is no zero byte in the path.
  EXPECT_EQ(Body(Get("GET /x.txt?a%00b HTTP/1.0\r\n\r\n")), "0123456789");
  EXPECT_EQ(Body(Get("GET /p%2500.txt HTTP/1.0\r\n\r\n")), "percent");
  EXPECT_EQ(StatusLine(Get("GET /p%00.txt HTTP/1.0\r\n\r\n")), kNotFound);

  // Logged as a missing file is.
  std::vector<std::string> tails = LogTails();
  ASSERT_GE(tails.size(), 2u);
  std::smatch size;
  ASSERT_TRUE(std::regex_match(tails[0], size, std::regex("\"GET /none.txt\" 404 (\\d+)")));
  EXPECT_EQ(tails[1], "\"GET /more%00/\" 404 " + size[1].str());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A body that trickles in, or stops, holds a process no longer than the body's time limit:
// the connection ends without an answer and nothing is served or logged.
TEST_F(HostileRequests, TricklingOrStalledBodyEndsAtTheBodyTimeLimit) {
  constexpr int kBodyTimeMs = 1000;
  server.AddArguments({"--body-time-ms", std::to_string(kBodyTimeMs)});
  ASSERT_TRUE(server.Start(Registry()));
  struct Case {
    const char* what;
    size_t length;  // announced
    size_t sent;    // at once, before the trickle
  };
  const Case cases[] = {
      {"in memory", 100, 10},
      {"into a file", 2 * 1024 * 1024, 1536 * 1024},
  };
  for (const Case& c : cases) {
    Client slow;
    ASSERT_TRUE(slow.Connect(server.port()));
    ASSERT_TRUE(slow.Send("POST /x.txt HTTP/1.0\r\nContent-Length: " + std::to_string(c.length) +
                          "\r\n\r\n" + std::string(c.sent, 'b')));
    int64_t start = plat::MonotonicMs();
    // One byte every 100 ms: each arrives long before any receive wait ends.
    bool sendFailed = false;
    while (!sendFailed && plat::MonotonicMs() - start < kBodyTimeMs + 500) {
      sendFailed = !slow.Send("b");
      plat::SleepMs(100);
    }
    EXPECT_TRUE(slow.ClosedByServer(kPromptMs)) << c.what;
    EXPECT_LT(plat::MonotonicMs() - start, kBodyTimeMs + kPromptMs) << c.what;
  }
  // A body that stops half-way without a trickle ends the same way.
  Client stalled;
  ASSERT_TRUE(stalled.Connect(server.port()));
  ASSERT_TRUE(stalled.Send("POST /x.txt HTTP/1.0\r\nContent-Length: 50\r\n\r\n12345"));
  int64_t start = plat::MonotonicMs();
  EXPECT_TRUE(stalled.ClosedByServer(kBodyTimeMs + kPromptMs));
  EXPECT_LT(plat::MonotonicMs() - start, kBodyTimeMs + kPromptMs);

  EXPECT_TRUE(PipesEmpty());
  EXPECT_TRUE(LogTails().empty());
  // A body that arrives in time is read and answered.
  EXPECT_EQ(StatusLine(Get("POST /x.txt HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc")),
            "HTTP/1.0 405 Only GET and HEAD requests supported for this resource");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A long body gets more time than the base: a thirtieth of it more for each 64 KiB.
TEST_F(HostileRequests, ALongBodyGetsTimeForItsLength) {
  constexpr int kBodyTimeMs = 300;  // and 10 ms per 64 KiB
  server.AddArguments({"--body-time-ms", std::to_string(kBodyTimeMs)});
  ASSERT_TRUE(server.Start(Registry()));
  // 256 blocks: 2.86 s in all; sent steadily over a little over one second.
  constexpr size_t kPiece = 256 * 1024;
  constexpr int kPieces = 64;
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.Send("POST /x.txt HTTP/1.0\r\nContent-Length: " +
                          std::to_string(kPiece * kPieces) + "\r\n\r\n"));
  const std::string piece(kPiece, 'b');
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(client.Send(piece)) << i;
    plat::SleepMs(18);
  }
  EXPECT_EQ(StatusLine(client.ReadResponse(kPromptMs)),
            "HTTP/1.0 405 Only GET and HEAD requests supported for this resource");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
  EXPECT_TRUE(PipesEmpty());
}

// A body refused for its length is read to its end, however long, so that a client that
// sends it all before it reads gets the page rather than a broken connection.
TEST_F(HostileRequests, ABodyRefusedForItsLengthIsReadToItsEnd) {
  ASSERT_TRUE(server.Start(Registry()));
  const std::string chunk(64 * 1024, 'b');
  constexpr int kChunks = 512;  // 32 MiB, far beyond what the socket buffers hold
  for (const char* length : {"80000000", "99999999999999999999"}) {
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send(std::string("POST /x.txt HTTP/1.0\r\nContent-Length: ") + length +
                            "\r\n\r\n"));
    for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(client.Send(chunk)) << length << " " << i;
    const std::string response = client.ReadResponse(kPromptMs);
    EXPECT_EQ(StatusLine(response), kTooLarge) << length;
    EXPECT_NE(Body(response).find("</HTML>"), std::string::npos) << response;
    // Once the client stops sending, the connection ends.
    EXPECT_TRUE(client.ClosedByServer(kPromptMs)) << length;
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A refused request is read and thrown away for a moment (as after a request line or
// header that is too long), so that a client still sending its body reads the whole
// answer rather than a reset, which loses the page.
TEST_F(HostileRequests, ClientStillSendingARefusedRequestReadsTheWholeAnswer) {
  server.ExpectErrorLines({"Error: Failure to create request body file"});
  ASSERT_TRUE(server.Start(Registry()));
  const std::string chunk(64 * 1024, 'b');
  struct Case {
    std::string head;
    const char* status;
    bool withoutPipes;
  };
  const Case cases[] = {
      {"POST /x.txt HTTP/1.0\r\nContent-Length: " + std::to_string(65 * 1024 * 1024) + "\r\n",
       kTooLarge, false},
      {"POST /x.txt HTTP/2.0\r\nContent-Length: 400000\r\n",
       "HTTP/1.0 400 Only 0.9 and 1.X requests supported", false},
      // Without its directory a long body cannot be kept.
      {"POST /x.txt HTTP/1.0\r\nContent-Length: 4000000\r\n",
       "HTTP/1.0 500 Failure to store request body", true},
  };
  for (const Case& c : cases) {
    if (c.withoutPipes) fs::remove(dir.path() / "pipes");
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send(c.head + "\r\n" + chunk));
    std::string response = client.ReadResponse();
    EXPECT_EQ(StatusLine(response), c.status);
    // The client goes on sending what it announced, as a browser does before it reads.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Send(chunk)) << c.status << " " << i;
    EXPECT_TRUE(client.ClosedByServer(kPromptMs)) << c.status;
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "Error: Failure to create request body file\r\n-\r\n");
}

// Lengths no client can mean are refused, never read as some smaller number: the bytes
// after a wrapped length would be taken for the next request.
TEST_F(HostileRequests, AbsurdContentLengthsAreRefused) {
  server.ExpectErrorLines({"Error: Content Length field truncated"});
  ASSERT_TRUE(server.Start(Registry()));
  const std::vector<std::string> refused = {
      "4294967297", "18446744073709551617", "99999999999999999999999999", "67108865",
      std::string(200, '9'),
  };
  for (const std::string& length : refused) {
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: " +
                            length + "\r\n\r\nXGET /page.html HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(StatusLine(client.ReadResponse()), kTooLarge) << length;
    EXPECT_TRUE(client.ClosedByServer(kPromptMs)) << length;
  }
  EXPECT_EQ(server.Stop(), 0);
  // The one value longer than the field is reported as such.
  EXPECT_EQ(server.ErrorLog(), "Error: Content Length field truncated\r\n-\r\n");
}

// A Content-Length that is not decimal digits, or two that differ, leave the body's end to
// a guess: the request is refused with 400 and the connection ends, so nothing after it
// is read as a further request. Two equal ones frame the body as one would.
TEST_F(HostileRequests, ContentLengthsThatAreNotOneDecimalNumberAre400) {
  server.ExpectErrorLines({"Error: Content Length field truncated"});
  ASSERT_TRUE(server.Start(Registry()));
  const std::string badRequest = Get("GET /x.txt HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n");
  EXPECT_EQ(StatusLine(badRequest), "HTTP/1.0 400 Invalid Content-Length");
  EXPECT_EQ(Body(badRequest),
            "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY>\n<H1>Error 400: Bad Request</H1>\n"
            "Invalid Content-Length\n</BODY></HTML>");
  const std::vector<std::string> lines = {
      "Content-Length: 1e3\r\n",          "Content-Length: 0x10\r\n",
      "Content-Length: +5\r\n",           "Content-Length: -1\r\n",
      "Content-Length: -4294967295\r\n",  "Content-Length: \r\n",
      "Content-Length: 1 2\r\n",          "Content-Length: 5,5\r\n",
      "Content-Length: none\r\n",         "Content-Length: " + std::string(400, '9') + "x\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: 5\r\ncontent-length: 0\r\n",
      "Content-Length: 5\r\n 1\r\n",  // a continuation joins "5 1"
      "Content-Length: 1\r\n" + std::string(290, ' ') + "2\r\n",
      "Content-Length:5\r\n",           "Content-Length : 5\r\n",
  };
  for (const std::string& line : lines) {
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send("POST /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n" + line +
                            "\r\nhelloGET /x.txt HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse(), badRequest) << line;
    EXPECT_TRUE(client.ClosedByServer(kPromptMs)) << line;
  }
  // Equal lines, however spelled, frame the body once: the next request follows it.
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n"
                          "Content-Length: 5\r\nContent-Length: 005 \r\n\r\nhello"
                          "GET /page.html HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "0123456789");
  EXPECT_EQ(StatusLine(client.ReadResponse()), "HTTP/1.0 200 OK");
  EXPECT_EQ(server.Stop(), 0);
  // The two values longer than the field (the 400 nines, the joined line) are reported.
  EXPECT_EQ(server.ErrorLog(),
            "Error: Content Length field truncated\r\nError: Content Length field truncated\r\n"
            "-\r\n");
}

// A Content-Length longer than its field is reported as every field is, and its whole
// value still frames the body: the next request follows the five bytes.
TEST_F(HostileRequests, LongContentLengthIsReportedAndStillFramesTheBody) {
  server.ExpectErrorLines({"Error: Content Length field truncated"});
  ASSERT_TRUE(server.Start(Registry()));
  for (size_t zeros : {47u, 290u}) {
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: " +
                            std::string(zeros, '0') + "5\r\n\r\nhello"
                            "GET /page.html HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(Body(client.ReadResponse()), "0123456789") << zeros;
    EXPECT_EQ(StatusLine(client.ReadResponse()), "HTTP/1.0 200 OK") << zeros;
  }
  // 47 characters fit: nothing is reported.
  EXPECT_EQ(StatusLine(Get("GET /x.txt HTTP/1.0\r\nContent-Length: " + std::string(46, '0') +
                           "5\r\n\r\nhello")),
            "HTTP/1.0 200 OK");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(),
            "Error: Content Length field truncated\r\nError: Content Length field truncated\r\n"
            "-\r\n");
}

// A zero byte would end the text of the value it stands in ("5\0 99" read as 5, a password
// with "\0x" after it read as the password): a header block that holds one is refused
// whole, and the connection ends.
TEST_F(HostileRequests, HeaderBlockWithAZeroByteIs400) {
  RegistryBuilder reg = Registry();
  reg.AddMapping("/private", "www/more", false, "None", "alice");
  reg.AddUser("alice", "secret");
  ASSERT_TRUE(server.Start(reg));
  const std::string credentials = "Authorization: Basic YWxpY2U6c2VjcmV0";  // alice:secret
  ASSERT_EQ(Body(Get("GET /private/inner.txt HTTP/1.0\r\n" + credentials + "\r\n\r\n")), "inner");
  const std::string refused =
      "HTTP/1.0 400 Request header holds a zero byte\r\n";
  const std::vector<std::string> cases = {
      "POST /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 5" + std::string(1, '\0') +
          " 99\r\n\r\nhelloGET /page.html HTTP/1.0\r\n\r\n",
      "GET /private/inner.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n" + credentials +
          std::string(1, '\0') + "x\r\n\r\nGET /page.html HTTP/1.0\r\n\r\n",
      "GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\nX-Any: a\r\n " + std::string(1, '\0') +
          "\r\n\r\nGET /page.html HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : cases) {
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send(request));
    std::string response = client.ReadResponse();
    EXPECT_EQ(response.substr(0, refused.size()), refused) << olb::Printable(request);
    EXPECT_NE(Body(response).find("<H1>Error 400: Bad Request</H1>\nRequest header holds a zero "
                                  "byte\n"),
              std::string::npos)
        << response;
    EXPECT_TRUE(client.ClosedByServer(kPromptMs));
  }
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

}  // namespace
}  // namespace olbtest
