// Hostile requests end to end: other spellings of a protected path, special and changing
// files, unreadable files and pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/password.h"
#include "platform/sockets.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

constexpr const char* kAlice = "Basic YWxpY2U6cHc=";  // alice:pw

// The address sanitizer keeps freed memory aside for a while to catch a use after free, so
// under it the peak memory of a burst says nothing about what the server keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The peak resident memory of a process in KiB (Linux /proc), or -1.
long PeakMemoryKiB(int64_t pid) {
  std::istringstream status(ReadFileText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The status lines of `count` clients sending `request` at once.
std::vector<std::string> StatusesAtOnce(int count, const std::function<std::string()>& request) {
  std::vector<std::thread> clients;
  std::vector<std::string> answers(static_cast<size_t>(count));
  for (size_t i = 0; i < answers.size(); ++i)
    clients.emplace_back([&, i] { answers[i] = StatusLine(request()); });
  for (std::thread& client : clients) client.join();
  return answers;
}

class Security : public ::testing::Test {
 protected:
  void SetUp() override { MakeSite(dir); }
  std::string Get(const std::string& request) { return Exchange(server.port(), request); }
  std::string Full(const std::string& target, const std::string& authorization = "") {
    std::string request = "GET " + target + " HTTP/1.0\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    return Get(request + "\r\n");
  }

  TestDir dir;
  TestServer server{dir};
};

// Every spelling of "/<name>/secret.txt" that a client can send; {} stands for the name.
std::vector<std::string> Spellings(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = char(c - 'a' + 'A');
  const std::string rest = name.substr(1);
  auto escape = [](char c, const char* digits) {
    return std::string{'%', digits[(unsigned(c) >> 4) & 15], digits[unsigned(c) & 15]};
  };
  const std::string first = escape(name[0], "0123456789abcdef");
  const std::string firstUpper = escape(upper[0], "0123456789ABCDEF");
  return {
      "/" + name + "/secret.txt",           // the canonical spelling
      "//" + name + "/secret.txt",          "///" + name + "/secret.txt",
      "/" + name + "//secret.txt",          "//" + name + "///secret.txt",
      "/" + first + rest + "/secret.txt",
      "/" + firstUpper + rest + "/secret.txt",
      "/" + name + "/%73ecret.txt",         "/" + name + "%2fsecret.txt",
      "/" + name + "%2Fsecret.txt",         "%2f" + name + "/secret.txt",
      "%2F" + name + "%2Fsecret.txt",       "/%2f" + name + "/secret.txt",
      "/" + name + "%5csecret.txt",         "/" + name + "%5Csecret.txt",
      "%5c" + name + "%5csecret.txt",       "\\" + name + "\\secret.txt",
      "/" + name + "\\secret.txt",          "\\\\" + name + "/secret.txt",
      "/" + name + "/%2f/secret.txt",       "/" + name + "%5c%2f\\/secret.txt",
      "/" + upper + "/secret.txt",          "/" + upper + "%2Fsecret.txt",
  };
}

// A protected mapping nested in the root's folder and one beside it: no spelling of a
// protected file reaches it without the password, and with it every spelling does.
TEST_F(Security, NoSpellingOfAProtectedPathBypassesItsRule) {
  dir.Write("www/private/secret.txt", "nested secret");
  dir.Write("vault/secret.txt", "vault secret");
  dir.Write("www\\secret.txt", "beside the root");  // a backslash is a separator, not a name
  RegistryBuilder reg(server.port());
  reg.ClearMappings();
  reg.AddMapping("/", "www");
  reg.AddMapping("/private", "www/private", false, "None", "alice");
  reg.AddMapping("/vault", "vault", false, "None", "alice");
  reg.AddUser("alice", "pw");
  ASSERT_TRUE(server.Start(reg));

  for (const std::string name : {"private", "vault"}) {
    const std::string body = name == "private" ? "nested secret" : "vault secret";
    for (const std::string& target : Spellings(name)) {
      std::string denied = Full(target);
      EXPECT_EQ(StatusLine(denied), "HTTP/1.0 401 Access Denied") << target;
      EXPECT_EQ(HeaderValue(denied, "WWW-Authenticate"), "Basic realm=\"/" + name + "\"") << target;
      EXPECT_EQ(Body(Full(target, kAlice)), body) << target;
      EXPECT_EQ(Get("GET " + target + "\r\n"), "File not found") << target;  // HTTP/0.9
    }
  }
  // Decoded once only: a double escape names a file literally called "%70rivate".
  EXPECT_EQ(StatusLine(Full("/%2570rivate/secret.txt")),
            "HTTP/1.0 404 Could not find the requested element");
  // A decoded zero byte ends the path: what is left is still the protected prefix.
  EXPECT_EQ(StatusLine(Full("/private%00/../secret.txt")), "HTTP/1.0 401 Access Denied");
  EXPECT_EQ(StatusLine(Full("/\\secret.txt")), "HTTP/1.0 404 Could not find the requested element");
  EXPECT_EQ(Get("GET \\secret.txt\r\n"), "File not found");
  // Canonical URLs keep their answers.
  EXPECT_EQ(Body(Full("/x.txt")), "0123456789");
  EXPECT_EQ(StatusLine(Full("/private")), "HTTP/1.0 401 Access Denied");
  EXPECT_EQ(StatusLine(Full("/private/", kAlice)),
            "HTTP/1.0 404 Could not find the requested element");
  EXPECT_EQ(StatusLine(Full("/privatex/secret.txt")),
            "HTTP/1.0 404 Could not find the requested element");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A FIFO is answered at once as missing, also as the custom error page; a file of more than
// 4 GiB is announced and logged with its whole size.
TEST_F(Security, OnlyRegularFilesAreServedWithTheirWholeSize) {
  OLB_LINUX_ONLY("pipes and devices in the served folders");
  ASSERT_EQ(::mkfifo(dir.Path("www/pipe.txt").c_str(), 0644), 0);
  dir.Write("www/big.bin", "");
  std::filesystem::resize_file(dir.path() / "www/big.bin", 4500000000ULL);  // sparse
  RegistryBuilder reg(server.port());
  ASSERT_TRUE(server.Start(reg));
  const std::string notFound = "HTTP/1.0 404 Could not find the requested element";
  std::string fifo = Full("/pipe.txt");
  EXPECT_EQ(StatusLine(fifo), notFound);
  EXPECT_NE(fifo.find("<H1>Error 404: File Not Found</H1>"), std::string::npos);
  EXPECT_EQ(Get("GET /pipe.txt\r\n"), "File not found");

  ASSERT_EQ(::mkfifo(dir.Path("errors/404.HTML").c_str(), 0644), 0);
  EXPECT_NE(Full("/missing.txt").find("<H1>Error 404: File Not Found</H1>"), std::string::npos);

  std::string big = Get("HEAD /big.bin HTTP/1.0\r\n\r\n");
  EXPECT_EQ(HeaderValue(big, "Content-Length"), "4500000000");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(dir.Read("logs/access.log").find("\"HEAD /big.bin\" 200 4500000000"),
            std::string::npos)
      << dir.Read("logs/access.log");
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A burst of wrong passwords runs at most four hash checks at a time (one per core on a
// smaller machine): the memory it costs stays near that of a few checks, however many
// clients send at once and however many cores the machine has. The same burst of clients
// for a file that needs no password comes first, so that what the connections themselves
// cost (threads, buffers; far more under Wine) is not counted as the checks'.
TEST_F(Security, BurstOfWrongPasswordsCostsLittleMemory) {
  RegistryBuilder reg(server.port());
  reg.AddUser("alice", plat::HashPassword("PW"));
  reg.AddMapping("/private", "www/docs", false, "None", "alice");
  ASSERT_TRUE(server.Start(reg));
  ASSERT_EQ(StatusLine(Full("/private/index.html", kAlice)), "HTTP/1.0 200 OK");
  constexpr int kClients = 30;  // the pool's 32 processes take them all at once
  for (const std::string& answer :
       StatusesAtOnce(kClients, [&] { return Full("/docs/index.html"); }))
    EXPECT_EQ(answer, "HTTP/1.0 200 OK");
  long before = PeakMemoryKiB(server.Pid());
  ASSERT_GT(before, 0);
  for (const std::string& answer : StatusesAtOnce(kClients, [&] {
         return Full("/private/index.html", "Basic YWxpY2U6d3Jvbmc=");  // alice:wrong
       }))
    EXPECT_EQ(answer, "HTTP/1.0 401 Access Denied");
  long growth = PeakMemoryKiB(server.Pid()) - before;
  // Unbounded, the checks side by side took over 70 MiB here (58 MiB one per core on 15
  // cores); four at a time take about 14 MiB. Under Wine the emulator's heap keeps 23 MiB
  // of the work areas even when the checks run one at a time (29 MiB four at a time, 55
  // MiB unbounded), so its bound is wider; 30 checks side by side would still pass it.
  if (!kAddressSanitizer) {
    const long boundKiB = olbtest::UnderWine() ? 48 * 1024 : 32 * 1024;
    EXPECT_LT(growth, boundKiB) << "KiB";
  }
  EXPECT_EQ(StatusLine(Full("/private/index.html", kAlice)), "HTTP/1.0 200 OK");
}

// Long bodies go to nameless temporary files: parallel clients sending megabytes cost the
// server little memory, and the connection stays framed after such a body.
TEST_F(Security, LongBodiesDoNotStayInMemory) {
  server.ExpectErrorLines({"Error: Failure to create request body file"});
  std::filesystem::create_directories(dir.path() / "pipes");
  RegistryBuilder reg(server.port());
  ASSERT_TRUE(server.Start(reg));
  const std::string body(4 * 1024 * 1024, 'b');
  auto post = [&](const std::string& target, const std::string& extra) {
    return "POST " + target + " HTTP/1.0\r\n" + extra + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  ASSERT_EQ(StatusLine(Get(post("/x.txt", ""))).substr(0, 12), "HTTP/1.0 405");
  long before = PeakMemoryKiB(server.Pid());
  for (const std::string& answer : StatusesAtOnce(16, [&] { return Get(post("/x.txt", "")); }))
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 405");
  // In memory the sixteen bodies alone took 64 MiB.
  EXPECT_LT(PeakMemoryKiB(server.Pid()) - before, 24 * 1024) << "KiB";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "pipes"));

  // A GET may carry a body too: after it the next request of the connection is read whole.
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  std::string get = post("/x.txt", "Connection: Keep-Alive\r\n");
  get.replace(0, 4, "GET");
  ASSERT_TRUE(client.Send(get + "GET /page.html HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(Body(client.ReadResponse()), "0123456789");
  EXPECT_EQ(Body(client.ReadResponse()), "<html>page</html>\n");

  // Without its directory the body cannot be kept: refused before any of it is read.
  std::filesystem::remove(dir.path() / "pipes");
  std::string header = post("/x.txt", "");
  header.resize(header.size() - body.size());
  EXPECT_EQ(StatusLine(Get(header)), "HTTP/1.0 500 Failure to store request body");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "Error: Failure to create request body file\r\n-\r\n");
}

// The location classes compare the client with the address of this machine that it
// connected to: a browser on this machine reaching 127.0.0.1 is "this machine" (class D),
// and the classes A to C tell loopback clients apart by the address they reached. Every
// 127.x.y.z is this machine, so the client's and the server's address are both chosen.
TEST_F(Security, LocationClassesCompareTheClientWithTheAddressItReached) {
  RegistryBuilder reg(server.port());
  reg.ClearMappings()
      .AddMapping("/", "www")
      .AddMapping("/a", "www/docs", false, "None", "Anyone", "Class A Subnet")
      .AddMapping("/b", "www/docs", false, "None", "Anyone", "Class B Subnet")
      .AddMapping("/c", "www/docs", false, "None", "Anyone", "Class C Subnet")
      .AddMapping("/d", "www/docs", false, "None", "Anyone", "Class D Subnet");
  ASSERT_TRUE(server.Start(reg));
  struct Case {
    uint32_t client;
    uint32_t reached;
    bool a, b, c, d;
  };
  const Case cases[] = {
      {IPv4(127, 0, 0, 1), IPv4(127, 0, 0, 1), true, true, true, true},
      {IPv4(127, 0, 0, 1), IPv4(127, 0, 0, 2), true, true, true, false},
      {IPv4(127, 0, 0, 9), IPv4(127, 0, 0, 9), true, true, true, true},
      {IPv4(127, 0, 1, 9), IPv4(127, 0, 0, 2), true, true, false, false},
      {IPv4(127, 1, 0, 9), IPv4(127, 0, 0, 2), true, false, false, false},
  };
  const std::string granted = "HTTP/1.0 200 OK";
  const std::string denied = "HTTP/1.0 401 Access Denied";
  for (const Case& c : cases) {
    char client[16];
    char reached[16];
    plat::FormatIPv4(c.client, client);
    plat::FormatIPv4(c.reached, reached);
    SCOPED_TRACE(std::string(client) + " to " + reached);
    auto get = [&](const char* path) {
      return StatusLine(ExchangeFrom(c.client, c.reached, server.port(),
                                     std::string("GET ") + path + " HTTP/1.0\r\n\r\n"));
    };
    EXPECT_EQ(get("/a/index.html"), c.a ? granted : denied);
    EXPECT_EQ(get("/b/index.html"), c.b ? granted : denied);
    EXPECT_EQ(get("/c/index.html"), c.c ? granted : denied);
    EXPECT_EQ(get("/d/index.html"), c.d ? granted : denied);
    EXPECT_EQ(get("/x.txt"), granted);
  }
  EXPECT_EQ(server.Stop(), 0);
}

// A request full of over-long header lines writes a bounded number of ERROR.TXT lines.
TEST_F(Security, OneRequestWritesABoundedErrorLog) {
  server.ExpectErrorLines({"Error: (User Agent|From) field truncated.*", "Error: u+",
                           "Error: Further errors of this request are not logged"});
  RegistryBuilder reg(server.port());
  ASSERT_TRUE(server.Start(reg));
  std::string request = "GET /x.txt HTTP/1.0\r\n";
  // 200 lines stay within the header block's 64 KiB.
  for (int i = 0; i < 200; ++i) request += "User-Agent: " + std::string(280, 'u') + "\r\n";
  EXPECT_EQ(Body(Get(request + "\r\n")), "0123456789");
  EXPECT_EQ(Body(Get("GET /x.txt HTTP/1.0\r\nFrom: " + std::string(200, 'f') + "\r\n\r\n")),
            "0123456789");
  EXPECT_EQ(server.Stop(), 0);
  std::string pair =
      "Error: User Agent field truncated, value follows\r\nError: " + std::string(255, 'u') + "\r\n";
  std::string expected;
  for (int i = 0; i < 8; ++i) expected += pair;  // sixteen lines
  expected += "Error: Further errors of this request are not logged\r\n";
  expected += "Error: From field truncated\r\n-\r\n";  // the next request has its own
  EXPECT_EQ(server.ErrorLog(), expected);
}

// A file cut short while it is sent: the client gets fewer bytes than announced, so the
// connection ends there rather than running the next response into this one.
TEST_F(Security, FileThatShrinksWhileSentEndsTheConnection) {
  constexpr uint64_t kSize = 64ULL * 1024 * 1024;  // more than the sockets can buffer
  dir.Write("www/grow.bin", "");
  std::filesystem::resize_file(dir.path() / "www/grow.bin", kSize);
  RegistryBuilder reg(server.port());
  ASSERT_TRUE(server.Start(reg));
  plat::Socket socket;
  ASSERT_EQ(plat::ConnectLoopback(server.port(), &socket), 0);
  const std::string requests =
      "GET /grow.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
      "GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
  ASSERT_EQ(plat::SendAll(socket, requests.data(), requests.size(), 10000), 0);
  std::string received;
  char chunk[65536];
  // The header is out: the file was opened and measured.
  for (int i = 0; i < 1000 && received.find("\r\n\r\n") == std::string::npos; ++i) {
    long n = plat::ReceiveSome(socket, chunk, sizeof chunk, 10000);
    ASSERT_GT(n, 0);
    received.append(chunk, size_t(n));
  }
  EXPECT_EQ(HeaderValue(received, "Content-Length"), std::to_string(kSize));
  std::filesystem::resize_file(dir.path() / "www/grow.bin", 10);
  for (int i = 0; i < 100000; ++i) {
    long n = plat::ReceiveSome(socket, chunk, sizeof chunk, 10000);
    if (n < 0) break;  // closed by the server
    received.append(chunk, size_t(n));
  }
  EXPECT_LT(Body(received).size(), kSize);
  EXPECT_EQ(received.find("0123456789"), std::string::npos) << "the next response followed";
}

}  // namespace
}  // namespace olbtest
