// CGI scripts end to end against the real server: shell, Perl (CGI.pm) and Python scripts,
// bodies on standard input, nph- relays, the gateway's failures, the temporary files, the
// access-log records, and many scripts at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

namespace fs = std::filesystem;

// Expected header when a script names text/plain and nothing else, 83 bytes in all. It is a plain
// C string, so a comparison that appends to it needs a std::string on one side of the plus, and
// its length comes from strlen.
constexpr const char* kBuiltHeader =
    "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-type: text/plain\r\nServer: Olbrek 2.0\r\n\r\n";

// The same header for cat.sh with its own content type, 97 bytes; the log checks add the body's
// size to this length.
const std::string kCatHeader =
    "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-type: application/octet-stream\r\n"
    "Server: Olbrek 2.0\r\n\r\n";

// True only when the program could be started and ended with code 0. The list must hold at least
// the program's path, as args[0] is what is run; the null that ends an argument list is added
// here, so callers leave it out.
bool HasProgram(const std::vector<const char*>& argv) {
  std::vector<const char*> args(argv);
  args.push_back(nullptr);
  // Starts as a failure, so a run that never sets the code does not pass for a success.
  int code = -1;
  return plat::RunProgramAndWait(args[0], args.data(), &code) == 0 && code == 0;
}

// Each test gets a fresh fixture, and so a directory and a server of its own. The order is fixed:
// write the scripts, adjust the registry, start, send requests, stop, and only then read the logs.
class Cgi : public ::testing::Test {
 protected:
  // Prepares the site but does not start the server, so that a test can still add scripts, change
  // settings or remove a directory first.
  void SetUp() override {
    MakeSite(dir);
    // The scripts' temporary files go here. The server does not make the directory itself: without
    // it a CGI request is answered with 501, as MissingPipesDirectoryIs501 shows.
    fs::create_directories(dir.path() / "pipes");
    // Prints the variables a script is given, its arguments and its standard input's size.
    Script("env.sh",
           "#!/bin/sh\n"
           "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
           "for v in REQUEST_METHOD QUERY_STRING PATH_INFO PATH_TRANSLATED SCRIPT_NAME "
           "CONTENT_LENGTH CONTENT_TYPE SERVER_NAME HTTP_X_NONE; do\n"
           "  eval \"printf '%s=[%s]\\n' $v \\\"\\${$v-unset}\\\"\"\n"
           "done\n"
           "printf 'args=%s' \"$#\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo\n"
           "printf 'stdin=%s\\n' \"$(wc -c | tr -d ' ')\"\n");
    // Sends its standard input back untouched, so whatever follows the header in the response must
    // equal the posted body.
    Script("cat.sh",
           "#!/bin/sh\nprintf 'Content-type: application/octet-stream\\r\\n\\r\\n'\ncat\n");
  }
  // The permissions are set after the file is written and replace all its bits, so the process's
  // umask has no say in whether a script is executable. Tests pass 0644 to get a script without
  // the execute bit.
  void Script(const std::string& name, const std::string& text, fs::perms perms = fs::perms(0755)) {
    dir.Write("scripts/" + name, text);
    fs::permissions(dir.path() / "scripts" / name, perms);
  }
  // The settings all tests here share. A test that needs more takes this builder, adds to it and
  // hands it to StartWith instead of calling Start.
  RegistryBuilder Registry() {
    RegistryBuilder reg(server.port());
    reg.AddMapping("/cgi-bin", "scripts", false, "CGI");
    return reg;
  }
  void Start() { StartWith(Registry()); }
  // ASSERT_TRUE leaves only the function it stands in and needs that function to return void,
  // which is why this helper returns nothing.
  void StartWith(const RegistryBuilder& reg) { ASSERT_TRUE(server.Start(reg)); }
  // Sends the request text as it stands, so HEAD and POST requests go through here too. Tests
  // whose scripts run long or write much pass a larger time limit.
  std::string Get(const std::string& request, int timeoutMs = 20000) {
    return Exchange(server.port(), request, timeoutMs);
  }
  // Content-Length is always the body's true size, 0 for an empty one. Each line in `headers` must
  // bring its own CRLF, because the empty line that ends the header block follows directly.
  std::string Post(const std::string& target, const std::string& body,
                   const std::string& headers = "") {
    return Get("POST " + target + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + headers + "\r\n" + body);
  }
  // True when every run has removed its temporary files. The directory must exist, as is_empty
  // throws when it does not.
  bool PipesEmpty() const { return fs::is_empty(dir.path() / "pipes"); }
  // The server's run directory as the system names it.
  std::string RunDir() const { return fs::canonical(dir.path()).string(); }
  // The tests read these after the server has stopped, and expect one entry for each logged
  // request, in the order of the requests.
  std::vector<std::string> LogTails() const { return CommonLogTails(dir); }

  // Declared before the server, which is built from it: members are destroyed in reverse order, so
  // the directory outlives the server that runs in it.
  TestDir dir;
  TestServer server{dir};
};

// Covers what a script learns from its URL, and which URLs reach no script at all.
TEST_F(Cgi, ShellScriptWithQueryPathInfoAndArguments) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  Start();
  struct Case {
    std::string target;
    std::string expected;
  };
  // env.sh prints "unset" only for a variable that does not exist, so the cases tell PATH_INFO=[]
  // (there, but empty) from CONTENT_TYPE=[unset]. The first query holds "=" and gives args=0; the
  // second has none and gives args=1. PATH_TRANSLATED is the mapped directory with the extra path
  // added: "/a/b" becomes ".../scripts/a/b".
  const Case cases[] = {
      {"/cgi-bin/env.sh/a/b?x=1&y=2",
       "REQUEST_METHOD=[GET]\nQUERY_STRING=[x=1&y=2]\nPATH_INFO=[/a/b]\n"
       "PATH_TRANSLATED=[" + RunDir() + "/scripts/a/b]\nSCRIPT_NAME=[/cgi-bin/env.sh]\n"
       "CONTENT_LENGTH=[0]\n"
       "CONTENT_TYPE=[unset]\nSERVER_NAME=[test.example]\nHTTP_X_NONE=[unset]\nargs=0\nstdin=0\n"},
      // A query without "=" is one argument, shell metacharacters and all, not decoded.
      {"/cgi-bin/env.sh?a+b%20c;echo${IFS}x|id&$(id)`id`>f",
       "REQUEST_METHOD=[GET]\nQUERY_STRING=[a+b%20c;echo${IFS}x|id&$(id)`id`>f]\nPATH_INFO=[]\n"
       "PATH_TRANSLATED=[" + RunDir() + "/scripts]\nSCRIPT_NAME=[/cgi-bin/env.sh]\n"
       "CONTENT_LENGTH=[0]\n"
       "CONTENT_TYPE=[unset]\nSERVER_NAME=[test.example]\nHTTP_X_NONE=[unset]\n"
       "args=1 [a+b%20c;echo${IFS}x|id&$(id)`id`>f]\nstdin=0\n"},
  };
  for (const Case& c : cases) {
    // Every CGI response closes the connection, whatever the request asked for.
    int64_t start = plat::MonotonicMs();
    std::string response = Get("GET " + c.target + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(response, kBuiltHeader + c.expected) << c.target;
    // The bound lies below the 20 seconds Get waits by default, so a connection left open would
    // fail here even with the right bytes received.
    EXPECT_LT(plat::MonotonicMs() - start, 15000) << "closed by the server, not by the wait";
  }
  // Scripts run in their own directory, so a shell that interpreted the second query would have
  // left a file "f" there through its ">f".
  EXPECT_FALSE(fs::exists(dir.path() / "scripts/f"));
  // A long query without "=" is still one argument, whole.
  std::string longQuery(240, 'q');
  EXPECT_NE(Get("GET /cgi-bin/env.sh?" + longQuery + " HTTP/1.0\r\n\r\n")
                .find("args=1 [" + longQuery + "]\n"),
            std::string::npos);
  // The dispatcher's rules hold for the extra path.
  EXPECT_EQ(StatusLine(Get("GET /cgi-bin/env.sh/../x.txt HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 403 You do not have access to this resource");
  EXPECT_EQ(StatusLine(Get("GET /cgi-bin/none.sh HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 404 Could not find the requested element");
  // An escaped zero byte in the script's path or extra path names no script; in the query
  // it is the script's to read, as sent.
  for (const char* target : {"/cgi-bin/env.sh%00", "/cgi-bin/env.sh%00/a", "/cgi-bin/env.sh/a%00b"})
    EXPECT_EQ(StatusLine(Get("GET " + std::string(target) + " HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 404 Could not find the requested element")
        << target;
  // The three characters "%00" must arrive undecoded: a real zero byte would cut the variable
  // short at "a".
  EXPECT_NE(Get("GET /cgi-bin/env.sh?a%00b HTTP/1.0\r\n\r\n").find("QUERY_STRING=[a%00b]\n"),
            std::string::npos);
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  // With no errors the log holds just this line; the tests that provoke errors find their lines in
  // front of it.
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Three bodies, each with its own risk: none at all, zero bytes in the middle, and one far too
// large for a single read or write.
TEST_F(Cgi, BodiesReachStandardInputByteForByte) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  Start();
  // The length is given because the literal holds zero bytes; without it the string would end
  // after "a".
  std::string nul("a\0b\0\0c", 6);
  std::string large(10 * 1024 * 1024, '\0');
  // The pattern repeats every 256 bytes but moves on by one every 4096, so a lost, repeated or
  // swapped block shows. Byte 0 is 0, while byte 4096 is (28672 + 1) & 0xff = 1.
  for (size_t i = 0; i < large.size(); ++i) large[i] = char((i * 7 + i / 4096) & 0xff);
  for (const std::string& body : {std::string(), nul, large}) {
    std::string response = Post("/cgi-bin/cat.sh", body);
    EXPECT_EQ(response.size(), kCatHeader.size() + body.size());
    // Compared inside EXPECT_TRUE so that a failure prints the body's size and not ten megabytes
    // of bytes.
    EXPECT_TRUE(response == kCatHeader + body) << body.size();
  }
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  std::vector<std::string> tails = LogTails();
  ASSERT_EQ(tails.size(), 3u);
  // The logged count covers header and body. The empty body leaves the header's 97 bytes; the
  // large one gives 97 + 10485760 = 10485857.
  EXPECT_EQ(tails[0], "\"POST /cgi-bin/cat.sh\" 200 " + std::to_string(kCatHeader.size()));
  EXPECT_EQ(tails[2],
            "\"POST /cgi-bin/cat.sh\" 200 " + std::to_string(kCatHeader.size() + large.size()));
}

TEST_F(Cgi, PythonReadsStandardInput) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  // Reads exactly CONTENT_LENGTH bytes and answers with their number, the start of their SHA-256
  // and the type it was given, so one line of output checks both the input and the variables.
  Script("sum.py",
         "#!/usr/bin/python3\n"
         "import hashlib, os, sys\n"
         "data = sys.stdin.buffer.read(int(os.environ['CONTENT_LENGTH']))\n"
         "sys.stdout.write('Content-Type: text/plain\\r\\n\\r\\n')\n"
         "sys.stdout.write('%d %s %s\\n' % (len(data), hashlib.sha256(data).hexdigest()[:16],\n"
         "                                  os.environ['CONTENT_TYPE']))\n",
         fs::perms(0644));  // no execute bit: the "#!" line names the interpreter
  Start();
  std::string response =
      Post("/cgi-bin/sum.py", "hello", "Content-Type: text/plain; charset=x\r\n");
  // The request's content type reaches the script whole, parameter included; the response's type
  // is the script's own.
  EXPECT_EQ(Body(response), "5 2cf24dba5fb0a30e text/plain; charset=x\n");
  EXPECT_EQ(HeaderValue(response, "Content-Type"), "text/plain");
}

TEST_F(Cgi, PerlFormEchoFromTheSampleScripts) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  // Perl loads the module and runs the empty program "1", which ends with 0 only when both Perl
  // and CGI.pm are there.
  if (!HasProgram({"/usr/bin/perl", "-MCGI", "-e", "1"}))
    GTEST_SKIP() << "Perl's CGI.pm (libcgi-pm-perl) is not installed";
  RegistryBuilder reg = Registry();
  // A second mapping beside /cgi-bin, by absolute path, so that the sample scripts are tested
  // where they lie in the source tree and not as copies.
  reg.AddMapping("/samples", std::string(OLBREK_SOURCE_DIR) + "/www/cgi-bin", false, "CGI");
  StartWith(reg);
  // The form values go through two steps: "%3Cb%3Ehi" is decoded to "<b>hi", which the script must
  // escape again as "&lt;b&gt;hi" in its page. "Bob+Smith" becomes "Bob Smith".
  std::string response = Post("/samples/form.pl", "name=Bob+Smith&colour=red&comment=%3Cb%3Ehi",
                              "Content-Type: application/x-www-form-urlencoded\r\n");
  EXPECT_EQ(StatusLine(response), "HTTP/1.0 200 OK");
  EXPECT_NE(response.find("<dt>name</dt><dd>Bob Smith</dd>"), std::string::npos) << response;
  EXPECT_NE(response.find("<dt>comment</dt><dd>&lt;b&gt;hi</dd>"), std::string::npos);
  response = Get("GET /samples/form.pl?name=Ann HTTP/1.0\r\n\r\n");
  EXPECT_NE(response.find("<dt>name</dt><dd>Ann</dd>"), std::string::npos) << response;
  response = Get("GET /samples/hello.sh HTTP/1.0\r\n\r\n");
  EXPECT_EQ(response, std::string(kBuiltHeader) + "Hello from a CGI script\n");
  response = Get("GET /samples/env.sh?one HTTP/1.0\r\n\r\n");
  EXPECT_NE(response.find("Arguments (1):\n  [one]\n"), std::string::npos) << response;
}

// Two ways for a script to send its own response: a name that starts with "nph-", in either case,
// or output that starts with an HTTP status line.
TEST_F(Cgi, NphAndFullResponsesAreRelayedUnchanged) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  const std::string own = "HTTP/1.0 299 Mine\r\nX-Own: 1\r\n\r\nbody\n";
  Script("nph-raw.sh", "#!/bin/sh\nprintf 'HTTP/1.0 299 Mine\\r\\nX-Own: 1\\r\\n\\r\\nbody\\n'\n");
  // The output is no HTTP at all, so only the name can be the reason it passes unchanged.
  Script("NPH-caps.sh", "#!/bin/sh\nprintf 'anything at all'\n");
  Script("full.sh", "#!/bin/sh\nprintf 'HTTP/1.0 299 Mine\\r\\nX-Own: 1\\r\\n\\r\\nbody\\n'\n");
  Start();
  EXPECT_EQ(Get("GET /cgi-bin/nph-raw.sh HTTP/1.0\r\n\r\n"), own);
  EXPECT_EQ(Get("GET /cgi-bin/NPH-caps.sh HTTP/1.0\r\n\r\n"), "anything at all");
  EXPECT_EQ(Get("GET /cgi-bin/full.sh HTTP/1.0\r\n\r\n"), own);
  EXPECT_EQ(server.Stop(), 0);
  // The records say 200 even where the script sent 299, as the status of relayed output is not
  // taken over. The sizes are those of all bytes relayed, 15 for "anything at all".
  EXPECT_EQ(LogTails(), (std::vector<std::string>{
                            "\"GET /cgi-bin/nph-raw.sh\" 200 " + std::to_string(own.size()),
                            "\"GET /cgi-bin/NPH-caps.sh\" 200 15",
                            "\"GET /cgi-bin/full.sh\" 200 " + std::to_string(own.size())}));
}

TEST_F(Cgi, BuiltHeadersAndTheirLogRecords) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  Script("s404.sh", "#!/bin/sh\nprintf 'Status: 404 Gone\\n\\nnot here'\n");
  Script("moved.sh", "#!/bin/sh\nprintf 'Location: /x.txt\\r\\n\\r\\n'\n");
  Script("away.sh", "#!/bin/sh\nprintf 'Location: http://other.test/\\r\\n\\r\\n'\n");
  Script("noblank.sh", "#!/bin/sh\nprintf 'just text\\nand more'\n");
  Script("fails.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\npartial'\nexit 7\n");
  Start();
  const char* base = "Pragma: no-cache\r\nContent-type: text/html\r\n";
  const std::string gone =
      std::string("HTTP/1.0 404 Gone\r\n") + base + "Server: Olbrek 2.0\r\n\r\nnot here";
  const std::string moved =
      std::string("HTTP/1.0 302 MOVED\r\nLocation: http://test.example/x.txt\r\n") + base +
      "Server: Olbrek 2.0\r\n\r\n";
  EXPECT_EQ(Get("GET /cgi-bin/s404.sh HTTP/1.0\r\n\r\n"), gone);
  EXPECT_EQ(Get("GET /cgi-bin/moved.sh HTTP/1.0\r\n\r\n"), moved);
  EXPECT_EQ(Get("GET /cgi-bin/away.sh HTTP/1.0\r\n\r\n"),
            std::string("HTTP/1.0 302 MOVED\r\nLocation: http://other.test/\r\n") + base +
                "Server: Olbrek 2.0\r\n\r\n");
  // No empty line: whole lines are header lines, the unfinished one is the body.
  EXPECT_EQ(Get("GET /cgi-bin/noblank.sh HTTP/1.0\r\n\r\n"),
            std::string("HTTP/1.0 200 OK\r\n") + base +
                "just text\r\nServer: Olbrek 2.0\r\n\r\nand more");
  // A script that fails after writing its answer is relayed as it wrote it.
  EXPECT_EQ(Get("GET /cgi-bin/fails.sh HTTP/1.0\r\n\r\n"), std::string(kBuiltHeader) + "partial");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
  std::vector<std::string> tails = LogTails();
  ASSERT_EQ(tails.size(), 5u);
  // The status code is logged; the byte count is the header and the body.
  EXPECT_EQ(tails[0], "\"GET /cgi-bin/s404.sh\" 404 " + std::to_string(gone.size()));
  EXPECT_EQ(tails[1], "\"GET /cgi-bin/moved.sh\" 302 " + std::to_string(moved.size()));
}

// A Status line must give a status line: its value begins with a three-digit code, then
// a blank or nothing. Anything else is a failed script, answered and logged as such.
TEST_F(Cgi, StatusThatIsNoCodeIsAFailedScript) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  server.ExpectErrorLines({"Error: CGI script .* wrote a malformed header: .*"});
  struct Case {
    const char* statusLine;  // as the script writes it, before its empty line
    const char* answered;    // the status line sent, or null for a failed script
    const char* logged;      // the fault in ERROR.TXT for a failed script
  };
  const Case cases[] = {
      {"Status: 404 Not Here", "HTTP/1.0 404 Not Here", nullptr},
      {"Status: 201", "HTTP/1.0 201", nullptr},
      {"Status: \t299\tTabbed", "HTTP/1.0 299\tTabbed", nullptr},
      {"Status: abc", nullptr, "Status \"abc\" is not a three-digit code"},
      {"Status: 20", nullptr, "Status \"20\" is not a three-digit code"},
      {"Status: 2000 OK", nullptr, "Status \"2000 OK\" is not a three-digit code"},
      {"Status: 20x OK", nullptr, "Status \"20x OK\" is not a three-digit code"},
      {"Status: OK 200", nullptr, "Status \"OK 200\" is not a three-digit code"},
      // The character after the colon is skipped unread: "Status:404" reads "04".
      {"Status:404 Gone", nullptr, "Status \"04 Gone\" is not a three-digit code"},
      {"Status: 200\x01x", nullptr, "Status \"200\\x01x\" is not a three-digit code"},
      // A later Status line replaces an earlier one, a good one too.
      {"Status: 200 OK\nStatus: nope", nullptr, "Status \"nope\" is not a three-digit code"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string text = cases[i].statusLine;
    std::string printed;
    for (char c : text) printed += c == '\n' ? std::string("\\n") : c == '\t' ? "\\t"
                                 : c == '\x01' ? "\\001" : std::string(1, c);
    Script("s" + std::to_string(i) + ".sh",
           "#!/bin/sh\nprintf '" + printed + "\\r\\nContent-type: text/plain\\r\\n\\r\\nbody'\n");
  }
  Start();
  std::string expectedLog;
  std::vector<std::string> expectedTails;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string target = "/cgi-bin/s" + std::to_string(i) + ".sh";
    for (const char* method : {"GET", "HEAD"}) {
      std::string response = Get(std::string(method) + " " + target + " HTTP/1.0\r\n\r\n");
      if (c.answered != nullptr) {
        std::string header = std::string(c.answered) +
                             "\r\nPragma: no-cache\r\nContent-type: text/plain\r\n"
                             "Server: Olbrek 2.0\r\n\r\n";
        EXPECT_EQ(response, header + (std::string(method) == "GET" ? "body" : "")) << c.statusLine;
        continue;
      }
      std::string page = ErrorPage(500, "Internal Server Error", "CGI script failed");
      EXPECT_EQ(response, std::string(method) == "GET" ? page : page.substr(0, page.find("\r\n\r\n") + 4))
          << c.statusLine;
      expectedLog += "Error: CGI script scripts/s" + std::to_string(i) +
                     ".sh wrote a malformed header: " + c.logged + "\r\n";
    }
  }
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), expectedLog + "-\r\n");
}

// "Max Script Output" bounds what a script writes to each of its standard output and
// error: past it the script is ended with everything it started, its files are removed
// and the request is answered as a failed script's. Up to it, the output is relayed.
TEST_F(Cgi, OutputPastTheLimitEndsTheScript) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  server.ExpectErrorLines({"Error: CGI script .* was ended: it wrote more than 1 MiB .*"});
  constexpr size_t kMiB = 1 << 20;
  const std::string header = "Content-type: text/plain\r\n\r\n";
  // Exactly the limit: the header and the body together are 1 MiB.
  Script("edge.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\nhead -c " +
                        std::to_string(kMiB - header.size()) + " /dev/zero\n");
  Script("over.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\n"
                    "head -c 3145728 /dev/zero\n");
  Script("overerr.sh", "#!/bin/sh\nhead -c 3145728 /dev/zero >&2\n"
                       "printf 'Content-type: text/plain\\r\\n\\r\\nfine'\n");
  Script("nph-over.sh", "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\n'\n"
                        "head -c 3145728 /dev/zero\n");
  // Goes on after passing the limit, with a child that writes too: both are ended at once.
  Script("keepson.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\n"
                       "(head -c 2097152 /dev/zero; exec sleep 60) &\n"
                       "echo $! > child.pid\nhead -c 2097152 /dev/zero\nexec sleep 60\n");
  RegistryBuilder reg = Registry();
  reg.Set("HTTPD", "Max Script Output", "1");
  StartWith(reg);
  std::string page = ErrorPage(500, "Internal Server Error", "CGI script failed");
  std::string edge = Get("GET /cgi-bin/edge.sh HTTP/1.0\r\n\r\n");
  EXPECT_EQ(edge.size(), strlen(kBuiltHeader) + kMiB - header.size());
  EXPECT_EQ(edge.substr(0, strlen(kBuiltHeader)), kBuiltHeader);
  for (const char* name : {"over.sh", "overerr.sh", "nph-over.sh", "keepson.sh"}) {
    int64_t start = plat::MonotonicMs();
    EXPECT_EQ(Get("GET /cgi-bin/" + std::string(name) + " HTTP/1.0\r\n\r\n", 40000), page) << name;
    EXPECT_LT(plat::MonotonicMs() - start, 30000) << name << ": ended, not waited for";
    EXPECT_TRUE(PipesEmpty()) << name;
  }
  std::string child = dir.Read("scripts/child.pid");
  std::string proc = "/proc/" + child.substr(0, child.find('\n'));
  int64_t start = plat::MonotonicMs();
  while (fs::exists(proc) && plat::MonotonicMs() - start < 5000) plat::SleepMs(20);
  EXPECT_FALSE(fs::exists(proc)) << "the script's child outlived it";
  // The server goes on serving scripts.
  EXPECT_EQ(Get("GET /cgi-bin/env.sh HTTP/1.0\r\n\r\n").substr(0, strlen(kBuiltHeader)),
            kBuiltHeader);
  EXPECT_EQ(server.Stop(), 0);
  std::string expected;
  for (const char* name : {"over.sh", "overerr.sh", "nph-over.sh", "keepson.sh"})
    expected += std::string("Error: CGI script scripts/") + name +
                " was ended: it wrote more than 1 MiB (Max Script Output)\r\n";
  EXPECT_EQ(server.ErrorLog(), expected + "-\r\n");
  std::vector<std::string> tails = LogTails();
  ASSERT_EQ(tails.size(), 6u);
  EXPECT_EQ(tails[1], "\"GET /cgi-bin/over.sh\" 500 " + std::to_string(page.size()));
}

// A small file system mounted for one test, unmounted at its end.
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& where, const char* size) : where_(where.string()) {
    std::string options = std::string("size=") + size + ",mode=0700";
    const char* argv[] = {"mount", "-t", "tmpfs", "-o", options.c_str(), "olbrek-test",
                          where_.c_str(), nullptr};
    int code = -1;
    mounted_ = plat::RunProgramAndWait("/bin/mount", argv, &code) == 0 && code == 0;
  }
  ~SmallTmpfs() {
    if (!mounted_) return;
    const char* argv[] = {"umount", where_.c_str(), nullptr};
    int code = -1;
    (void)plat::RunProgramAndWait("/bin/umount", argv, &code);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

// A file system that fills while a script writes ends the script as its output limit
// does: a failed script, and nothing left behind, so the next script has the space.
TEST_F(Cgi, AFullDiskEndsTheScriptAndLeavesNothing) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  SmallTmpfs tmpfs(dir.path() / "pipes", "4m");
  if (!tmpfs.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs for the CGI Pipes folder (needs root)";
  server.ExpectErrorLines({"Error: CGI script .* was ended: the disk of CGI Pipes is full"});
  Script("fill.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\nexec yes\n");
  // Ends by itself once its writes fail, having written what fitted.
  Script("fillend.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\n"
                       "head -c 8388608 /dev/zero\nexit 0\n");
  Script("fillerr.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\nexec yes >&2\n");
  Start();
  std::string page = ErrorPage(500, "Internal Server Error", "CGI script failed");
  for (const char* name : {"fill.sh", "fillend.sh", "fillerr.sh"}) {
    int64_t start = plat::MonotonicMs();
    EXPECT_EQ(Get("GET /cgi-bin/" + std::string(name) + " HTTP/1.0\r\n\r\n", 40000), page) << name;
    EXPECT_LT(plat::MonotonicMs() - start, 30000) << name << ": ended, not waited for";
    EXPECT_TRUE(PipesEmpty()) << name;
  }
  // The space is free again: a script that writes 1 MiB is answered whole.
  std::string body = Post("/cgi-bin/cat.sh", std::string(1 << 20, 'b'));
  EXPECT_EQ(body, kCatHeader + std::string(1 << 20, 'b'));
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  std::string expected;
  for (const char* name : {"fill.sh", "fillend.sh", "fillerr.sh"})
    expected += std::string("Error: CGI script scripts/") + name +
                " was ended: the disk of CGI Pipes is full\r\n";
  EXPECT_EQ(server.ErrorLog(), expected + "-\r\n");
}

// Separates three outcomes: a script that cannot be started (501), one that dies without output
// (500), and one that ends normally without output (200).
TEST_F(Cgi, ScriptsThatCannotRunOrEndWithoutOutput) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  server.ExpectErrorLines({"Error: Failure to create CGI Process", "Error: CGI script ended without output"});
  // Neither an execute bit nor a "#!" line, so nothing says how to run it.
  Script("plain.txt", "no interpreter here\n", fs::perms(0644));
  Script("lost.sh", "#!/no/such/interpreter\n", fs::perms(0644));
  // Executable, unlike lost.sh, so the failure comes from the missing interpreter and not from the
  // permissions; both must give the same page.
  Script("lostexec.sh", "#!/no/such/interpreter\n");
  // The shell kills itself with a signal, so it ends abnormally before it has written a byte.
  Script("crash.sh", "#!/bin/sh\nkill -SEGV $$\n");
  Script("silent.sh", "#!/bin/sh\nexit 0\n");
  fs::create_directories(dir.path() / "scripts/adir");
  Start();
  // A directory is no script: the dispatcher's walk finds no file.
  EXPECT_EQ(StatusLine(Get("GET /cgi-bin/adir HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 404 Could not find the requested element");
  std::string cannot = ErrorPage(501, "Internal Server Error", "Failure to create CGI Process");
  EXPECT_EQ(Get("GET /cgi-bin/plain.txt HTTP/1.0\r\n\r\n"), cannot);
  EXPECT_EQ(Get("GET /cgi-bin/lost.sh HTTP/1.0\r\n\r\n"), cannot);
  EXPECT_EQ(Get("GET /cgi-bin/lostexec.sh HTTP/1.0\r\n\r\n"), cannot);
  EXPECT_EQ(Get("GET /cgi-bin/crash.sh HTTP/1.0\r\n\r\n"),
            ErrorPage(500, "Internal Server Error", "CGI script ended without output"));
  // A script that ends well without a word gets the built header and nothing else.
  EXPECT_EQ(Get("GET /cgi-bin/silent.sh HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-type: text/html\r\n"
            "Server: Olbrek 2.0\r\n\r\n");
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  // Three scripts that could not start and one that crashed make four lines. The directory's 404
  // and the silent script add none.
  EXPECT_EQ(
      server.ErrorLog(),
      "Error: Failure to create CGI Process\r\nError: Failure to create CGI Process\r\n"
      "Error: Failure to create CGI Process\r\nError: CGI script ended without output\r\n-\r\n");
}

// Runs on every platform, as the request fails before any script would be started.
TEST_F(Cgi, MissingPipesDirectoryIs501) {
  server.ExpectErrorLines({"Error: Failure to create CGI StdErr pipe"});
  // This remove takes only an empty directory, which it still is before the server starts.
  fs::remove(dir.path() / "pipes");
  Start();
  EXPECT_EQ(Get("GET /cgi-bin/env.sh HTTP/1.0\r\n\r\n"),
            ErrorPage(501, "Internal Server Error", "Failure to create CGI pipe"));
  EXPECT_EQ(server.Stop(), 0);
  // The log names the pipe that failed, while the page sent to the client speaks only of a CGI
  // pipe.
  EXPECT_EQ(server.ErrorLog(), "Error: Failure to create CGI StdErr pipe\r\n-\r\n");
}

TEST_F(Cgi, TemporaryFilesNeverFollowPlantedLinks) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  dir.Write("victim.txt", "keep me");
  // Every name a process number can give, as links to a file outside the directory.
  for (int n = 1000; n < 1999; ++n)
    for (const char* prefix : {"CSE", "CSI", "CSO"})
      fs::create_symlink(dir.path() / "victim.txt",
                         dir.path() / "pipes" / (prefix + std::to_string(n) + ".TXT"));
  Start();
  // The names the run needs are all taken by links, yet it must succeed, which it can only do by
  // replacing them.
  EXPECT_EQ(Post("/cgi-bin/cat.sh", "secret body"), kCatHeader + "secret body");
  // Had a temporary file been opened through its link, the request body or the script's output
  // would stand here.
  EXPECT_EQ(dir.Read("victim.txt"), "keep me");
  // The run's own three names are gone; the other links are untouched.
  size_t left = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / "pipes")) {
    // symlink_status looks at the entry itself; following it would report the victim, a regular
    // file.
    EXPECT_TRUE(fs::is_symlink(entry.symlink_status())) << entry.path();
    ++left;
  }
  // 999 numbers with three prefixes make 2997 links, less the three names of the one run: 2994.
  EXPECT_EQ(left, 999u * 3 - 3);
}

TEST_F(Cgi, ConcurrentScriptsNeverMixTheirFiles) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  // The pause makes the runs overlap, so their temporary files exist at the same time.
  Script("slowcat.sh",
         "#!/bin/sh\nsleep 0.3\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\ncat\n");
  RegistryBuilder reg = Registry();
  // Several processes from the start, so that scripts really run side by side.
  reg.Set("HTTPD", "Initial Processes", "8");
  reg.Set("HTTPD", "Free Processes", "4");
  StartWith(reg);
  constexpr int kClients = 12;
  // Sized before the threads start: each writes only its own element and the vector never moves,
  // so no lock is needed.
  std::vector<std::string> responses(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      // Every client's body differs in text and length (client 3 sends 8 + 3000 bytes), so a
      // mixed-up file cannot go unnoticed.
      responses[size_t(i)] = Post("/cgi-bin/slowcat.sh", "client " + std::to_string(i) +
                                                             std::string(size_t(i) * 1000, 'x'));
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(Body(responses[size_t(i)]),
              "client " + std::to_string(i) + std::string(size_t(i) * 1000, 'x'));
  EXPECT_TRUE(PipesEmpty());
}

TEST_F(Cgi, HeavyScriptsDoNotHoldTheServer) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  // 64 MB of output, and a script that leaves a child behind holding its output file.
  Script("big.sh",
         "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\n"
         "head -c 67108864 /dev/zero\n");
  // The background sleep inherits the script's standard output and keeps it open for a minute. The
  // answer must come when the script itself ends, not when the last holder of the file does.
  Script("daemon.sh",
         "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nstarted'\n"
         "sleep 60 &\nexit 0\n");
  Start();
  std::string big = Get("GET /cgi-bin/big.sh HTTP/1.0\r\n\r\n", 60000);
  // The 83 header bytes and 64 MB, 67108947 in all.
  EXPECT_EQ(big.size(), strlen(kBuiltHeader) + 67108864u);
  int64_t start = plat::MonotonicMs();
  EXPECT_EQ(Body(Get("GET /cgi-bin/daemon.sh HTTP/1.0\r\n\r\n")), "started");
  EXPECT_LT(plat::MonotonicMs() - start, 20000);
  EXPECT_EQ(Body(Get("GET /x.txt HTTP/1.0\r\n\r\n")), "0123456789");
  EXPECT_TRUE(PipesEmpty());
}

// What scripts build on: CONTENT_LENGTH is the number of bytes on standard input,
// PATH_TRANSLATED opens from the script's own directory, SERVER_NAME joins SERVER_PORT
// into a working URL, and a hyphenated header is also there in the spelling a shell can
// name.
TEST_F(Cgi, VariablesThatScriptsCanUseAsTheyStand) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  // Error output of the inner cat is joined to its result, so a PATH_TRANSLATED that does not open
  // shows its message in the comparison.
  Script("use.sh",
         "#!/bin/sh\n"
         "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
         "printf 'length=%s stdin=%s\\n' \"$CONTENT_LENGTH\" \"$(wc -c | tr -d ' ')\"\n"
         "printf 'url=http://%s:%s/\\n' \"$SERVER_NAME\" \"$SERVER_PORT\"\n"
         "printf 'translated=%s\\n' \"$(cat \"$PATH_TRANSLATED\" 2>&1)\"\n"
         "printf 'forwarded=%s etag=%s\\n' \"$HTTP_X_FORWARDED_FOR\" \"$HTTP_IF_NONE_MATCH\"\n");
  dir.Write("scripts/docs/p.txt", "the extra path's file");
  RegistryBuilder reg = Registry();
  // The entry holds a port as well. SERVER_NAME must come without it, or the URL the script builds
  // would have the port twice.
  reg.Set("", "DNS Entry", "127.0.0.1:" + std::to_string(server.port()));
  StartWith(reg);
  const std::string port = std::to_string(server.port());
  // The length is sent as "007" on purpose: the script must see the plain number 7, which is also
  // the count of bytes in "abcdefg".
  EXPECT_EQ(Body(Get("POST /cgi-bin/use.sh/docs/p.txt HTTP/1.0\r\nContent-Length: 007\r\n"
                     "X-Forwarded-For: 192.0.2.7\r\nIf-None-Match: \"abc\"\r\n\r\nabcdefg")),
            "length=7 stdin=7\nurl=http://127.0.0.1:" + port +
                "/\ntranslated=the extra path's file\nforwarded=192.0.2.7 etag=\"abc\"\n");
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A HEAD gets the header a GET would get and no body; an nph- script shapes its own answer
// and is relayed unchanged.
TEST_F(Cgi, HeadGetsTheHeaderWithoutTheBody) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  Script("page.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\nhead -c 7706 /dev/zero\n");
  Script("full.sh", "#!/bin/sh\nprintf 'HTTP/1.0 299 Mine\\r\\nX-Own: 1\\r\\n\\r\\nbody\\n'\n");
  // Same response with bare line feeds, so the end of the header must be found at an empty line of
  // either kind.
  Script("fulllf.sh", "#!/bin/sh\nprintf 'HTTP/1.0 299 Mine\\nX-Own: 1\\n\\nbody\\n'\n");
  Script("nph-raw.sh", "#!/bin/sh\nprintf 'HTTP/1.0 200 OK\\r\\n\\r\\nnph body'\n");
  Start();
  EXPECT_EQ(Get("HEAD /cgi-bin/page.sh HTTP/1.0\r\n\r\n"), kBuiltHeader);
  EXPECT_EQ(Get("GET /cgi-bin/page.sh HTTP/1.0\r\n\r\n").size(), strlen(kBuiltHeader) + 7706);
  EXPECT_EQ(Get("HEAD /cgi-bin/full.sh HTTP/1.0\r\n\r\n"), "HTTP/1.0 299 Mine\r\nX-Own: 1\r\n\r\n");
  EXPECT_EQ(Get("HEAD /cgi-bin/fulllf.sh HTTP/1.0\r\n\r\n"), "HTTP/1.0 299 Mine\nX-Own: 1\n\n");
  EXPECT_EQ(Get("HEAD /cgi-bin/nph-raw.sh HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\nnph body");
  EXPECT_EQ(server.Stop(), 0);
  // full.sh writes 36 bytes, and without its 5-byte body 31 remain; fulllf.sh has three carriage
  // returns fewer, 28. The nph- script counts whole, 19 + 8 = 27.
  EXPECT_EQ(LogTails(), (std::vector<std::string>{
                            "\"HEAD /cgi-bin/page.sh\" 200 " + std::to_string(strlen(kBuiltHeader)),
                            "\"GET /cgi-bin/page.sh\" 200 " +
                                std::to_string(strlen(kBuiltHeader) + 7706),
                            "\"HEAD /cgi-bin/full.sh\" 200 31", "\"HEAD /cgi-bin/fulllf.sh\" 200 28",
                            "\"HEAD /cgi-bin/nph-raw.sh\" 200 27"}));
}

// A client that hangs up while its script runs ends the script and all it started at once:
// the process is free for the next client long before the script's time limit.
TEST_F(Cgi, ClientThatHangsUpEndsItsScript) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  // child.pid is written first, so once script.pid has text both files are ready. The exec keeps
  // the shell's process id, so script.pid goes on naming the running script.
  Script("hang.sh",
         "#!/bin/sh\n"
         "sleep 60 &\n"
         "echo $! > child.pid\n"
         "echo $$ > script.pid\n"
         "exec sleep 60\n");
  Script("slow.sh", "#!/bin/sh\nsleep 0.5\nprintf 'X-Done: yes\\r\\n\\r\\n'\n");
  RegistryBuilder reg = Registry();
  // With a single process, the request after the hang-up can be answered only if the script's
  // process has been freed.
  reg.Set("HTTPD", "Initial Processes", "1");
  reg.Set("HTTPD", "Max Processes", "1");
  reg.Set("HTTPD", "Free Processes", "0");
  StartWith(reg);
  {
    // Bytes a client sends while its script runs (a pipelined request) are no hang-up.
    Client waiting;
    ASSERT_TRUE(waiting.Connect(server.port()));
    ASSERT_TRUE(waiting.Send("GET /cgi-bin/slow.sh HTTP/1.0\r\n\r\n"));
    plat::SleepMs(150);
    // Arrives about 150 ms into the script's half-second sleep, while the server is watching the
    // connection.
    ASSERT_TRUE(waiting.Send("GET /x.txt HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(HeaderValue(waiting.ReadResponse(), "X-Done"), "yes");
  }
  {
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    // Bytes sent after the request do not count as hanging up.
    ASSERT_TRUE(client.Send("GET /cgi-bin/hang.sh HTTP/1.0\r\n\r\nmore bytes"));
    int64_t deadline = plat::MonotonicMs() + 10000;
    while (dir.Read("scripts/script.pid").empty() && plat::MonotonicMs() < deadline)
      plat::SleepMs(20);
    // The hang-up must meet a running script, so the test stops here if none has started within
    // ten seconds.
    ASSERT_FALSE(dir.Read("scripts/script.pid").empty());
    plat::SleepMs(300);
  }  // the client closes its connection
  std::vector<std::string> pids;
  for (const char* name : {"scripts/script.pid", "scripts/child.pid"}) {
    std::string text = dir.Read(name);
    // On Linux a process has its directory under /proc until it has ended and been reaped, so a
    // leftover zombie would count as still there.
    pids.push_back("/proc/" + text.substr(0, text.find('\n')));
  }
  // One five-second allowance covers both processes and the next client's answer, far less than
  // the 60 seconds the sleeps would last.
  int64_t start = plat::MonotonicMs();
  for (const std::string& proc : pids) {
    while (fs::exists(proc) && plat::MonotonicMs() - start < 5000) plat::SleepMs(20);
    EXPECT_FALSE(fs::exists(proc)) << proc;
  }
  // The one process serves the next client at once.
  EXPECT_EQ(Body(Get("GET /x.txt HTTP/1.0\r\n\r\n", 3000)), "0123456789");
  EXPECT_LT(plat::MonotonicMs() - start, 5000);
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  // Nothing was sent for the script's request.
  std::vector<std::string> tails = LogTails();
  // slow.sh, hang.sh and the final x.txt. The x.txt request sent during slow.sh leaves no record,
  // as a CGI response closes its connection.
  ASSERT_EQ(tails.size(), 3u);
  EXPECT_EQ(tails[1], "\"GET /cgi-bin/hang.sh\" 200 0");
}

// The real five-minute limit, end to end. Slow: runs only with OLBREK_SLOW_TESTS=1.
TEST_F(Cgi, SlowWatchdogEndsAHangingScriptAfterFiveMinutes) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  const char* slow = std::getenv("OLBREK_SLOW_TESTS");
  if (slow == nullptr || std::string(slow) != "1")
    GTEST_SKIP() << "slow: set OLBREK_SLOW_TESTS=1 to run";
  Script("hang.sh",
         "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\nso far'\nsleep 100000\n");
  Start();
  int64_t start = plat::MonotonicMs();
  // The client waits half a minute longer than the limit, so the server is the one to end the
  // exchange.
  std::string response = Get("GET /cgi-bin/hang.sh HTTP/1.0\r\n\r\n", 330000);
  int64_t took = plat::MonotonicMs() - start;
  // What the script wrote before it was ended is still delivered, under the normal header.
  EXPECT_EQ(response, std::string(kBuiltHeader) + "so far");
  // Not before five minutes, and at most 20 seconds after.
  EXPECT_GE(took, 300000);
  EXPECT_LT(took, 320000);
  EXPECT_TRUE(PipesEmpty());
}

// What a script reads of the request is what the client sent: the body of a chunked
// request decoded, every header once and whole, the Content-Encoding under both its names,
// no header whose name holds "_", and the variables common CGI programs look for.
TEST_F(Cgi, ScriptsGetWhatTheClientSent) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  // The whole environment as the system's own program prints it, then the body.
  Script("printenv.sh",
         "#!/bin/sh\nprintf 'Content-type: text/plain\\r\\n\\r\\n'\n/usr/bin/env\n"
         "printf 'stdin=['; cat; printf ']\\n'\n");
  Start();
  const std::string port = std::to_string(server.port());
  const std::string hgArg(1024 - 11, 'h');  // a whole 1024-byte value "cmds=..."
  struct Case {
    std::string what;
    std::string request;
    std::vector<std::string> lines;   // each present exactly once
    std::vector<std::string> absent;  // found nowhere in the answer
  };
  const std::vector<Case> cases = {
      {"a chunked body",
       "POST /cgi-bin/printenv.sh HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
       {"CONTENT_LENGTH=5", "stdin=[abcde]"},
       {"TRANSFER_ENCODING", "TRANSFER-ENCODING", "X-Trailer", "X_TRAILER"}},
      {"a compressed body",
       "POST /cgi-bin/printenv.sh HTTP/1.0\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nxyz",
       {"CONTENT_ENCODING=gzip", "HTTP_CONTENT_ENCODING=gzip", "CONTENT_LENGTH=3", "stdin=[xyz]"},
       {}},
      {"a repeated header",
       "GET /cgi-bin/printenv.sh HTTP/1.0\r\nX-Dup: one\r\nAccept: a\r\nx-dup: two\r\n\r\n",
       {"HTTP_X_DUP=one, two"},
       {"HTTP_X_DUP=one\n", "HTTP_X_DUP=two"}},
      {"an underscored name beside a proxy's",
       "GET /cgi-bin/printenv.sh HTTP/1.0\r\nX-Forwarded-For: good\r\n"
       "X_Forwarded-For: evil\r\nX_Forwarded_For: evil\r\nX_Other: evil\r\n\r\n",
       {"HTTP_X_FORWARDED_FOR=good"},
       {"evil"}},
      {"long values",
       "GET /cgi-bin/printenv.sh HTTP/1.0\r\nX-HgArg-1: cmds=heads+" + hgArg + "\r\n"
       "X-Cont: " + std::string(400, 'a') + "\r\n " + std::string(400, 'b') + "\r\n\r\n",
       {"HTTP_X_HGARG_1=cmds=heads+" + hgArg,
        "HTTP_X_CONT=" + std::string(400, 'a') + " " + std::string(400, 'b')},
       {}},
      {"the extension variables",
       "GET /cgi-bin//printenv.sh/extra?a%20b=1 HTTP/1.0\r\n\r\n",
       {"SCRIPT_FILENAME=" + RunDir() + "/scripts/printenv.sh", "DOCUMENT_ROOT=" + RunDir() +
        "/scripts", "REQUEST_URI=/cgi-bin//printenv.sh/extra?a%20b=1", "SERVER_ADDR=127.0.0.1",
        "SCRIPT_NAME=/cgi-bin/printenv.sh", "SERVER_PORT=" + port},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string response = Get(c.request);
    ASSERT_EQ(StatusLine(response), "HTTP/1.0 200 OK") << response;
    std::string body = "\n" + Body(response);
    for (const std::string& line : c.lines) {
      size_t at = body.find("\n" + line + "\n");
      EXPECT_NE(at, std::string::npos) << line << "\n" << body;
      // Exactly once: no second variable of the same name for another program to find.
      std::string name = line.substr(0, line.find('=') + 1);
      EXPECT_EQ(body.find("\n" + name, body.find("\n" + name) + 1), std::string::npos) << name;
    }
    for (const std::string& text : c.absent)
      EXPECT_EQ(body.find(text), std::string::npos) << text << "\n" << body;
  }
  EXPECT_TRUE(PipesEmpty());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A chunked body has the limits of any body; framing that cannot be read, or read two
// ways, is refused before any script runs.
TEST_F(Cgi, ChunkedBodiesThatCannotBeTakenAreRefused) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  Script("mark.sh", "#!/bin/sh\ntouch ran\nprintf 'Content-type: text/plain\\r\\n\\r\\nran'\n");
  Start();
  const std::string post = "POST /cgi-bin/mark.sh HTTP/1.1\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string what;
    std::string request;
    std::string response;
  };
  const std::string badCoding = ErrorPage(400, "Bad Request", "Invalid Transfer-Encoding");
  const std::string badChunks = ErrorPage(400, "Bad Request", "Invalid chunked body");
  const Case cases[] = {
      {"with a Content-Length", post + chunked + "Content-Length: 5\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       badCoding},
      {"spelled without its blank", post + "Transfer-Encoding:chunked\r\n\r\n0\r\n\r\n", badCoding},
      {"another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       ErrorPage(501, "Not Implemented", "Transfer coding not supported")},
      {"a size that is not one", post + chunked + "\r\nzz\r\nabc\r\n0\r\n\r\n", badChunks},
      {"data past its size", post + chunked + "\r\n2\r\nabc\r\n0\r\n\r\n", badChunks},
      {"past 64 MiB", post + chunked + "\r\n4000001\r\n",
       ErrorPage(413, "Request Entity Too Large", "Request body too large")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Get(c.request, 10000), c.response);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "scripts/ran"));
  // The same script runs for a body it can take.
  EXPECT_EQ(Body(Get(post + chunked + "\r\n1\r\nx\r\n0\r\n\r\n")), "ran");
  EXPECT_TRUE(PipesEmpty());
}

}  // namespace
}  // namespace olbtest
