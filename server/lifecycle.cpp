// The main thread: start-up in its fixed order, the message loop and its dispatch table,
// and the start, stop and reload sequences. Every step releases only what exists, so a
// stop is safe when nothing was started.
#include "server/lifecycle.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/https_check.h"
#include "config/mappings.h"
#include "config/mime.h"
#include "config/registry.h"
#include "config/settings.h"
#include "config/users.h"
#include "console/activity.h"
#include "console/terminal_console.h"
#include "console/tray.h"
#include "content/generators.h"
#include "http/request_body.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/descriptors.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/native_registry.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/threads.h"
#include "platform/tls.h"
#include "server/config_check.h"
#include "server/connection_loop.h"
#include "server/console_program.h"
#include "server/descriptor_budget.h"
#include "server/pool.h"
#include "server/event_loop.h"
#include "server/request_gate.h"

namespace olb {
namespace {

// A reload asked for by a signal: never runs the configuration program.
// Windows' shortest timer period; a time-to-live of 0 seconds fires this often.
constexpr int kMinimumTimerMs = 10;
constexpr const char* kConfigProgramName = "olbcfg";
constexpr const char* kNotFoundText = "Olbrek Configuration program not found!";
constexpr const char* kHelpProgram = "man";
constexpr const char* kHelpTopic = "olbrek";

RunOptions gOptions;
plat::Socket gListener;
// Where gListener listens while it is open: a reload that keeps both keeps the socket.
uint16_t gListenerPort = 0;
plat::SocketAddress gListenerAddress;
// The listening socket of the port a reload moved away from, until its queue is taken.
plat::Socket gMovedFrom;
// Connections taken from the queue of a listening socket that a reload closed before it
// opened the next one, until the new pool takes them.
struct HeldConnection {
  plat::Socket socket;
  plat::SocketAddress address = {};
  bool secure = false;  // from the HTTPS port's socket
};
// The HTTPS port's listening socket, where it listens, the one it moved away from, and
// the context its connections are served under: a reload makes a new one, and every
// connection keeps the one it was accepted under.
plat::Socket gSecureListener;
uint16_t gSecurePort = 0;
plat::SocketAddress gSecureAddress;
plat::Socket gSecureMovedFrom;
std::shared_ptr<const plat::TlsServerContext> gSecureContext;
std::vector<HeldConnection> gHeldConnections;
bool gShutdownDone = false;
// The terminal hung up: nothing waits for a key any more.
bool gTerminalGone = false;

// A configuration with HTTPS in a build without TLS is a critical error that says why: the
// server must not start serving plain HTTP alone in its place.
void RefuseHttpsWithoutTls() {
  const char* unavailable = plat::TlsUnavailableReason();
  const ServerSettings& s = Settings();
  if (unavailable == nullptr || HadCriticalError()) return;
  if (s.httpsPort != 0 || !s.certificateFile.empty() || !s.keyFile.empty())
    LogCriticalError(unavailable);
}

// Reads the registry file; when it cannot be read every key open fails, which the loaders
// report as the corrupted registry, with the reason on standard error.
void LoadRegistryFile() {
  std::string error;
  if (!gOptions.registryText.empty()) {
    (void)RegistryLoadText(gOptions.registryPath.c_str(), gOptions.registryText, &error);
    return;
  }
  if (RegistryLoad(gOptions.registryPath.c_str(), &error) == 0) return;
  // A configuration that is not there at all gets the hint how to write one.
  const bool native = IsNativeStore(gOptions.registryPath.c_str());
  const bool missing =
      native ? !plat::NativeRegistryHasKey(kRootKeyPath)
             : plat::GetPathKind(gOptions.registryPath.c_str()) == plat::PathKind::kMissing;
  if (missing) {
    std::string where = native ? "HKEY_LOCAL_MACHINE\\" + std::string(kRootKeyPath)
                               : gOptions.registryPath;
    std::string hint = "there is no " + where + ": run olbcfg init to write one";
    plat::ConsoleReportError(hint.c_str());
  }
}

// The configuration program: beside the server's executable, else in the current directory.
std::string FindConfigProgram() {
  if (!gOptions.configProgram.empty()) return gOptions.configProgram;
  char dir[1024];
  if (plat::GetExecutableDir(dir, sizeof dir) == 0) {
    std::string beside =
        std::string(dir) + plat::kPathSeparator + kConfigProgramName + plat::kProgramSuffix;
    if (plat::GetPathKind(beside.c_str()) == plat::PathKind::kFile) return beside;
  }
  return std::string(".") + plat::kPathSeparator + kConfigProgramName + plat::kProgramSuffix;
}

void Reload();

// Starts the configuration program with the terminal handed to it; the reload follows when
// its end arrives (OnConsoleProgramEnd). One that cannot be started is said in a box, and
// the reload follows at once.
void RunConfigProgram() {
  std::string program = FindConfigProgram();
  const char* argv[] = {program.c_str(), "--registry", gOptions.registryPath.c_str(), nullptr};
  if (StartConsoleProgram(ConsoleProgram::kConfiguration, program.c_str(), argv) == 0) return;
  plat::ConsoleMessageBox("Olbrek Server", kNotFoundText);
  Reload();
}

// Help: the manual, with the screen handed to it; the console's help screen when there is
// no manual to show (also when the manual program ends in failure, OnConsoleProgramEnd).
void ShowHelp() {
  if (plat::MainWindowIsOpen()) {
    plat::ShowHelpFile();
    return;
  }
  std::string man;
  if (TerminalConsoleActive() && plat::FindProgramOnPath(kHelpProgram, &man) == 0) {
    const char* argv[] = {man.c_str(), kHelpTopic, nullptr};
    if (StartConsoleProgram(ConsoleProgram::kHelp, man.c_str(), argv) == 0) return;
  }
  TerminalConsoleHelpScreen();
}

// The program on the console's terminal has ended; the console has its terminal again.
void OnConsoleProgramEnd(uintptr_t run) {
  int exitCode = 0;
  switch (TakeConsoleProgramEnd(run, &exitCode)) {
    case ConsoleProgram::kConfiguration:
      Reload();
      break;
    case ConsoleProgram::kHelp:
      if (exitCode != 0) TerminalConsoleHelpScreen();
      break;
    case ConsoleProgram::kNone:
      break;
  }
}

void ShutdownSequence() {
  // Several critical errors post several shutdowns; the sequence runs once.
  if (gShutdownDone) return;
  gShutdownDone = true;
  // A program on the console's terminal ends first, and the terminal is the console's again.
  EndConsoleProgram();
  StopServer();
  FreeUsersAndGroups();
  StopNetwork();
  CloseErrorLog();
  RemoveTrayIcon();
  plat::PostQuit(0);
}

// A critical error's shutdown: the message loop runs the shutdown sequence for it.
void PostShutdown() { plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0); }

// What a stop and a reload both release once the processes are dealt with.
void ReleaseServingTables() {
  // The lines of the requests the stop let finish are shown now, not after a delay that
  // the stopped server may not live to see.
  TakeActivityLines();
  CloseAccessLogs();
  FreeMimeTypes();
  FreeDirectoryMappings();
  // The next configuration may map a path elsewhere or protect it otherwise.
  ClearFileCache();
}

// The first steps of a reload: what StopServer releases, but the listening socket stays
// open (connections wait in its queue) and no connection is ended: each keeps its process
// to its end, and its next request reads the new configuration.
void PauseServer() {
  plat::StopTimer(TTL_TIMER_ID);
  PauseListeningSocket();
  if (PoolRunning()) RetireAllProcesses();
  ReleaseServingTables();
}

void Reload() {
  // A reload checks the new configuration before it stops anything; one that would not
  // start leaves the server serving the configuration it has. A configuration built in
  // memory does not change: there is nothing to check.
  std::string refused;
  if (!HadCriticalError() && gOptions.registryText.empty() &&
      !NewConfigurationAccepted(gOptions.registryPath.c_str(), gListenerPort, gListenerAddress,
                                &refused)) {
    if (TerminalConsoleActive() || plat::MainWindowIsOpen())
      plat::ConsoleMessageBox("Olbrek Server", ("Configuration not reloaded: " + refused +
                                                "\nThe previous configuration stays.")
                                                   .c_str());
    return;
  }
  // Requests under way end first, under the configuration they started with; requests that
  // begin meanwhile wait for the new configuration's tables to be complete.
  (void)BeginConfigurationChange(gOptions.stopLimits.idleWaitMs);
  PauseServer();
  FreeUsersAndGroups();
  StopNetwork();
  CloseErrorLog();
  OpenErrorLog();
  StartNetwork();
  LoadRegistryFile();
  LoadServerSettings();
  RefuseHttpsWithoutTls();
  LoadUsersAndGroups();
  if (!HadCriticalError()) StartServer();
  EndConfigurationChange();
}

// Accepts what waits on a listening socket that is about to close and hands it to the
// pool, so that no queued client is refused by the close. Bounded: the socket is no longer
// notified, so only clients that came before the move are taken.
void TakeQueuedConnections(const plat::Socket& old, bool secure = false) {
  constexpr int kMaxQueued = kListenBacklog;
  for (int i = 0; i < kMaxQueued && PoolRunning() && plat::ListenerHasPending(old); ++i)
    if (!DispatchConnectionFrom(old, secure)) return;
}

// Accepts what waits on a listening socket that closes before the next one opens: the
// close would reset every connection in its queue. Bounded as the queue is.
void HoldQueuedConnections(const plat::Socket& listener, bool secure = false) {
  for (int i = 0; i < kListenBacklog && plat::ListenerHasPending(listener); ++i) {
    HeldConnection held;
    held.secure = secure;
    if (AcceptClient(listener, &held.socket, &held.address) != 0) return;
    gHeldConnections.push_back(std::move(held));
  }
}

// Listens where the loaded settings say. The socket already open is kept when it listens
// there; otherwise the new one is opened before the old one closes.
void ListenWhereConfigured(const ServerSettings& s) {
  if (gListener.valid() && s.port == gListenerPort && s.listenAddress == gListenerAddress) {
    ResumeListeningSocket(gListener, plat::kMsgListenEvent);
    return;
  }
  // On the same port only the address changed: the old socket may cover the new address
  // (every address), so it closes first, once its queue is taken.
  if (gListener.valid() && s.port == gListenerPort) {
    HoldQueuedConnections(gListener);
    CloseListeningSocket(&gListener);
  }
  plat::Socket old = std::move(gListener);
  gListenerPort = s.port;
  gListenerAddress = s.listenAddress;
  // A failure here is a critical error that has already posted the shutdown.
  (void)OpenListeningSocket(&gListener, plat::kMsgListenEvent, s.port, s.listenAddress);
  gMovedFrom = std::move(old);
}

// The HTTPS port's socket, as ListenWhereConfigured does for the plain one. Without an
// "HTTPS Port" it closes.
void ListenSecureWhereConfigured(const ServerSettings& s) {
  if (s.httpsPort == 0 || gSecureContext == nullptr) {
    if (gSecureListener.valid()) CloseSecureListeningSocket(&gSecureListener);
    gSecurePort = 0;
    gSecureAddress = {};
    return;
  }
  if (gSecureListener.valid() && s.httpsPort == gSecurePort &&
      s.listenAddress == gSecureAddress) {
    ResumeSecureListeningSocket(gSecureListener);
    return;
  }
  if (gSecureListener.valid() && s.httpsPort == gSecurePort) {
    HoldQueuedConnections(gSecureListener, true);
    CloseSecureListeningSocket(&gSecureListener);
  }
  plat::Socket old = std::move(gSecureListener);
  gSecurePort = s.httpsPort;
  gSecureAddress = s.listenAddress;
  (void)OpenSecureListeningSocket(&gSecureListener, s.httpsPort, s.listenAddress);
  gSecureMovedFrom = std::move(old);
}

// Loads the certificate pair of the HTTPS port (again at every reload, so that renewed
// files are served). A pair that does not load at a reload (the check before it loaded
// it) keeps the context the server has; at the start it is a critical error.
void LoadSecureContext(const ServerSettings& s) {
  if (s.httpsPort == 0) {
    gSecureContext = nullptr;
    return;
  }
  auto context = std::make_shared<plat::TlsServerContext>();
  const int64_t now = plat::UnixTimeMs() / 1000;
  plat::TlsLoadResult loaded =
      gOptions.certificatePem.empty()
          ? plat::LoadTlsPair(s.certificateFile.c_str(), s.keyFile.c_str(), now, context.get())
          : plat::LoadTlsPairFromPem(gOptions.certificatePem, gOptions.keyPem, now,
                                     context.get());
  if (loaded.loaded()) {
    gSecureContext = std::move(context);
    return;
  }
  std::string line = std::string("HTTPS certificate not loaded: ") +
                     plat::TlsLoadErrorText(loaded.error);
  if (!loaded.detail.empty()) line += " (" + loaded.detail + ")";
  if (gSecureContext != nullptr) {
    LogError((line + "; the previous certificate stays").c_str());
    return;
  }
  plat::ConsoleReportError(line.c_str());
  LogCriticalError(line.c_str());
}

void AnnounceStart() {
  char line[300];
  std::snprintf(line, sizeof line, "Olbrek 2.0 serving on port %u as http://%s/",
                unsigned(Settings().port), Settings().serverName.c_str());
  plat::ConsolePrintLine(line);
  if (gSecureListener.valid()) {
    std::snprintf(line, sizeof line, "Olbrek 2.0 serving HTTPS on port %u",
                  unsigned(gSecurePort));
    plat::ConsolePrintLine(line);
  }
  std::snprintf(line, sizeof line, "port %u", unsigned(Settings().port));
  TerminalConsoleSetServing(line);
}

// The console's look at its keys: a key's command runs as the main window's menu command.
void OnConsoleTimer() {
  switch (LookAtTerminalConsole()) {
    case ConsoleCommand::kConfiguration:
      MainWindowProc(plat::kMsgCommand, plat::kMenuConfiguration, 0);
      break;
    case ConsoleCommand::kShutdown:
      MainWindowProc(plat::kMsgCommand, plat::kMenuShutdown, 0);
      break;
    case ConsoleCommand::kHelp:
      MainWindowProc(plat::kMsgCommand, plat::kMenuHelp, 0);
      break;
    case ConsoleCommand::kAbout:
      MainWindowProc(plat::kMsgCommand, plat::kMenuAbout, 0);
      break;
    case ConsoleCommand::kShutdownConfirmed:
      // The window's destruction: the shutdown sequence.
      plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0);
      break;
    case ConsoleCommand::kTerminalGone:
      gTerminalGone = true;
      plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0);
      break;
    case ConsoleCommand::kNone:
      break;
  }
}

// Opens the main window where the system has a desktop; otherwise takes the terminal for
// the console when there is one that can draw it; otherwise the server runs headless and
// says why.
void OpenConsole() {
  if (!gOptions.headlessAsked && plat::OpenMainWindow() == 0) {
    // The window's close box asks first; the system's request to end does not.
    plat::InstallStopAndReloadMessages(plat::kMsgDestroy, 0, plat::kMsgReloadRequest, 0);
    plat::InstallBreakMessage(plat::kMsgClose, 0);
    return;
  }
  if (gOptions.headless) return;
  const char* why = nullptr;
  if (!plat::TerminalUsable(&why) || OpenTerminalConsole() != 0) {
    std::string note = std::string("the console cannot be drawn (") +
                       (why != nullptr ? why : "the terminal cannot be set up") +
                       "): running headless";
    plat::ConsoleReportError(note.c_str());
    gOptions.headless = true;
    return;
  }
  SetActivityPrinting(false);
  // A request to end stops at once; the break key asks first.
  plat::InstallStopAndReloadMessages(plat::kMsgDestroy, 0, plat::kMsgReloadRequest, 0);
  plat::InstallBreakMessage(plat::kMsgClose, 0);
  plat::StartTimer(CONSOLE_TIMER_ID, kConsoleKeyPeriodMs);
}

// After the message loop: after a critical error, the box still open waits for its key,
// unless the terminal is gone or a request to end comes; then the terminal is given back.
void CloseConsole() {
  while (TerminalConsoleActive() && HadCriticalError() && !gTerminalGone &&
         TerminalConsoleHasBox()) {
    ConsoleCommand command = LookAtTerminalConsole();
    if (command == ConsoleCommand::kTerminalGone || command == ConsoleCommand::kShutdown ||
        command == ConsoleCommand::kShutdownConfirmed)
      break;
    plat::Message message;
    bool ended = false;
    while (!ended && plat::TakeMessage(&message)) ended = message.message == plat::kMsgDestroy;
    if (ended) break;
    plat::WaitMessageOrKick(kConsoleKeyPeriodMs);
  }
  plat::StopTimer(CONSOLE_TIMER_ID);
  EndConsoleProgram();
  CloseTerminalConsole();
}

}  // namespace

void StartServer() {
  plat::RefreshTimeZone();
  const ServerSettings& s = Settings();
  PoolSnapshot snapshot;
  snapshot.initialProcesses = s.initialProcesses;
  snapshot.maxProcesses = s.maxProcesses;
  snapshot.freeProcesses = s.freeProcesses;
  snapshot.processTimeToLive = s.processTimeToLive;
  snapshot.timeToLiveChecking = s.timeToLiveChecking;
  LoadMimeTypes();
  LoadDirectoryMappings();
  OpenAccessLogs();
  if (std::string note = ExposedKeyNote(s.keyFile.c_str()); !note.empty()) LogError(note.c_str());
  ListenWhereConfigured(s);
  if (!HadCriticalError()) LoadSecureContext(s);
  if (!HadCriticalError()) ListenSecureWhereConfigured(s);
  StartProcessPool(snapshot, &gListener,
                   SecureListener{gSecureListener.valid() ? &gSecureListener : nullptr,
                                  gSecureContext});
  // The connections taken from the queue of the socket that closed, in their order.
  std::vector<HeldConnection> held = std::move(gHeldConnections);
  gHeldConnections.clear();
  for (HeldConnection& connection : held)
    if (PoolRunning())
      DispatchAcceptedConnection(std::move(connection.socket), connection.address,
                                 connection.secure);
  // The socket of the previous port closes once what waits on it has been handed over.
  if (gMovedFrom.valid()) {
    plat::Socket old = std::move(gMovedFrom);
    TakeQueuedConnections(old);
    CloseClientSocket(&old);
  }
  if (gSecureMovedFrom.valid()) {
    plat::Socket old = std::move(gSecureMovedFrom);
    TakeQueuedConnections(old, true);
    CloseClientSocket(&old);
  }
  int period = snapshot.processTimeToLive < kMinimumTimerMs ? kMinimumTimerMs
                                                            : snapshot.processTimeToLive;
  plat::StartTimer(TTL_TIMER_ID, period);
  if (!HadCriticalError()) AnnounceStart();
}

void StopServer() {
  plat::StopTimer(TTL_TIMER_ID);
  CloseListeningSocket(&gListener);
  gListenerPort = 0;
  gListenerAddress = {};
  CloseSecureListeningSocket(&gSecureListener);
  gSecurePort = 0;
  gSecureAddress = {};
  gSecureContext = nullptr;
  if (PoolRunning()) StopAllProcesses();
  ReleaseServingTables();
}

void ReloadConfiguration() {
  if (!TerminalConsoleActive() && !plat::MainWindowIsOpen()) {
    Reload();
    return;
  }
  // The one asked for already runs (or the manual has the terminal).
  if (RunningConsoleProgram() != ConsoleProgram::kNone) return;
  // The configuration program runs while the server still serves; the reload that follows
  // its end checks what it wrote, as the administrator's reload does.
  RunConfigProgram();
}

intptr_t MainWindowProc(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case plat::kMsgClose:
      // The break signal while a program has the console's terminal: nobody could answer
      // the question there, so the program and the server end at once.
      if (TerminalConsoleActive() && RunningConsoleProgram() != ConsoleProgram::kNone)
        ShutdownSequence();
      else
        ConfirmShutdown();
      return 0;
    case plat::kMsgDestroy:
      ShutdownSequence();
      return 0;
    case plat::kMsgCommand:
      switch (wParam & 0xffff) {
        case plat::kMenuConfiguration:
          ReloadConfiguration();
          break;
        case plat::kMenuShutdown:
          ConfirmShutdown();
          break;
        case plat::kMenuHelp:
          // The terminal is the program's while one runs; the window's help is its own.
          if (plat::MainWindowIsOpen() || RunningConsoleProgram() == ConsoleProgram::kNone)
            ShowHelp();
          break;
        case plat::kMenuAbout:
          if (plat::MainWindowIsOpen())
            plat::ShowAboutBox();
          else
            TerminalConsoleAbout();
          break;
        default:
          break;
      }
      return 0;
    case plat::kMsgTimer:
      if (wParam == TTL_TIMER_ID) CheckTimeToLive();
      if (wParam == CONSOLE_TIMER_ID) OnConsoleTimer();
      if (wParam == ACCEPT_PAUSE_TIMER_ID || wParam == HELD_BACK_TIMER_ID) ResumeAccepting();
      return 0;
    case plat::kMsgListenEvent:
      OnListenEvent(wParam, lParam);
      return 0;
    case plat::kMsgSecureListenEvent:
      OnSecureListenEvent(wParam, lParam);
      return 0;
    case plat::kMsgActivityLine:
      TakeActivityLines();
      return 0;
    case plat::kMsgConsoleProgramEnd:
      OnConsoleProgramEnd(wParam);
      return 0;
    case plat::kMsgReloadRequest:
      // A terminal that hangs up sends the reload's signal too: then the server ends.
      if (TerminalConsoleActive()) OnConsoleTimer();
      if (!gTerminalGone) Reload();
      return 0;
    default:
      return 0;
  }
}

int RunServer(const RunOptions& options) {
  gOptions = options;
  gShutdownDone = false;
  gTerminalGone = false;
  // As many descriptors as the system lets this process have, and one of them in reserve.
  const int64_t descriptorLimit = plat::RaiseDescriptorLimit();
  plat::KeepSpareDescriptor();
  plat::ShareAllocatorPools();
  SetStopLimits(options.stopLimits);
  SetHeaderBlockTime(options.headerBlockTimeMs);
  SetIdleTime(options.idleTimeMs);
  SetBodyTime(options.bodyTimeMs);
  SetCommonLogCheckInterval(options.logCheckMs);
  SetFileCacheCheckInterval(options.fileCheckMs);
  SetActivityPrinting(true);
  SetContentGenerators(TheContentGenerators());
  SetActivitySink(AddActivityLine);
  SetCriticalErrorShutdown(PostShutdown);
  SetActivityBatchDelay(options.activityDelayMs);
  plat::InstallStopAndReloadMessages(plat::kMsgClose, 0, plat::kMsgReloadRequest, 0);
  OpenConsole();
  OpenErrorLog();
  AddTrayIcon();
  StartNetwork();
  LoadRegistryFile();
  LoadServerSettings();
  RefuseHttpsWithoutTls();
  LoadUsersAndGroups();
  if (!HadCriticalError()) StartServer();
  // Once, at start: a limit that cannot hold the processes and their files.
  std::string limitNote = DescriptorLimitNote(descriptorLimit, Settings().maxProcesses);
  if (!HadCriticalError() && !limitNote.empty()) plat::ConsoleReportError(limitNote.c_str());
  plat::Message message;
  while (plat::WaitNextMessage(&message)) {
    MainWindowProc(message.message, message.wParam, message.lParam);
  }
  CloseConsole();
  TakeActivityLines();
  if (plat::ConsoleDroppedLines() > 0) {
    std::string note = std::to_string(plat::ConsoleDroppedLines()) +
                       " console lines were dropped: the output was not being read";
    plat::ConsoleReportError(note.c_str());
  }
  (void)plat::ConsoleFlush();
  // A failure must not be reported as success.
  return HadCriticalError() ? 1 : 0;
}

}  // namespace olb
