// The server's main thread: start-up, the message loop and its dispatch, and the start,
// stop and reload sequences.
#pragma once

#include <cstdint>
#include <string>

#include "console/activity.h"
#include "http/file_cache.h"
#include "log/access_log.h"
#include "net/connection.h"
#include "server/event_loop.h"
#include "server/pool.h"

namespace olb {

constexpr uint32_t TTL_TIMER_ID = 23;
// The terminal console's look at the keys and the screen.
constexpr uint32_t CONSOLE_TIMER_ID = 24;
// The end of a pause in accepting after accepting failed for lack of descriptors.
constexpr uint32_t ACCEPT_PAUSE_TIMER_ID = 25;
// While a client is held back for want of a slot: the listening socket is looked at again.
constexpr uint32_t HELD_BACK_TIMER_ID = 26;

struct RunOptions {
  std::string registryPath = "olbrek.reg";
  // When not empty, the configuration itself as a registry file's text, built in memory
  // (`--serve`); registryPath then only names it in messages, and no file is read.
  std::string registryText;
  bool headless = true;
  // --headless was given: no window either where the system has a desktop.
  bool headlessAsked = false;
  // The configuration program that "Configuration" runs; empty: olbcfg, found beside the
  // server's executable, else in the current directory.
  std::string configProgram;
  StopLimits stopLimits;
  int headerBlockTimeMs = kHeaderBlockTimeMs;
  int idleTimeMs = kIdleTimeMs;
  int bodyTimeMs = kBodyTimeMs;
  int logCheckMs = kCommonLogCheckMs;
  int fileCheckMs = kFileCacheCheckMs;
  int activityDelayMs = kActivityBatchDelayMs;
  // When not empty, the HTTPS port's certificate pair itself (`--serve --https`), made in
  // memory: "Certificate File" and "Key File" are not read.
  std::string certificatePem;
  std::string keyPem;
};

// The entry point: start-up, message loop, shutdown. Returns the exit status: 0 after a
// normal shutdown, 1 after a critical error.
int RunServer(const RunOptions& options);
intptr_t MainWindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam);
void StartServer();
void StopServer();
void ReloadConfiguration();

}  // namespace olb
