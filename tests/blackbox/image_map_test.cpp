// Image maps end to end: the redirect each rule of the scan chooses, the refusals, the
// error-log lines with their line numbers and the access-log records of each answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

class ImageMap : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  }
  void TearDown() override {
    if (HasFailure()) server.DumpLogs();
  }
  std::string Get(const std::string& target) {
    return Exchange(server.port(), "GET " + target + " HTTP/1.0\r\n\r\n");
  }
  // The error log after the server stopped, without the separator of the stop.
  std::string StoppedErrorLog() {
    EXPECT_EQ(server.Stop(), 0);
    std::string log = server.ErrorLog();
    const std::string separator = "-\r\n";
    if (log.size() >= separator.size() && log.ends_with(separator))
      log.resize(log.size() - separator.size());
    return log;
  }

  TestDir dir;
  TestServer server{dir};
};

TEST_F(ImageMap, EachRuleOfTheScanChoosesItsRedirect) {
  struct Case {
    const char* map;
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      // The first shape that holds the point wins; a later one is not read.
      {"rect /first 0,0 10,10\nrect /second 0,0 20,20\n", "5,5", "http://test.example/first"},
      {"rect /first 0,0 10,10\nrect /second 0,0 20,20\n", "15,15", "http://test.example/second"},
      {"circle /c 50,50 50,60\npoly /p 0,0 100,0 100,100\n", "56,58", "http://test.example/c"},
      {"circle /c 50,50 50,60\npoly /p 0,0 100,0 100,100\n", "58,57", "http://test.example/p"},
      // A shape wins over a default line and point lines before it.
      {"default /d\npoint /n 5,5\nrect /r 0,0 10,10\n", "5,5", "http://test.example/r"},
      // The default line after a point line replaces it; a point line after it never wins.
      {"point /near 5,5\ndefault /d\n", "5,5", "http://test.example/d"},
      {"default /d\npoint /near 5,5\n", "5,5", "http://test.example/d"},
      {"default /d1\ndefault /d2\n", "1,1", "http://test.example/d2"},
      // The nearest point line wins; of equally near ones the earlier.
      {"point /far 100,100\npoint /near 10,10\npoint /middle 50,50\n", "0,0",
       "http://test.example/near"},
      {"point /left 0,5\npoint /right 10,5\n", "5,5", "http://test.example/left"},
      {"point /right 10,5\npoint /left 0,5\n", "5,5", "http://test.example/right"},
      // URLs with a scheme go out as written; the others are made absolute at the root.
      {"default mailto:someone@example.com\n", "1,1", "mailto:someone@example.com"},
      {"default http://other.example/x\n", "1,1", "http://other.example/x"},
      {"default relative/page.html\n", "1,1", "http://test.example/relative/page.html"},
      {"default /a/b:c\n", "1,1", "http://test.example/a/b:c"},
      // Written for other servers: CR LF, tabs, comments, upper case.
      {"# nav\r\n\tRECT\t/tab\t0,0\t9,9 \r\n", "9,9", "http://test.example/tab"},
      // The query is the raw text: a form-style query reads as 0,0.
      {"rect /origin 0,0 0,0\ndefault /d\n", "x=10&y=20", "http://test.example/origin"},
      {"rect /big -5,-5 5,5\ndefault /d\n", "99999999999999999999,1", "http://test.example/d"},
      {"rect /signs -5,-5 5,5\n", "-1,+1", "http://test.example/signs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "maps/rule" + std::to_string(n++) + ".map";
    dir.Write("www/" + name, c.map);
    EXPECT_EQ(Get("/" + name + "?" + c.query), Moved(c.location)) << c.map << c.query;
  }
  EXPECT_EQ(StoppedErrorLog(), "");
}

TEST_F(ImageMap, RefusalsAndTheirLogLines) {
  server.ExpectErrorLines({"Error: Parse error in image map .*", "Error: Buffer overflow in image map"});
  dir.Write("www/nav.map", "rect /a 0,0 10,10\n");
  dir.Write("www/comments.map", "# only\n\n   \n// comments\n");
  dir.Write("www/empty.map", "");
  dir.Write("www/errors.map", "# line 1\nsquare /s 0,0 1,1\nrect\nrect /r 0,0 10,10\n");
  dir.Write("www/fewpoints.map", "# line 1\n\ncircle /c 1,1\nrect /never 0,0 10,10\n");
  dir.Write("www/long.map", "point /p 1,1\n" + std::string(600, 'x') + "\nrect /r 0,0 9,9\n");
  // A NUL byte ends the text of its line.
  dir.Write("www/zerobyte.map", std::string("rect /n 0,0 9,9\0 junk\n", 22) + "default /d\n");
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary += char((i * 7919) & 0xff);
  dir.Write("www/binary.map", binary);
  // A pipe's name has no file behind it on Windows.
  const bool fifo = !UnderWine();
  if (fifo) {
    ASSERT_EQ(mkfifo(dir.Path("www/fifo.map").c_str(), 0644), 0);
  }
  std::filesystem::create_directories(dir.path() / "www/dir.map");

  auto status = [&](const std::string& target) { return StatusLine(Get(target)); };
  EXPECT_EQ(status("/nav.map"), "HTTP/1.0 501 Expected parameters for image map");
  EXPECT_EQ(status("/nav.map?"), "HTTP/1.0 501 Expected parameters for image map");
  std::string page = Body(Get("/nav.map"));
  EXPECT_NE(page.find("<H1>Error 501: Internal Server Error</H1>"), std::string::npos) << page;
  const std::string noUrl = "HTTP/1.0 404 No URL was associated with the selected point";
  EXPECT_EQ(status("/nav.map?11,11"), noUrl);
  EXPECT_EQ(status("/comments.map?1,1"), noUrl);
  EXPECT_EQ(status("/empty.map?1,1"), noUrl);
  EXPECT_EQ(status("/missing.map?1,1"), "HTTP/1.0 404 Could not find the requested element");
  if (fifo) {
    EXPECT_EQ(status("/fifo.map?1,1"), "HTTP/1.0 404 Image map not found");
  }
  EXPECT_EQ(status("/dir.map?1,1").substr(0, 12), "HTTP/1.0 404");  // a directory, no listing
  EXPECT_EQ(Get("/errors.map?5,5"), Moved("http://test.example/r"));
  // Too few points: the request ends at that line with an error page, the connection closes.
  // (Exchange returns once the server closed the connection.)
  EXPECT_EQ(StatusLine(Exchange(server.port(),
                                "GET /fewpoints.map?5,5 HTTP/1.0\r\n"
                                "Connection: Keep-Alive\r\n\r\n")),
            "HTTP/1.0 500 The image map has an error");
  // The regions after an over-long line are not read; what was chosen before it holds.
  EXPECT_EQ(Get("/long.map?5,5"), Moved("http://test.example/p"));
  EXPECT_EQ(Get("/zerobyte.map?5,5"), Moved("http://test.example/n"));
  EXPECT_EQ(status("/binary.map?5,5").substr(0, 12), "HTTP/1.0 404");

  std::string log = StoppedErrorLog();
  const std::string prefix = "Error: Parse error in image map ";
  const std::string errors = SystemPath("www/errors.map");
  EXPECT_NE(log.find(prefix + errors + " line number 2 Unexpected region type\r\n" + prefix +
                     errors + " line number 3 Expected URI to associate with region\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(prefix + SystemPath("www/fewpoints.map") +
                     " line number 3 circle expected 2 points\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Error: Buffer overflow in image map\r\n"), std::string::npos) << log;
  // Only the lines named here, plus the binary file's own parse errors and overflow.
  std::regex allowed(
      "(Error: (Parse error in image map " + SystemPathPattern("www/") +
      "binary\\.map line number \\d+ "
      "(Unexpected region type|Expected URI to associate with region)|"
      "Parse error in image map " + SystemPathPattern("www/") +
      "(errors|fewpoints)\\.map line number \\d [a-zA-Z0-9 ]+|"
      "Buffer overflow in image map)\r\n)*");
  EXPECT_TRUE(std::regex_match(log, allowed)) << log;
}

TEST_F(ImageMap, AccessLogRecordsOfEachAnswer) {
  server.ExpectErrorLines(
      {"Error: Parse error in image map " + SystemPathPattern("www/bad\\.map .*")});
  dir.Write("www/nav.map", "rect /a 0,0 10,10\n");
  dir.Write("www/bad.map", "rect /bad 1,1\n");
  std::string moved = Get("/nav.map?1,1");
  std::string noQuery = Get("/nav.map");
  std::string noUrl = Get("/nav.map?20,20");
  std::string fault = Get("/bad.map?11,11");
  EXPECT_EQ(moved, Moved("http://test.example/a"));
  ASSERT_EQ(server.Stop(), 0);
  auto size = [](const std::string& s) { return std::to_string(s.size()); };
  std::string date = "\\[\\d\\d/[A-Z][a-z][a-z]/\\d{4}:\\d\\d:\\d\\d:\\d\\d [-+]\\d{4}\\]";
  std::string line = "127\\.0\\.0\\.1 - - " + date + " \"GET /nav\\.map";
  std::regex common(line + "\\?1,1\" 301 " + size(moved) + "\r\n" +    //
                    line + "\" 501 " + size(noQuery) + "\r\n" +        //
                    line + "\\?20,20\" 404 " + size(noUrl) + "\r\n" +  //
                    "127\\.0\\.0\\.1 - - " + date + " \"GET /bad\\.map\\?11,11\" 500 " +
                    size(fault) + "\r\n");
  std::string access = dir.Read("logs/access.log");
  EXPECT_TRUE(std::regex_match(access, common)) << access;
  // Redirects are not counted; the error pages leave reference entries, the redirect none.
  std::string count = dir.Read("logs/count.ini");
  EXPECT_EQ(count.find("nav.map"), std::string::npos) << count;
  std::string reference = dir.Read("logs/reference.ini");
  EXPECT_EQ(reference.find("[/nav.map?1,1]"), std::string::npos) << reference;
  EXPECT_NE(reference.find("[/nav.map]"), std::string::npos) << reference;
  EXPECT_NE(reference.find("[/nav.map?20,20]"), std::string::npos) << reference;
  EXPECT_NE(reference.find("[/bad.map?11,11]"), std::string::npos) << reference;
}

TEST_F(ImageMap, KeepAliveRedirectLeavesTheNextRequestIntact) {
  std::string map;
  for (int i = 0; i < 1000; ++i)  // far more than one read block
    map += "rect /r" + std::to_string(i) + " " + std::to_string(i * 10) + ",0 " +
           std::to_string(i * 10 + 9) + ",9\n";
  dir.Write("www/big.map", map);
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  // Both requests in one send: the second waits in the receive buffer while the map is read.
  ASSERT_TRUE(
      client.Send("GET /big.map?9995,5 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
                  "GET /big.map?0,0 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse(), Moved("http://test.example/r999", true));
  EXPECT_EQ(client.ReadResponse(), Moved("http://test.example/r0", true));
}

TEST_F(ImageMap, UrlsThatCannotBeSentWholeAreRefused) {
  server.ExpectErrorLines(
      {"Error: Parse error in image map " + SystemPathPattern("www/urls\\.map .*"),
       "Error: Image map location too long for a redirect"});
  // 255 characters fit; 256 refuse the line.
  std::string fits = "/" + std::string(254, 'f');
  std::string tooLong = "/" + std::string(255, 'g');
  dir.Write("www/urls.map", "rect " + tooLong + " 0,0 9,9\nrect " + fits + " 0,0 9,9\n");
  EXPECT_EQ(Get("/urls.map?1,1"), Moved("http://test.example" + fits));
  EXPECT_EQ(StoppedErrorLog(),
            "Error: Parse error in image map " + SystemPath("www/urls.map") + " line number 1 "
            "URI longer than 255 characters\r\n");

  // With the longest server name, a relative URL no longer fits the redirect: refused whole.
  RegistryBuilder reg(server.port());
  const std::string longName(199, 'n');
  reg.Set("", "DNS Entry", longName);
  std::filesystem::remove(dir.path() / "stdout.txt");  // Start waits for a fresh announcement
  ASSERT_TRUE(server.Start(reg));
  const std::string scheme = "http://x/" + std::string(240, 's');
  dir.Write("www/long.map", "rect " + fits + " 0,0 9,9\nrect " + scheme + " 0,0 20,20\n");
  EXPECT_EQ(StatusLine(Get("/long.map?1,1")), "HTTP/1.0 500 The image map has an error");
  EXPECT_EQ(Get("/long.map?15,15"), Moved(scheme));
  std::string log = StoppedErrorLog();
  EXPECT_NE(log.find("Error: Image map location too long for a redirect\r\n"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace olbtest
