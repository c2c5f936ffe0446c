// The server settings: LoadServerSettings reads the root, "HTTPD" and "Logs" keys into the
// one ServerSettings record; the host name of this machine is looked up once and cached.
#include "config/settings.h"

#include <string>

#include "base/published.h"
#include "config/config_defaults.h"
#include "log/error_log.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/sockets.h"
#include "platform/syserror.h"

namespace olb {

uint32_t localAddress = 0;

namespace {

// Loading fills the staged record; connections read the published one they pinned.
Published<ServerSettings>& publishedSettings = *new Published<ServerSettings>;
ServerSettings& settings = publishedSettings.Staged();

// Buffers of the registry reads, in bytes with the terminating zero.
constexpr size_t kServerNameBuffer = 200;
constexpr size_t kNumberBuffer = 5;
constexpr size_t kFlagBuffer = 3;
constexpr size_t kTextBuffer = 260;
constexpr size_t kLogPathBuffer = 300;
// The longest address text and the terminating zero.
constexpr size_t kListenAddressBuffer = kListenAddressMax + 1;
constexpr const char* kListenAddressValue = "Listen Address";
constexpr const char* kMaxScriptOutputValue = "Max Script Output";

constexpr int kMillisecondsPerSecond = 1000;

// The host name cache: 99 characters. A longer reverse name is cut to fit; a cut name is
// only ever used as "DNS Entry" stand-in (redirects, CGI variables), never as a key.
constexpr size_t kHostNameCacheSize = 100;
// Room for the reverse look-up itself, the longest name the resolver can give.
constexpr size_t kLookupNameSize = 1025;
FixedText<kHostNameCacheSize> hostNameCache;

// Reads a text value into `out` through a buffer of `bufferSize` bytes. False when the value
// is missing, is not text, or does not fit the buffer.
template <size_t N>
bool ReadText(const RegKey& key, const char* name, size_t bufferSize, FixedText<N>* out) {
  char buffer[kLogPathBuffer];
  if (bufferSize > sizeof(buffer) || bufferSize > N) return false;
  if (RegQueryText(key, name, buffer, bufferSize) != kRegOk) return false;
  return out->assign(buffer);
}

// A number value: decimal digits through a 5-byte buffer. A text that atol would read as
// some other number ("54x1", "-1", "") is refused rather than guessed at.
bool ReadNumber(const RegKey& key, const char* name, NumberRange range, long* out) {
  return ReadRegistryNumber(name, key, range, out) == 0;
}

bool ReadInt(const RegKey& key, const char* name, int32_t* out) {
  long value = 0;
  if (!ReadNumber(key, name, kAnyConfigNumber, &value)) return false;
  *out = int32_t(value);
  return true;
}

// A directory value: the native separator is appended unless the text already ends in a
// separator of either kind; the empty text becomes the separator alone.
template <size_t N>
bool ReadDirectory(const RegKey& key, const char* name, size_t bufferSize,
                   FixedText<N>* out) {
  static_assert(N >= 2);
  char buffer[kLogPathBuffer];
  if (bufferSize > sizeof(buffer) || bufferSize >= N) return false;
  if (RegQueryText(key, name, buffer, bufferSize) != kRegOk) return false;
  if (!out->assign(buffer)) return false;
  size_t length = out->size();
  if (length == 0 || !plat::IsPathSeparator(out->data[length - 1])) {
    const char separator[2] = {plat::kPathSeparator, '\0'};
    if (!out->append(separator)) return false;
  }
  return true;
}

void CloseKey(RegKey* key, const char* message) {
  if (CloseRegKey(key) != 0) LogError(message);
}

// Each step returns false after it has reported the corrupted registry.
bool Corrupted() {
  ReportCorruptedRegistry();
  return false;
}

// "Listen Address": optional. Absent or empty is every address; anything else must be an
// address literal. False after the corrupted registry was reported, with the form that
// was expected.
bool ReadListenAddress(const RegKey& httpd, plat::SocketAddress* address) {
  *address = {};
  if (!RegHasValue(httpd, kListenAddressValue)) return true;
  char buffer[kListenAddressBuffer];
  if (RegQueryText(httpd, kListenAddressValue, buffer, sizeof(buffer)) != kRegOk)
    return Corrupted();
  if (ParseListenAddress(buffer, address)) return true;
  std::string reason = RegistryFailureReason() + ": " + kListenAddressForm;
  plat::ConsoleReportError(reason.c_str());
  LogCriticalError(kRegistryCorruptedRecord);
  return false;
}

// The HTTPS values, each optional; the check says which of them need each other.
bool ReadHttpsValues(const RegKey& httpd, ServerSettings* s) {
  long httpsPort = 0;
  if (RegHasValue(httpd, kHttpsPortName) &&
      !ReadNumber(httpd, kHttpsPortName, kPortRange, &httpsPort))
    return Corrupted();
  s->httpsPort = uint16_t(httpsPort);
  s->certificateFile.clear();
  s->keyFile.clear();
  if (RegHasValue(httpd, kCertificateFileName) &&
      !ReadText(httpd, kCertificateFileName, kTextBuffer, &s->certificateFile))
    return Corrupted();
  if (RegHasValue(httpd, kKeyFileName) && !ReadText(httpd, kKeyFileName, kTextBuffer, &s->keyFile))
    return Corrupted();
  s->passwordsOverHttpsOnly = 1;
  if (RegHasValue(httpd, kPasswordsOverHttpsName) &&
      ReadRegistryFlag(kPasswordsOverHttpsName, httpd, &s->passwordsOverHttpsOnly) != 0)
    return Corrupted();
  return true;
}

bool LoadRootValues() {
  RegKey root;
  if (OpenRegKey(nullptr, kRootKeyPath, &root) != kRegOk) return Corrupted();
  if (!ReadText(root, "DNS Entry", kServerNameBuffer, &settings.serverName)) return Corrupted();
  if (settings.serverName.empty()) (void)settings.serverName.assign(GetServerHostName());
  CloseKey(&root, "Error closing registry key");
  return true;
}

bool LoadHttpdValues() {
  FixedText<kTextBuffer> path;
  (void)path.assign(kRootKeyPath);
  if (!path.append("\\HTTPD")) return Corrupted();
  RegKey httpd;
  if (OpenRegKey(nullptr, path.c_str(), &httpd) != kRegOk) return Corrupted();

  ServerSettings& s = settings;
  if (!ReadInt(httpd, "Initial Processes", &s.initialProcesses)) return Corrupted();
  // 0 starts; the pool's first connection meets its critical error (the check refuses it).
  if (!ReadInt(httpd, "Max Processes", &s.maxProcesses)) return Corrupted();
  if (!ReadInt(httpd, "Free Processes", &s.freeProcesses)) return Corrupted();
  long seconds = 0;
  if (!ReadNumber(httpd, "Process Time-To-Live", kAnyConfigNumber, &seconds)) return Corrupted();
  s.processTimeToLive = int32_t(seconds * kMillisecondsPerSecond);
  if (!ReadInt(httpd, "Time-To-Live Checking", &s.timeToLiveChecking)) return Corrupted();
  long port = 0;
  if (!ReadNumber(httpd, "Port", kPortRange, &port)) return Corrupted();
  s.port = uint16_t(port);
  if (ReadRegistryFlag("Reverse DNS lookups", httpd, &s.reverseDnsLookups) != 0) return Corrupted();
  if (!ReadText(httpd, "Index File Name", kTextBuffer, &s.indexFileName)) return Corrupted();
  if (!ReadDirectory(httpd, "Error Path", kTextBuffer, &s.errorPath)) return Corrupted();
  if (!ReadDirectory(httpd, "CGI Pipes", kTextBuffer, &s.cgiPipesPath)) return Corrupted();
  // Optional: a configuration written before the limit existed gets the default.
  long scriptOutput = kDefaultMaxScriptOutputMiB;
  if (RegHasValue(httpd, kMaxScriptOutputValue) &&
      !ReadNumber(httpd, kMaxScriptOutputValue, kMaxScriptOutputRange, &scriptOutput))
    return Corrupted();
  s.maxScriptOutput = int32_t(scriptOutput);
  if (!ReadListenAddress(httpd, &s.listenAddress)) return false;
  if (!ReadHttpsValues(httpd, &s)) return false;
  CloseKey(&httpd, "Error closing HTTPD registry key");
  return true;
}

bool LoadCommonLogValues(const RegKey& logs) {
  RegKey key;
  if (OpenRegKey(&logs, "HTTPD Common", &key) != kRegOk) return Corrupted();
  ServerSettings& s = settings;
  if (ReadRegistryFlag("Enabled", key, &s.commonLogEnabled) != 0) return Corrupted();
  if (!ReadText(key, "File Name", kTextBuffer, &s.commonLogFileName)) return Corrupted();
  if (ReadRegistryFlag("Reverse DNS lookup", key, &s.commonLogReverseDns) != 0) return Corrupted();
  CloseKey(&key, "Error closing Common Log registry key");
  return true;
}

bool LoadCountLogValues(const RegKey& logs) {
  RegKey key;
  if (OpenRegKey(&logs, "HTTPD Count", &key) != kRegOk) return Corrupted();
  ServerSettings& s = settings;
  if (ReadRegistryFlag("Enabled", key, &s.countLogEnabled) != 0) return Corrupted();
  if (!ReadText(key, "File Name", kTextBuffer, &s.countLogFileName)) return Corrupted();
  if (ReadRegistryFlag("Count Files", key, &s.countFiles) != 0) return Corrupted();
  if (ReadRegistryFlag("Count Connects", key, &s.countConnects) != 0) return Corrupted();
  if (ReadRegistryFlag("Count KBytes", key, &s.countKBytes) != 0) return Corrupted();
  CloseKey(&key, "Error closing Count Log registry key");
  return true;
}

bool LoadReferenceLogValues(const RegKey& logs) {
  RegKey key;
  if (OpenRegKey(&logs, "HTTPD Reference", &key) != kRegOk) return Corrupted();
  ServerSettings& s = settings;
  if (ReadRegistryFlag("Enabled", key, &s.referenceLogEnabled) != 0) return Corrupted();
  if (!ReadText(key, "File Name", kTextBuffer, &s.referenceLogFileName)) return Corrupted();
  CloseKey(&key, "Error closing Reference Log registry key");
  return true;
}

bool LoadLogValues() {
  FixedText<kTextBuffer> path;
  (void)path.assign(kRootKeyPath);
  if (!path.append("\\Logs")) return Corrupted();
  RegKey logs;
  if (OpenRegKey(nullptr, path.c_str(), &logs) != kRegOk) return Corrupted();
  if (!ReadDirectory(logs, "Log Path", kLogPathBuffer, &settings.logPath)) return Corrupted();
  if (!LoadCommonLogValues(logs)) return false;
  if (!LoadCountLogValues(logs)) return false;
  if (!LoadReferenceLogValues(logs)) return false;
  CloseKey(&logs, "Error closing Logs registry key");
  return true;
}

}  // namespace

const ServerSettings& Settings() {
  return publishedSettings.Get();
}
ServerSettings& MutableSettingsForTest() {
  return publishedSettings.MutableCurrentForTest();
}

void LoadServerSettings() {
  // The first failure stops the load; values read before it stay, the rest keep their
  // previous values (the critical error shuts the server down before they are used).
  settings = publishedSettings.Get();
  PublishOnReturn<ServerSettings> publish(publishedSettings);
  if (!LoadRootValues()) return;
  if (!LoadHttpdValues()) return;
  (void)LoadLogValues();
}

int ReadRegistryFlag(const char* valueName, const RegKey& key, int32_t* flag) {
  char buffer[kFlagBuffer];
  if (RegQueryText(key, valueName, buffer, sizeof(buffer)) != kRegOk) return -1;
  *flag = (buffer[0] == '1' && buffer[1] == '\0') ? 1 : 0;
  return 0;
}

int ReadRegistryNumber(const char* valueName, const RegKey& key, NumberRange range,
                       long* value) {
  char buffer[kNumberBuffer];
  if (RegQueryText(key, valueName, buffer, sizeof(buffer)) != kRegOk) return -1;
  if (!ParseConfigNumber(buffer, range, value)) {
    RegistryRefuseLastRead(ConfigNumberRule(range) + " is needed");
    return -1;
  }
  return 0;
}

const char* GetServerHostName() {
  if (!hostNameCache.empty()) return hostNameCache.c_str();
  char name[kLookupNameSize];
  if (plat::ReverseLookup(localAddress, name, sizeof(name)) == 0 && name[0] != '\0') {
    LowerInPlace(name);
    (void)hostNameCache.assign(name);  // cut to the cache's 99 characters
  } else {
    char dotted[16];
    plat::FormatIPv4(localAddress, dotted);
    (void)hostNameCache.assign(dotted);
  }
  return hostNameCache.c_str();
}

bool ParseListenAddress(const char* text, plat::SocketAddress* address) {
  plat::SocketAddress parsed;
  if (text[0] != '\0' && !plat::ParseAddress(text, &parsed)) return false;
  *address = plat::Unmapped(parsed);
  return true;
}

std::string ListenAddressProblem(const std::string& text) {
  if (text.empty()) return std::string();
  plat::SocketAddress address;
  if (text.size() >= kListenAddressBuffer || !ParseListenAddress(text.c_str(), &address))
    return "\"" + Printable(text) + "\" is not " + kListenAddressForm;
  // The start binds it: an address that is not this machine's cannot be listened at.
  constexpr int kProbeBacklog = 1;
  constexpr uint16_t kSystemChosenPort = 0;
  plat::Socket probe;
  plat::ListenStage failed = plat::ListenStage::kNone;
  if (plat::ListenTcp(kSystemChosenPort, kProbeBacklog, &probe, &failed, address) != 0)
    return "\"" + text + "\" cannot be listened at (" +
           plat::ErrorText(plat::LastSystemError()) + "): it is not an address of this machine";
  return std::string();
}

void ReportCorruptedRegistry() {
  // Every loader after the first failure fails for the same cause: it is told once.
  static std::string lastReason;
  std::string reason = RegistryFailureReason();
  if (!reason.empty() && reason != lastReason) plat::ConsoleReportError(reason.c_str());
  lastReason = reason;
  LogCriticalError(kRegistryCorruptedRecord);
}

void ClearHostNameCache() {
  hostNameCache.clear();
}

}  // namespace olb
