// Runs the real server binary in a test directory on a free loopback port, and talks to it
// with literal bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sockets.h"
#include "tests/support/registry_builder.h"
#include "tests/support/test_dir.h"

namespace olbtest {

// A port that was free a moment ago.
uint16_t FreePort();

class TestServer {
 public:
  explicit TestServer(const TestDir& dir) : dir_(dir), port_(FreePort()) {}
  ~TestServer();

  // Writes olbrek.reg and starts the server. True once it accepts connections; false when
  // it ended first (see exitCode) or did not listen within the time limit. When another
  // program took the port meanwhile (tests run side by side), it retries on a new port:
  // read port() after Start.
  bool Start(const RegistryBuilder& registry);
  // Starts without waiting for the port (for configurations that must fail).
  bool Launch();
  // Waits for the process to end by itself: its exit code, or -1 after the time limit.
  int WaitExit(int timeoutMs);
  // SIGTERM (a Ctrl-C under Wine), then the exit code (-1 when it did not end within the
  // limit).
  int Stop(int timeoutMs = 20000);
  // The exit code of a server that was asked to stop, as Stop waits for it.
  int AwaitStop(int timeoutMs = 20000);
  bool Control(plat::ChildControl control);
  bool Running() const { return child_.running(); }
  int64_t Pid() const { return child_.id(); }
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }
  // Command-line arguments added to the server's own (the hidden test limits).
  void AddArguments(const std::vector<std::string>& arguments);
  // The server reads the system's registry (the Windows build with no --registry FILE):
  // Start empties the server's key and imports olbrek.reg there with regedit.
  void UseSystemRegistry() { systemRegistry_ = true; }
  // The server starts with these descriptor limits, soft and hard (Linux: through the
  // shell's ulimit, which then runs the server in its own place, with the same process id).
  void LimitDescriptors(int soft, int hard);
  // Stop waits short enough for tests: `idleWaitMs` for busy processes, then `ackWaitMs`.
  void ShortenStopLimits(int idleWaitMs, int ackWaitMs);

  // Lines the test expects in ERROR.TXT besides the "-" separators, as regular expressions
  // for whole lines. When the fixture ends, every other line fails the test.
  void ExpectErrorLines(const std::vector<std::string>& patterns);

  // Standard output and error, with lines ending in a bare newline (the Windows build ends
  // them in CR LF as its system does).
  std::string Stdout() const;
  std::string Stderr() const;
  std::string ErrorLog() const { return dir_.Read("ERROR.TXT"); }
  // Prints the logs of the run (called on failure).
  void DumpLogs() const;

 private:
  void CheckErrorLog() const;

  const TestDir& dir_;
  plat::ChildProcess child_;
  uint16_t port_;
  std::vector<std::string> arguments_;
  std::vector<std::string> expectedErrorLines_;
  bool systemRegistry_ = false;
  int softDescriptors_ = 0;  // 0: the limits the tests run with
  int hardDescriptors_ = 0;
};

// The CPU time a running process has used so far, user and system, in clock ticks (Linux
// /proc), or -1.
int64_t CpuTicks(int64_t pid);

// Waits for the server `child`, which listens on `port` and was asked to stop: its exit
// code, or -1 after `timeoutMs`. Under Wine a Ctrl-C that Wine lost is sent once more.
int AwaitServerStop(plat::ChildProcess* child, uint16_t port, int timeoutMs = 20000);

// Sends `request` and reads until the server closes the connection or `timeoutMs` passes.
std::string Exchange(uint16_t port, const std::string& request, int timeoutMs = 10000);
// An IPv4 address in network byte order, from its four octets.
uint32_t IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
// The same exchange from the local address `from` to the server's address `to` (network
// byte order; loopback addresses, which every 127.x.y.z of this machine is).
std::string ExchangeFrom(uint32_t from, uint32_t to, uint16_t port, const std::string& request,
                         int timeoutMs = 10000);

// The same exchange with the server's address `to` of either family (::1, or a loopback
// IPv4 address).
std::string ExchangeWith(const plat::SocketAddress& to, uint16_t port, const std::string& request,
                         int timeoutMs = 10000);
// ::1, for tests that run when this machine has it (plat::HasIPv6Loopback).
plat::SocketAddress IPv6Loopback();

// An open client connection for keep-alive tests.
class Client {
 public:
  bool Connect(uint16_t port);
  bool Send(const std::string& bytes);
  // Reads one response: the header up to the empty line, then Content-Length bytes (none
  // for the answer to a HEAD, `headOnly`). Empty when the connection closed first or the
  // time passed.
  std::string ReadResponse(int timeoutMs = 10000, bool headOnly = false);
  // True when the server closed the connection within `timeoutMs` (no further bytes).
  bool ClosedByServer(int timeoutMs = 5000);

 private:
  plat::Socket socket_;
  std::string pending_;
};

// The number of threads of a running process (Linux /proc), or -1.
int ThreadCount(int64_t pid);

}  // namespace olbtest
