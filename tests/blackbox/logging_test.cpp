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
#include "tests/support/eventually.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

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

// The line of the README that starts with `start`, without its line end ("" when none).
std::string ReadmeLine(const std::string& start) {
  std::string readme = ReadFileText(std::filesystem::path(OLBREK_SOURCE_DIR) / "README.md");
  size_t at = readme.find("\n" + start);
  if (at == std::string::npos) return "";
  return readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
}

bool HaveProgram(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

struct HostileRequest {
  std::string request;
  std::string logged;  // the quoted request field and the status after the date; "" for none
};

// Requests that once left lines log analysers reject (a quote that ends the request field
// early, a refusal logged without its request): each is one line in the documented form, and
// the README's GoAccess command and AWStats format read every line as a valid record.
TEST(Logging, HostileRequestsLeaveLinesThatLogAnalysersRead) {
  const std::string kept = "/" + std::string(400, 'a');
  const std::vector<HostileRequest> requests = {
      {"GET /private/secret.txt?\" HTTP/1.0\r\n\r\n", "\"GET /private/secret.txt?\\x22\" 404"},
      {"GET /a\\b\\x41 HTTP/1.0\r\n\r\n", "\"GET /a\\x5Cb\\x5Cx41\" 404"},
      {"GET /q?a=\"b\"&c=\\\"d HTTP/1.0\r\n\r\n", "\"GET /q?a=\\x22b\\x22&c=\\x5C\\x22d\" 404"},
      {"GET /a\x1b[31m\x07\t\x7f\"b HTTP/1.0\r\n\r\n", "\"GET /a\\x1B[31m\\x07\\x09\\x7F\\x22b\" 404"},
      {"HEAD /x.txt?\"\\ HTTP/1.0\r\n\r\n", "\"HEAD /x.txt?\\x22\\x5C\" 200"},
      // Refused before the line was read whole: the URL as far as it was kept.
      {"GET " + kept + " HTTP/1.0\r\n\r\n", "\"GET " + kept.substr(0, 295) + "\" 414"},
      {"GET /x.txt HTTP/1.0\r\nX-Long: " + std::string(9000, 'h') + "\r\n\r\n",
       "\"GET /x.txt\" 400"},
      {"GET /x\" HTTP/2.0\r\n\r\n", "\"GET /x\\x22\" 400"},
      // HTTP/0.9 answers are not logged: they leave no line at all.
      {"GET /x.txt\"\r\n", ""},
      {"GET /x\x1b\\ \"\r\n", ""},
      {"GET /docs/ HTTP/1.0\r\nAuthorization: Basic Sm8iZVxROnB3\r\n\r\n",  // Jo"e\Q:pw
       "\"GET /docs/\" 401"},
  };
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  server.ExpectErrorLines({"Error: TCP buffer overflow"});
  RegistryBuilder reg(server.port());
  reg.AddUser("Jo\"e\\Q", "pw").AddMapping("/docs", "www/docs", false, "None", "Jo\"e\\Q");
  ASSERT_TRUE(server.Start(reg));
  for (const HostileRequest& hostile : requests)
    EXPECT_FALSE(Exchange(server.port(), hostile.request).empty()) << hostile.logged;
  EXPECT_EQ(server.Stop(), 0);
  std::string log = dir.Read("logs/access.log");
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    lines.push_back(log.substr(start, end - start));
  std::vector<HostileRequest> logged;
  for (const HostileRequest& hostile : requests)
    if (!hostile.logged.empty()) logged.push_back(hostile);
  ASSERT_EQ(lines.size(), logged.size()) << log;
  for (size_t i = 0; i < logged.size(); ++i) {
    const std::string user = i + 1 == logged.size() ? "Jo\\x22e\\x5CQ" : "-";
    std::regex line("127\\.0\\.0\\.1 - " + std::regex_replace(user, std::regex("\\\\"), "\\\\") +
                    " \\[[^\\]]+\\] (.*) [0-9]+");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
    EXPECT_EQ(match[1].str(), logged[i].logged);
  }

  if (HaveProgram("goaccess")) {
    std::string command = ReadmeLine("goaccess access.log ");
    ASSERT_FALSE(command.empty()) << "the README shows no goaccess command";
    std::string run =
        "cd '" + dir.Path("logs") + "' && " + command + " -o report.json >/dev/null 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    std::string report = dir.Read("logs/report.json");
    EXPECT_NE(report.find("\"valid_requests\": " + std::to_string(logged.size()) + ","),
              std::string::npos)
        << report.substr(0, 600);
    EXPECT_NE(report.find("\"failed_requests\": 0,"), std::string::npos) << report.substr(0, 600);
  } else {
    std::printf("goaccess is not installed: its reading is not checked\n");
  }

  const std::string awstats = "/usr/lib/cgi-bin/awstats.pl";
  if (std::filesystem::exists(awstats)) {
    std::string format = ReadmeLine("LogFormat=");
    ASSERT_FALSE(format.empty()) << "the README shows no AWStats LogFormat";
    dir.Write("awstats.site.conf", "LogFile=\"" + dir.Path("logs/access.log") +
                                       "\"\nLogType=W\n" + format +
                                       "\nSiteDomain=\"test.example\"\nDirData=\"" +
                                       dir.Path("logs") + "\"\nDNSLookup=0\n");
    std::string run = "perl " + awstats + " -config=site -configdir='" + dir.path().string() +
                      "' -update > '" + dir.Path("awstats.txt") + "' 2>&1";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;
    std::string out = dir.Read("awstats.txt");
    EXPECT_NE(out.find("Found 0 corrupted records"), std::string::npos) << out;
    EXPECT_NE(out.find("Found 0 dropped records"), std::string::npos) << out;
    EXPECT_NE(out.find("Found " + std::to_string(logged.size()) + " new qualified records"),
              std::string::npos)
        << out;
  } else {
    std::printf("awstats is not installed: its reading is not checked\n");
  }
}

}  // namespace
}  // namespace olbtest
