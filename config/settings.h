// The server's global settings, read from the registry at every start and reload.
#pragma once

#include <cstdint>
#include <string>

#include "base/text.h"
#include "config/config_numbers.h"
#include "config/registry.h"
#include "platform/sockets.h"

namespace olb {

struct ServerSettings {
  FixedText<200> serverName;
  uint16_t port = 0;
  int32_t initialProcesses = 0;
  int32_t maxProcesses = 0;
  int32_t freeProcesses = 0;
  int32_t processTimeToLive = 0;  // milliseconds
  int32_t timeToLiveChecking = 0;
  int32_t reverseDnsLookups = 0;
  FixedText<260> indexFileName;
  FixedText<261> errorPath;     // ends with the path separator
  FixedText<261> cgiPipesPath;  // ends with the path separator
  // "Max Script Output" (MiB, optional): past it on its standard output or error, a script
  // is ended and answered as a failed one.
  int32_t maxScriptOutput = int32_t(kDefaultMaxScriptOutputMiB);
  // "Listen Address": the address the server listens on, IPv4 or IPv6 (an IPv4-mapped one
  // in its IPv4 form); without an address (absent or empty) for every address of both
  // families.
  plat::SocketAddress listenAddress = {};
  // HTTPS: "HTTPS Port" (0 when absent: no HTTPS), "Certificate File" and "Key File" (PEM,
  // relative to the run directory), and "Passwords Over HTTPS Only" (1 when absent).
  uint16_t httpsPort = 0;
  FixedText<260> certificateFile;
  FixedText<260> keyFile;
  int32_t passwordsOverHttpsOnly = 1;
  FixedText<301> logPath;       // ends with the path separator
  int32_t commonLogEnabled = 0;
  FixedText<260> commonLogFileName;
  int32_t commonLogReverseDns = 0;
  int32_t countLogEnabled = 0;
  FixedText<260> countLogFileName;
  int32_t countFiles = 0;
  int32_t countConnects = 0;
  int32_t countKBytes = 0;
  int32_t referenceLogEnabled = 0;
  FixedText<260> referenceLogFileName;
};

// The settings as last loaded; read-only outside LoadServerSettings.
const ServerSettings& Settings();
// For tests that build a configuration without a registry.
ServerSettings& MutableSettingsForTest();

void LoadServerSettings();
// Reads a flag value into a 3-byte buffer: 0 with the flag set to 1 for exactly "1" and
// 0 otherwise, or -1 when the read failed (flag untouched).
int ReadRegistryFlag(const char* valueName, const RegKey& key, int32_t* flag);
// Reads a number value (a setting or a table's count) through a 5-byte buffer: 0 with
// *value set when its text is 1 to 4 decimal digits within `range`; -1 when the read failed
// or the text is refused (the registry's failure reason then says why).
int ReadRegistryNumber(const char* valueName, const RegKey& key, NumberRange range,
                       long* value);
// This machine's IPv4 address (network byte order), 0 when none was found; the network
// start finds it. Redirects without a "DNS Entry" name it.
extern uint32_t localAddress;
// The host name of localAddress, looked up once and cached until ClearHostNameCache.
const char* GetServerHostName();
void ClearHostNameCache();

// The form of "Listen Address", for the messages that refuse a text.
constexpr const char* kListenAddressForm =
    "an IPv4 address such as 127.0.0.1 (four numbers from 0 to 255 joined by dots), an IPv6 "
    "address such as ::1 (:: for every address of both families), or empty for every address";
// Reads a "Listen Address" text: empty is every address (a record without one), an IPv4 or
// IPv6 literal that address (a mapped one as its IPv4 address). False for any other text.
[[nodiscard]] bool ParseListenAddress(const char* text, plat::SocketAddress* address);
// Empty when a start takes `text` as its "Listen Address" and can listen there: empty (every
// address), or an address of one of this machine's interfaces. Otherwise the reason.
// Tries the address at a port of the system's choosing, so it needs the network started.
std::string ListenAddressProblem(const std::string& text);

constexpr const char* kRegistryCorrupted = "Registry has been corrupted.  Re-install Olbrek.";
// The critical error as ERROR.TXT, standard error and the box show it: the text above and
// the command that mends the configuration in place.
constexpr const char* kRegistryCorruptedRecord =
    "Registry has been corrupted.  Re-install Olbrek.  Or run olbcfg repair.";
// The critical error of every loader that finds the configuration unusable. The reason
// (file, line, key, value, limit) goes to standard error first, once per cause.
void ReportCorruptedRegistry();
constexpr const char* kRootKeyPath = "SOFTWARE\\DODEZAR\\Olbrek";

}  // namespace olb
