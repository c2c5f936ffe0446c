// The configuration check of `olbrek --check` and of every reload.
#include "server/config_check.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "config/config_check.h"
#include "config/settings.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "server/descriptor_budget.h"
#include "platform/console.h"
#include "platform/descriptors.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/syserror.h"

namespace olb {
namespace {

constexpr const char* kCheckOption = "--check";
constexpr const char* kRegistryOption = "--registry";
constexpr const char* kServingPortOption = "--serving-port";
constexpr const char* kServingAddressOption = "--serving-address";
// A check reads one file, may look up this machine's name and hashes one password.
constexpr int kCheckTimeoutMs = 30 * 1000;
constexpr size_t kCheckOutputLimit = 4096;

// The first line of the check's output, without its line end (CR LF on Windows).
std::string FirstLine(const std::string& text) {
  size_t end = text.find('\n');
  std::string line = text.substr(0, end == std::string::npos ? text.size() : end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int CheckConfiguration(const char* registryPath, uint16_t servingPort,
                       const plat::SocketAddress& servingAddress) {
  SetCriticalErrorsQuiet(true);
  // The limit the server would have, which it raises as far as it goes at its start.
  const int64_t descriptorLimit = plat::RaiseDescriptorLimit();
  StartNetwork();
  ConfigCheckResult result = ValidateConfiguration(registryPath, std::string());
  std::string limitNote = DescriptorLimitNote(descriptorLimit, Settings().maxProcesses);
  if (result.passed() && !limitNote.empty()) result.notes.push_back(limitNote);
  for (const std::string& refusal : result.refusals) plat::ConsoleReportError(refusal.c_str());
  // Notes come last: a reload names the first line as the reason of a refusal.
  struct NotesLast {
    const std::vector<std::string>& notes;
    ~NotesLast() {
      for (const std::string& note : notes) plat::ConsoleReportError(("note: " + note).c_str());
    }
  } notesLast{result.notes};
  if (!result.passed() || HadCriticalError()) return 1;
  const ServerSettings& s = Settings();
  bool portChanged = s.port != servingPort;
  if (portChanged || s.listenAddress != servingAddress) {
    // On the port the server holds, only the address is tried (at a port of the system's
    // choosing): the server's own socket would make the port look taken.
    plat::Socket probe;
    plat::ListenStage failed = plat::ListenStage::kNone;
    uint16_t port = portChanged ? s.port : 0;
    if (plat::ListenTcp(port, kListenBacklog, &probe, &failed, s.listenAddress) != 0) {
      std::string where = "\"Port\": port " + std::to_string(s.port);
      if (s.listenAddress.family != plat::kAddressFamilyNone) {
        char text[plat::kAddressTextSize];
        plat::FormatAddress(s.listenAddress, text);
        where += std::string(" at \"Listen Address\" ") + text;
      }
      std::string text = std::string(registryPath) + ": [HKEY_LOCAL_MACHINE\\" + kRootKeyPath +
                         "\\HTTPD] " + where +
                         " cannot be bound: " + plat::ErrorText(plat::LastSystemError());
      plat::ConsoleReportError(text.c_str());
      return 1;
    }
  }
  return HadCriticalError() ? 1 : 0;
}

bool NewConfigurationAccepted(const char* registryPath, uint16_t servingPort,
                              const plat::SocketAddress& servingAddress, std::string* reasonOut) {
  std::string port = std::to_string(servingPort);
  // Every address is the empty text, as in "Listen Address".
  char address[plat::kAddressTextSize];
  plat::FormatAddress(servingAddress, address);
  const char* argv[] = {"olbrek",           kCheckOption, kRegistryOption,       registryPath,
                        kServingPortOption, port.c_str(), kServingAddressOption, address,
                        nullptr};
  std::string output;
  int exitCode = -1;
  int rc = plat::RunSelfAndCollect(argv, kCheckTimeoutMs, kCheckOutputLimit, &output, &exitCode);
  if (rc == 0 && exitCode == 0) return true;
  std::string reason = FirstLine(output);
  if (rc != 0 || reason.empty())
    reason = "the check of " + std::string(registryPath) + " did not finish";
  // The check's own lines carry the "olbrek: " prefix already.
  constexpr std::string_view kPrefix = "olbrek: ";
  if (reason.compare(0, kPrefix.size(), kPrefix) == 0) reason.erase(0, kPrefix.size());
  plat::ConsoleReportError(("configuration not reloaded: " + reason).c_str());
  if (reasonOut != nullptr) *reasonOut = reason;
  std::string line = "Configuration not reloaded, the previous one stays: ";
  AppendPrintable(line, reason);
  LogError(line.c_str());
  return false;
}

}  // namespace olb
