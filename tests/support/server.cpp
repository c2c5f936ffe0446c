// The server fixture: the real binary in a fresh run directory on a free loopback port.
#include "tests/support/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"
#include "tests/support/server_program.h"

namespace olbtest {

constexpr int kStartLimitMs = 15000;
constexpr int kPollStepMs = 20;
// Attempts of Start when the port was taken between the pick and the server's bind.
constexpr int kStartAttempts = 5;
constexpr const char* kBindFailure = "Couldn't bind socket";
constexpr const char* kSystemKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";

namespace {

// Ports handed out by FreePort in any test program of this machine, one folder each, so that
// programs running side by side never draw the same port between the pick and the server's
// bind. A program removes its own at exit; one left by a program that was killed is taken
// over once it is older than kStaleReservation.
constexpr const char* kReservations = "/tmp/olbrek-test-ports";
constexpr auto kStaleReservation = std::chrono::minutes(15);

struct PortReservations {
  std::vector<std::filesystem::path> held;
  ~PortReservations() {
    std::error_code ignored;
    for (const auto& path : held) std::filesystem::remove(path, ignored);
  }
};

// True when this program may use `port`: no other program holds it.
bool ReservePort(uint16_t port) {
  static PortReservations reservations;
  std::error_code error;
  std::filesystem::create_directories(kReservations, error);
  const std::filesystem::path path = std::filesystem::path(kReservations) / std::to_string(port);
  if (std::filesystem::create_directory(path, error)) {
    reservations.held.push_back(path);
    return true;
  }
  if (error) return true;  // no folder to share: the bind check alone decides
  auto written = std::filesystem::last_write_time(path, error);
  if (error || std::filesystem::file_time_type::clock::now() - written < kStaleReservation)
    return false;
  std::filesystem::remove(path, error);
  if (!std::filesystem::create_directory(path, error)) return false;
  reservations.held.push_back(path);
  return true;
}

}  // namespace

uint16_t FreePort() {
  // The "Port" setting holds four characters, so the port is drawn from 2000 to 9999
  // (below the system's ephemeral range), checked by binding it and reserved against the
  // other test programs running at the same time.
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(2000, 9999);
  for (int attempt = 0; attempt < 200; ++attempt) {
    uint16_t port = uint16_t(pick(random));
    {
      plat::Socket s;
      plat::ListenStage stage;
      if (plat::ListenTcp(port, 1, &s, &stage) != 0) continue;
    }
    if (ReservePort(port)) return port;
  }
  return 0;
}

TestServer::~TestServer() {
  if (child_.running()) {
    (void)plat::ControlProcess(child_, plat::ChildControl::kKill);
    int code;
    (void)plat::WaitProcess(&child_, 5000, &code);
  }
  CheckErrorLog();
  if (::testing::Test::HasFailure()) DumpLogs();
}

void TestServer::AddArguments(const std::vector<std::string>& arguments) {
  arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
}

void TestServer::ShortenStopLimits(int idleWaitMs, int ackWaitMs) {
  AddArguments({"--stop-wait-ms", std::to_string(idleWaitMs), "--stop-ack-ms",
                std::to_string(ackWaitMs)});
}

void TestServer::ExpectErrorLines(const std::vector<std::string>& patterns) {
  expectedErrorLines_.insert(expectedErrorLines_.end(), patterns.begin(), patterns.end());
}

void TestServer::CheckErrorLog() const {
  std::string log = ErrorLog();
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    start = end + 2;
    if (line == "-") continue;
    bool expected = false;
    for (const std::string& pattern : expectedErrorLines_)
      expected = expected || std::regex_match(line, std::regex(pattern));
    if (!expected) ADD_FAILURE() << "unexpected ERROR.TXT line: " << line;
  }
}

void TestServer::LimitDescriptors(int soft, int hard) {
  softDescriptors_ = soft;
  hardDescriptors_ = hard;
}

bool TestServer::Launch() {
  std::vector<std::string> words = ServerCommand();
  if (!systemRegistry_) words.insert(words.end(), {"--registry", dir_.Path("olbrek.reg")});
  words.push_back("--headless");
  words.insert(words.end(), arguments_.begin(), arguments_.end());
  if (softDescriptors_ > 0) {
    // The soft limit first: a hard limit below the soft one in force is refused.
    std::string limits = "ulimit -Sn " + std::to_string(softDescriptors_) + " && ulimit -Hn " +
                         std::to_string(hardDescriptors_) + " && exec \"$@\"";
    words.insert(words.begin(), {"/bin/sh", "-c", limits, "olbrek"});
  }
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return plat::SpawnProcess(argv[0], argv.data(), dir_.path().c_str(),
                            dir_.Path("stdout.txt").c_str(), dir_.Path("stderr.txt").c_str(),
                            &child_) == 0;
}

namespace {

bool ImportIntoSystemRegistry(const std::string& file) {
  (void)RunUnderWine({"reg", "delete", kSystemKey, "/f"});
  return RunUnderWine({"regedit", "/s", file}) == 0;
}

}  // namespace

bool TestServer::Start(const RegistryBuilder& registry) {
  RegistryBuilder config = registry;
  const bool ownPort = config.Get("HTTPD", "Port") == std::to_string(port_);
  std::filesystem::create_directories(dir_.path() / "logs");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    dir_.Write("olbrek.reg", config.Text());
    if (systemRegistry_ && !ImportIntoSystemRegistry(dir_.Path("olbrek.reg"))) return false;
    if (!Launch()) return false;
    int64_t deadline = plat::MonotonicMs() + kStartLimitMs;
    bool ended = false;
    while (!ended && plat::MonotonicMs() < deadline) {
      // The server announces itself once it listens; no probe connection is made, so the
      // logs hold only what the test sends. Its own port tells it from an earlier server of
      // the same directory, whose lines the output file still holds.
      if (Stdout().find("serving on port " + std::to_string(port_) + " ") != std::string::npos)
        return true;
      int code = -1;
      ended = plat::WaitProcess(&child_, 0, &code) == 0;
      if (ended) std::fprintf(stderr, "---- the server ended before it listened, status %d\n", code);
      if (!ended) plat::SleepMs(kPollStepMs);
    }
    // Only a port that another program took since it was picked is tried again; the run's
    // files start afresh so the retry leaves no trace.
    if (!ended || !ownPort || ErrorLog().find(kBindFailure) == std::string::npos) return false;
    for (const char* file : {"ERROR.TXT", "stdout.txt", "stderr.txt"})
      std::filesystem::remove(dir_.path() / file);
    port_ = FreePort();
    config.Set("HTTPD", "Port", std::to_string(port_));
  }
  return false;
}

int TestServer::WaitExit(int timeoutMs) {
  int code = -1;
  if (plat::WaitProcess(&child_, timeoutMs, &code) != 0) return -1;
  return code;
}

int TestServer::Stop(int timeoutMs) {
  if (!child_.running()) return -1;
  (void)Control(plat::ChildControl::kStop);
  return AwaitStop(timeoutMs);
}

int TestServer::AwaitStop(int timeoutMs) { return AwaitServerStop(&child_, port_, timeoutMs); }

int AwaitServerStop(plat::ChildProcess* child, uint16_t port, int timeoutMs) {
  int code = -1;
  if (UnderWine()) {
    // Wine turns the Ctrl-C signal into the console's event through a thread it starts for
    // it, and now and then that event never comes. A server that still listens a while
    // later has not begun to stop (a stop closes the listening socket first): it is asked
    // once more, and the test says so.
    constexpr int kRepeatAfterMs = 5000;
    if (timeoutMs > kRepeatAfterMs) {
      if (plat::WaitProcess(child, kRepeatAfterMs, &code) == 0) return code;
      timeoutMs -= kRepeatAfterMs;
      Client probe;
      if (probe.Connect(port)) {
        std::fprintf(stderr, "---- no stop %d ms after the Ctrl-C; it is sent again\n",
                     kRepeatAfterMs);
        (void)plat::ControlProcess(*child, plat::ChildControl::kBreak);
      }
    }
  }
  if (plat::WaitProcess(child, timeoutMs, &code) == 0) return code;
  if (child->running()) {
    // Which half failed: a server that still listens never took the stop; one that no
    // longer does waits for a process that is still busy.
    Client probe;
    std::fprintf(stderr, "---- the server did not end within the stop's time; %s\n",
                 probe.Connect(port) ? "it still listens" : "it no longer listens");
  }
  return -1;
}

bool TestServer::Control(plat::ChildControl control) {
  // Under Wine a Ctrl-C is how a console program is asked to stop; a terminate signal
  // would end the process at once.
  if (UnderWine() && control == plat::ChildControl::kStop) control = plat::ChildControl::kBreak;
  return plat::ControlProcess(child_, control) == 0;
}

std::string TestServer::Stdout() const { return ConsoleText(dir_.Read("stdout.txt")); }
std::string TestServer::Stderr() const { return ConsoleText(dir_.Read("stderr.txt")); }

void TestServer::DumpLogs() const {
  std::fprintf(stderr, "---- %s\n---- stdout:\n%s\n---- stderr:\n%s\n---- ERROR.TXT:\n%s\n",
               dir_.path().c_str(), Stdout().c_str(), Stderr().c_str(), ErrorLog().c_str());
}

uint32_t IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address = 0;
  std::memcpy(&address, bytes, sizeof address);
  return address;
}

std::string Exchange(uint16_t port, const std::string& request, int timeoutMs) {
  return ExchangeFrom(0, IPv4(127, 0, 0, 1), port, request, timeoutMs);
}

namespace {

// Sends `request` on the connected `s` and reads until the server closes it or the time
// passes.
std::string ExchangeOn(const plat::Socket& s, const std::string& request, int timeoutMs) {
  if (!request.empty() && plat::SendAll(s, request.data(), request.size(), timeoutMs) != 0)
    return "<send failed>";
  std::string out;
  char buf[16384];
  int64_t deadline = plat::MonotonicMs() + timeoutMs;
  while (plat::MonotonicMs() < deadline) {
    int left = int(deadline - plat::MonotonicMs());
    long n = plat::ReceiveSome(s, buf, sizeof buf, left > 0 ? left : 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

std::string ExchangeFrom(uint32_t from, uint32_t to, uint16_t port, const std::string& request,
                         int timeoutMs) {
  plat::Socket s;
  if (plat::ConnectFrom(from, to, port, &s) != 0) return "<connect failed>";
  return ExchangeOn(s, request, timeoutMs);
}

std::string ExchangeWith(const plat::SocketAddress& to, uint16_t port, const std::string& request,
                         int timeoutMs) {
  plat::Socket s;
  if (plat::ConnectTcp(to, port, &s) != 0) return "<connect failed>";
  return ExchangeOn(s, request, timeoutMs);
}

plat::SocketAddress IPv6Loopback() {
  plat::SocketAddress loopback;
  (void)plat::ParseAddress("::1", &loopback);
  return loopback;
}

bool Client::Connect(uint16_t port) { return plat::ConnectLoopback(port, &socket_) == 0; }

bool Client::Send(const std::string& bytes) {
  return plat::SendAll(socket_, bytes.data(), bytes.size(), 10000) == 0;
}

std::string Client::ReadResponse(int timeoutMs, bool headOnly) {
  int64_t deadline = plat::MonotonicMs() + timeoutMs;
  char buf[16384];
  auto fill = [&]() {
    int left = int(deadline - plat::MonotonicMs());
    if (left <= 0) return false;
    long n = plat::ReceiveSome(socket_, buf, sizeof buf, left);
    if (n <= 0) return false;
    pending_.append(buf, size_t(n));
    return true;
  };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return "";
  size_t length = 0;
  std::string header = pending_.substr(0, end + 4);
  size_t cl = header.find("Content-Length: ");
  if (cl != std::string::npos && !headOnly) length = std::stoul(header.substr(cl + 16));
  while (pending_.size() < end + 4 + length)
    if (!fill()) return "";
  std::string response = pending_.substr(0, end + 4 + length);
  pending_.erase(0, end + 4 + length);
  return response;
}

bool Client::ClosedByServer(int timeoutMs) {
  char buf[256];
  int64_t start = plat::MonotonicMs();
  long n = plat::ReceiveSome(socket_, buf, sizeof buf, timeoutMs);
  return n < 0 && pending_.empty() && plat::MonotonicMs() - start < timeoutMs;
}

int ThreadCount(int64_t pid) {
  std::error_code ec;
  auto dir = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return ec && n == 0 ? -1 : n;
}

}  // namespace olbtest

namespace olbtest {

int64_t CpuTicks(int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold blanks: the fields are counted after it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  int64_t user = -1;
  int64_t system = -1;
  // Fields 3 to 13 come before the user time (14) and the system time (15).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) user = std::stoll(field);
    if (index == 15) system = std::stoll(field);
  }
  return user < 0 || system < 0 ? -1 : user + system;
}

}  // namespace olbtest
