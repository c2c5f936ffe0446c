// The logs and the console output of the real server when things go wrong: an output
// nobody reads, a missing log directory, a log that cannot be written, control bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    plat::SleepMs(20);
  }
  return done();
}

bool Listening(uint16_t port) {
  plat::Socket probe;
  return plat::ConnectLoopback(port, &probe) == 0;
}

std::string Get(uint16_t port, const std::string& path) {
  return Exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
}

// Standard output is a pipe that nobody reads (`olbrek --headless | sleep 1d`): far more
// activity lines than the pipe and the server's buffer hold must not stop the server.
TEST(Logging, AnOutputNobodyReadsNeverStopsTheServer) {
  TestDir dir;
  MakeSite(dir);
  uint16_t port = FreePort();
  dir.Write("olbrek.reg", RegistryBuilder(port).Text());
  std::string fifo = dir.Path("stdout.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, so that the server's open for writing does not wait.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string program = OLBREK_BINARY;
  std::string registry = dir.Path("olbrek.reg");
  const char* argv[] = {program.c_str(), "--registry", registry.c_str(), "--headless", nullptr};
  plat::ChildProcess child;
  ASSERT_EQ(plat::SpawnProcess(program.c_str(), argv, dir.path().c_str(), fifo.c_str(),
                               dir.Path("stderr.txt").c_str(), &child),
            0);
  ASSERT_TRUE(Eventually([&] { return Listening(port); }));
  // About 60 bytes a line: 4000 lines are well past the 64 KiB pipe and the 64 KiB buffer.
  constexpr int kRequests = 4000;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (StatusLine(Get(port, "/x.txt")) == "HTTP/1.0 200 OK")
      ++answered;
    else
      break;
  }
  EXPECT_EQ(answered, kRequests);
  ASSERT_EQ(plat::ControlProcess(child, plat::ChildControl::kStop), 0);
  int code = -1;
  EXPECT_EQ(plat::WaitProcess(&child, 20000, &code), 0);
  EXPECT_EQ(code, 0);
  // What the pipe holds are whole lines; the rest was counted.
  std::string out;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(reader, chunk, sizeof chunk)) > 0) out.append(chunk, size_t(n));
  ::close(reader);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find("Olbrek 2.0 serving on port"), 0u);
  EXPECT_NE(dir.Read("stderr.txt").find("console lines were dropped"), std::string::npos)
      << dir.Read("stderr.txt");
  EXPECT_EQ(dir.Read("ERROR.TXT"), "-\r\n");
}

TEST(Logging, TheLogDirectoryIsMadeAtStartAndControlBytesAreWrittenVisibly) {
  TestDir dir;
  MakeSite(dir);
  std::filesystem::remove_all(dir.path() / "logs");
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  reg.Set("Logs", "Log Path", "logs/run/one");
  dir.Write("olbrek.reg", reg.Text());
  ASSERT_TRUE(server.Launch());
  ASSERT_TRUE(Eventually([&] { return Listening(server.port()); }));
  EXPECT_EQ(StatusLine(Get(server.port(),
                           "/a\x1b[31m\x07\x7f"
                           "b")),
            "HTTP/1.0 404 Could not find the requested element");
  EXPECT_EQ(server.Stop(), 0);
  std::string log = dir.Read("logs/run/one/access.log");
  EXPECT_NE(log.find("\"GET /a\\x1B[31m\\x07\\x7Fb\" 404 "), std::string::npos) << log;
  EXPECT_NE(server.Stdout().find("      /a\\x1B[31m\\x07\\x7Fb     404\n"), std::string::npos)
      << server.Stdout();
  EXPECT_EQ(server.Stdout().find('\x1b'), std::string::npos);
  EXPECT_TRUE(dir.Exists("logs/run/one/count.ini"));
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// True when `text` holds a byte a terminal takes as a command (a line end aside).
bool HasRawControlByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n') || c == 0x7f;
  });
}

// The count and reference logs store the URL and the referring page with their control
// bytes written as \xHH, as the common log does; spares that a crash left beside them are
// gone once the server has started.
TEST(Logging, IniLogsWriteControlBytesVisiblyAndLoseStaleSparesAtStart) {
  TestDir dir;
  MakeSite(dir);
  dir.Write("logs/count.ini.next", "[Totals]\r\nConnects=99\r\n[Comm");
  dir.Write("logs/reference.ini.next", "[/half");
  TestServer server(dir);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  EXPECT_FALSE(dir.Exists("logs/count.ini.next"));
  EXPECT_FALSE(dir.Exists("logs/reference.ini.next"));
  EXPECT_EQ(StatusLine(Exchange(server.port(),
                                "GET /x.txt?\x1b]0;t\x07\x7f HTTP/1.0\r\n"
                                "Referer: http://e/\x1b[2J\x07\x7f\r\n\r\n")),
            "HTTP/1.0 200 OK");
  EXPECT_EQ(server.Stop(), 0);
  std::string count = dir.Read("logs/count.ini");
  std::string reference = dir.Read("logs/reference.ini");
  EXPECT_FALSE(HasRawControlByte(count)) << count;
  EXPECT_FALSE(HasRawControlByte(reference)) << reference;
  // "[" and "]" in a name are the INI layout's own escapes.
  EXPECT_NE(count.find("\r\n/x.txt?\\x1B%5D0;t\\x07\\x7F=1 "), std::string::npos) << count;
  EXPECT_NE(reference.find("[/x.txt?\\x1B%5D0;t\\x07\\x7F]\r\n"
                           "http://e/\\x1B%5B2J\\x07\\x7F=1 "),
            std::string::npos)
      << reference;
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Each ERROR.TXT line keeps its form there and also goes to standard error with the time,
// the client and the request line (control bytes visible), so an operator can trace it.
TEST(Logging, ErrorLinesAlsoGoToStandardErrorWithTimeClientAndRequest) {
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  server.ExpectErrorLines({"Error: From field truncated"});
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  const std::string from = "From: " + std::string(200, 'f') + "\r\n\r\n";
  EXPECT_EQ(StatusLine(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n" + from)),
            "HTTP/1.0 200 OK");
  EXPECT_EQ(StatusLine(ExchangeFrom(IPv4(127, 0, 0, 7), IPv4(127, 0, 0, 1), server.port(),
                                    "HEAD /x.txt?\x1b[0m HTTP/1.0\r\n" + from)),
            "HTTP/1.0 200 OK");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(),
            "Error: From field truncated\r\nError: From field truncated\r\n-\r\n");
  std::string err = server.Stderr();
  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex("(^|\n)olbrek: " + time +
                 " 127\\.0\\.0\\.1 \"GET /x\\.txt HTTP/1\\.0\" Error: From field truncated\n")))
      << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex("(^|\n)olbrek: " + time +
                      " 127\\.0\\.0\\.7 \"HEAD /x\\.txt\\?\\\\x1B\\[0m HTTP/1\\.0\" Error: From "
                      "field truncated\n")))
      << err;
  EXPECT_FALSE(HasRawControlByte(err)) << err;
}

// A log that cannot be written is told once, and again only after it was written again.
TEST(Logging, AFailingLogIsToldOncePerRunOfFailures) {
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  // The system's own words for a directory where a file is asked for.
  const std::string why = UnderWine() ? "Access denied" : "Is a directory";
  server.ExpectErrorLines({"Error: Cannot write log file " + SystemPathPattern("logs/access\\.log: ") + why});
  std::filesystem::create_directories(dir.path() / "logs/access.log");
  // The open log is checked against its name at every record, so each swap counts at once.
  server.AddArguments({"--log-check-ms", "0"});
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  const std::string told =
      "Error: Cannot write log file " + SystemPath("logs/access.log") + ": " + why + "\r\n";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(StatusLine(Get(server.port(), "/x.txt")), "HTTP/1.0 200 OK");
  EXPECT_EQ(server.ErrorLog(), told);
  std::filesystem::remove(dir.path() / "logs/access.log");
  EXPECT_EQ(StatusLine(Get(server.port(), "/x.txt")), "HTTP/1.0 200 OK");
  std::string written = dir.Read("logs/access.log");
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  std::filesystem::remove(dir.path() / "logs/access.log");
  std::filesystem::create_directories(dir.path() / "logs/access.log");
  EXPECT_EQ(StatusLine(Get(server.port(), "/x.txt")), "HTTP/1.0 200 OK");
  EXPECT_EQ(StatusLine(Get(server.port(), "/x.txt")), "HTTP/1.0 200 OK");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), told + told + "-\r\n");
}

// The README's GoAccess command reads a real access log: every line is a valid request.
TEST(Logging, GoAccessReadsTheAccessLogWithTheReadmeFormat) {
  if (std::system("command -v goaccess >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "goaccess is not installed";
  std::string readme = ReadFileText(std::filesystem::path(OLBREK_SOURCE_DIR) / "README.md");
  size_t at = readme.find("\ngoaccess access.log ");
  ASSERT_NE(at, std::string::npos) << "the README shows no goaccess command";
  std::string command = readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);

  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  reg.AddUser("John Smith", "pw").AddMapping("/docs", "www/docs", false, "None", "John Smith");
  ASSERT_TRUE(server.Start(reg));
  const std::string requests[] = {
      "GET /x.txt HTTP/1.0\r\n\r\n",
      "GET /missing?q=1&r=%20 HTTP/1.0\r\n\r\n",
      "HEAD /index.html HTTP/1.0\r\n\r\n",
      "GET /docs/ HTTP/1.0\r\nAuthorization: Basic Sm9obiBTbWl0aDpwdw==\r\n\r\n",
      "GET /a\x1b[31mb HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : requests)
    EXPECT_FALSE(Exchange(server.port(), request).empty());
  EXPECT_EQ(server.Stop(), 0);
  std::string log = dir.Read("logs/access.log");
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
  EXPECT_NE(log.find(" - John_Smith ["), std::string::npos) << log;

  std::string run =
      "cd '" + dir.Path("logs") + "' && " + command + " -o report.json >/dev/null 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0) << run;
  std::string report = dir.Read("logs/report.json");
  EXPECT_NE(report.find("\"valid_requests\": 5"), std::string::npos) << report.substr(0, 600);
  EXPECT_NE(report.find("\"failed_requests\": 0"), std::string::npos) << report.substr(0, 600);
  EXPECT_NE(report.find("\"data\": \"\\/x.txt\""), std::string::npos);
}

}  // namespace
}  // namespace olbtest
