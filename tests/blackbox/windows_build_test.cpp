// The Windows build's own forms of what the Linux build does with execute bits and files:
// programs and batch scripts as CGI scripts, and the configuration in the system's registry.
// These run only against the Windows programs under Wine (scripts/wine-blackbox.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBuiltHeader =
    "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-type: text/plain\r\nServer: Olbrek 2.0\r\n\r\n";
// Every character the command processor acts on.
constexpr const char* kMetacharacters = "a&b|c<d>e^f%OS%g\"h%%(i)!j";

// What the test program answers as a script (see tests/wintools/olbwin.cpp).
std::string ProgramAnswer(const std::string& method, const std::string& query,
                          const std::string& pathInfo, const std::string& script,
                          const std::vector<std::string>& args, const std::string& body) {
  std::string text = std::string(kBuiltHeader) + "REQUEST_METHOD=[" + method +
                     "]\nQUERY_STRING=[" + query + "]\nPATH_INFO=[" + pathInfo +
                     "]\nSCRIPT_NAME=[" + script + "]\nCONTENT_LENGTH=[" +
                     std::to_string(body.size()) + "]\nCONTENT_TYPE=[unset]\n"
                     "SERVER_NAME=[test.example]\nHTTP_X_NONE=[unset]\nargs=" +
                     std::to_string(args.size());
  for (const std::string& a : args) text += " [" + a + "]";
  return text + "\nstdin=" + std::to_string(body.size()) + "\n" + body;
}

class WindowsCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    OLB_WINDOWS_ONLY("programs and batch files as scripts");
    MakeSite(dir);
    fs::create_directories(dir.path() / "pipes");
    // The scripts' folder has a blank in its name, which the command line must carry.
    fs::create_directories(dir.path() / kScripts);
    fs::copy_file(WindowsBuildFile("olbwin.exe"), dir.path() / kScripts / "env.exe");
  }
  void Batch(const std::string& name, const std::string& text) {
    dir.Write(std::string(kScripts) + "/" + name, text);
  }
  void Start() {
    RegistryBuilder reg(server.port());
    reg.AddMapping("/cgi-bin", kScripts, false, "CGI");
    ASSERT_TRUE(server.Start(reg));
  }
  std::string Get(const std::string& target) {
    return Exchange(server.port(), "GET " + target + " HTTP/1.0\r\n\r\n", 30000);
  }
  bool PipesEmpty() const { return fs::is_empty(dir.path() / "pipes"); }

  static constexpr const char* kScripts = "cgi scripts";
  TestDir dir;
  TestServer server{dir};
};

TEST_F(WindowsCgi, AProgramGetsTheQueryAsOneArgumentAndTheBodyByteForByte) {
  Start();
  EXPECT_EQ(Get("/cgi-bin/env.exe/a/b?x=1&y=2"),
            ProgramAnswer("GET", "x=1&y=2", "/a/b", "/cgi-bin/env.exe", {}, ""));
  // A query without "=" is one argument, whatever the command processor would make of it.
  EXPECT_EQ(Get(std::string("/cgi-bin/env.exe?") + kMetacharacters),
            ProgramAnswer("GET", kMetacharacters, "", "/cgi-bin/env.exe", {kMetacharacters}, ""));
  // Every byte value, the end-of-file character and line ends included, reaches the script.
  std::string body;
  for (int i = 0; i < 256; ++i) body += char(i);
  body += std::string(100000, '\x1a') + "\r\n\n\r";
  EXPECT_EQ(Exchange(server.port(),
                     "POST /cgi-bin/env.exe HTTP/1.0\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body,
                     30000),
            ProgramAnswer("POST", "", "", "/cgi-bin/env.exe", {}, body));
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(WindowsCgi, ABatchScriptTakesTheQueryAsData) {
  Batch("echo.bat",
        "@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho arg=[%1]\r\n");
  Start();
  // The batch shows %1 with the quotes that keep its characters data; the quote inside is
  // doubled, and nothing ran or was redirected. (The percent sign's guard is read as Windows'
  // own command processor reads it, which Wine's does not: the unit tests hold that form.)
  EXPECT_EQ(Get("/cgi-bin/echo.bat?a&b|c<d>e^f(g)\"h!j"),
            "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-Type: text/plain\r\n"
            "Server: Olbrek 2.0\r\n\r\narg=[\"a&b|c<d>e^f(g)\"\"h!j\"]\r\n");
  EXPECT_EQ(Get("/cgi-bin/echo.bat?x>made.txt"),
            "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-Type: text/plain\r\n"
            "Server: Olbrek 2.0\r\n\r\narg=[\"x>made.txt\"]\r\n");
  EXPECT_FALSE(fs::exists(dir.path() / kScripts / "made.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "made.txt"));
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(WindowsCgi, ScriptsThatCannotRunOrSayNothing) {
  server.ExpectErrorLines({"Error: Failure to create CGI Process"});
  Batch("plain.xyzzy", "no program is associated with this\r\n");
  Batch("silent.bat", "@exit /b 0\r\n");
  Start();
  EXPECT_EQ(Get("/cgi-bin/plain.xyzzy"),
            ErrorPage(501, "Internal Server Error", "Failure to create CGI Process"));
  EXPECT_EQ(Get("/cgi-bin/silent.bat"),
            "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-type: text/html\r\n"
            "Server: Olbrek 2.0\r\n\r\n");
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "Error: Failure to create CGI Process\r\n-\r\n");
}

// A batch script that writes past "Max Script Output" (to its standard output or error) is
// ended, its job with it, and answered as a failed script; so is one whose Status is no
// code.
TEST_F(WindowsCgi, OutputPastTheLimitAndABadStatusFailTheScript) {
  server.ExpectErrorLines({"Error: CGI script .* was ended: it wrote more than 1 MiB .*",
                           "Error: CGI script .* wrote a malformed header: .*"});
  dir.Write(std::string(kScripts) + "/big.bin", std::string(3 << 20, 'b'));
  const std::string header = "@echo off\r\necho Content-Type: text/plain\r\necho.\r\n";
  Batch("over.bat", header + "type big.bin\r\n");
  Batch("overerr.bat", header + "type big.bin 1>&2\r\n");
  Batch("again.bat", header + "for /L %%i in (1,1,20) do type big.bin\r\n");
  Batch("status.bat", "@echo off\r\necho Status: abc\r\necho.\r\n");
  Batch("small.bat", header + "echo fine\r\n");
  RegistryBuilder reg(server.port());
  reg.AddMapping("/cgi-bin", kScripts, false, "CGI");
  reg.Set("HTTPD", "Max Script Output", "1");
  ASSERT_TRUE(server.Start(reg));
  std::string page = ErrorPage(500, "Internal Server Error", "CGI script failed");
  for (const char* name : {"over.bat", "overerr.bat", "again.bat", "status.bat"}) {
    EXPECT_EQ(Get("/cgi-bin/" + std::string(name)), page) << name;
    EXPECT_TRUE(PipesEmpty()) << name;
  }
  EXPECT_EQ(Get("/cgi-bin/small.bat"),
            "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-Type: text/plain\r\n"
            "Server: Olbrek 2.0\r\n\r\nfine\r\n");
  EXPECT_EQ(server.Stop(), 0);
}

// A short (8.3) name is another name for a folder: it must not reach a protected folder
// through a mapping that does not protect it.
TEST(WindowsNames, AShortNameOfAProtectedFolderIsNotFound) {
  OLB_WINDOWS_ONLY("short names");
  TestDir dir;
  MakeSite(dir);
  dir.Write("www/private-area/index.html", "secret");
  // The system's short form of the folder's name, as olbwin.exe reads it.
  const char* argv[] = {"/usr/bin/wine", nullptr, "short", "www\\private-area", nullptr};
  std::string olbwin = WindowsBuildFile("olbwin.exe");
  argv[1] = olbwin.c_str();
  plat::ChildProcess child;
  ASSERT_EQ(plat::SpawnProcess(argv[0], argv, dir.path().c_str(), dir.Path("short.txt").c_str(),
                               dir.Path("short-err.txt").c_str(), &child),
            0);
  int code = -1;
  ASSERT_EQ(plat::WaitProcess(&child, 30000, &code), 0);
  std::string alias = ConsoleText(dir.Read("short.txt"));
  ASSERT_EQ(alias.rfind("www\\", 0), 0u) << alias;
  alias = alias.substr(4, alias.find('\n') - 4);
  ASSERT_NE(alias.find('~'), std::string::npos) << "no short name to try: " << alias;

  TestServer server(dir);
  RegistryBuilder reg(server.port());
  reg.AddUser("alice", "pw");
  reg.AddMapping("/private-area", "www/private-area", false, "None", "alice");
  ASSERT_TRUE(server.Start(reg));
  EXPECT_EQ(StatusLine(Exchange(server.port(), "GET /private-area/index.html HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 401 Access Denied");
  for (const std::string& target : {"/" + alias + "/index.html", "/" + alias + "/"})
    EXPECT_EQ(StatusLine(Exchange(server.port(), "GET " + target + " HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 404 Could not find the requested element")
        << target;
  EXPECT_EQ(server.Stop(), 0);
}

// The configuration in the system's registry, imported from the same REGEDIT4 text the Linux
// build reads. The tests share the one registry, so they run one after another.
class WindowsRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    OLB_WINDOWS_ONLY("the system's registry");
    MakeSite(dir);
    server.UseSystemRegistry();
  }
  void TearDown() override {
    if (UnderWine()) (void)RunUnderWine({"reg", "delete", kKey, "/f"});
  }
  // Sets one value with the system's own tool, after Start imported the rest.
  int SetValue(const std::string& subkey, const std::string& name, const std::string& type,
               const std::string& data) {
    return RunUnderWine({"reg", "add", std::string(kKey) + subkey, "/v", name, "/t", type, "/d",
                         data, "/f"});
  }

  static constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";
  TestDir dir;
  TestServer server{dir};
};

TEST_F(WindowsRegistry, AnImportedFileServesAsItDoesFromTheFile) {
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  EXPECT_EQ(Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nServer: Olbrek 2.0\r\nLast-Modified: " + std::string(kSiteDate) +
                "\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"
            "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(WindowsRegistry, ANumberStoredAsADwordReadsAsItsDigits) {
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  EXPECT_EQ(server.Stop(), 0);
  // The same configuration with the port as a REG_DWORD serves on that port.
  ASSERT_EQ(SetValue("\\HTTPD", "Port", "REG_DWORD", std::to_string(server.port())), 0);
  ASSERT_EQ(server.Launch(), true);
  std::string answer;
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    answer = Exchange(server.port(), "GET /x.txt HTTP/1.0\r\n\r\n", 2000);
    if (answer == "<connect failed>") answer.clear();
    if (answer.empty()) plat::SleepMs(100);
  }
  EXPECT_EQ(StatusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(WindowsRegistry, AValueOfAnotherTypeOrAMissingKeyIsTheCorruptedRegistry) {
  server.ExpectErrorLines({"Critical Error: Registry has been corrupted\\.  Re-install Olbrek\\.  "
                          "Or run olbcfg repair\\.",
                           "Last Error = 0x[0-9a-f]+"});
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  EXPECT_EQ(server.Stop(), 0);
  ASSERT_EQ(SetValue("", "DNS Entry", "REG_BINARY", "00ff"), 0);
  ASSERT_TRUE(server.Launch());
  EXPECT_EQ(server.WaitExit(30000), 1);
  EXPECT_NE(server.Stderr().find("Registry has been corrupted"), std::string::npos)
      << server.Stderr();
  // With no key at all, standard error says how to write one.
  ASSERT_EQ(RunUnderWine({"reg", "delete", kKey, "/f"}), 0);
  ASSERT_TRUE(server.Launch());
  EXPECT_EQ(server.WaitExit(30000), 1);
  EXPECT_NE(server.Stderr().find(std::string("olbrek: there is no ") + kKey +
                                 ": run olbcfg init to write one\n"),
            std::string::npos)
      << server.Stderr();
}

}  // namespace
}  // namespace olbtest
