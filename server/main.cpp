// olbrek [--registry FILE] [--headless]: runs the server in the current directory.
// olbrek --check [--registry FILE]: says whether the configuration would start.
// olbrek --serve DIR [--port N] [--https [--https-port N]] [--headless]: serves DIR with
// the default configuration, built in memory (with --https a certificate made in memory).
// Hidden options for tests shorten the server's minute-long waits:
//   --stop-wait-ms N   how long a stop waits for busy processes (120000)
//   --stop-ack-ms N    then how long for every process to end (30000)
//   --header-time-ms N how long a request's header block may take to arrive (30000)
//   --idle-time-ms N   how long a connection may wait for its next request (180000)
//   --body-time-ms N   how long a request's body may take to arrive (30000, and a thirtieth
//                      of that more per 64 KiB it announces)
//   --log-check-ms N   how often the common log's name is checked for rotation (1000)
//   --file-check-ms N  how long a cached small file is trusted before it is checked (1000)
//   --activity-delay-ms N  how long activity lines may wait for the main thread (50)
//   --config-program PATH  the configuration program the console's "Configuration" runs
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "base/version.h"
#include "config/config_defaults.h"
#include "config/config_numbers.h"
#include "config/regfile.h"
#include "config/registry.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/native_registry.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "server/config_check.h"
#include "server/lifecycle.h"

namespace {

// A count of milliseconds from the command line: 0 and above, at most a day.
bool ParseMilliseconds(const char* text, int* out) {
  constexpr long kMaxMs = 24L * 60 * 60 * 1000;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > kMaxMs) return false;
  *out = int(value);
  return true;
}

// The hidden options that take a count of milliseconds, and the setting each one sets.
int* MillisecondOption(olb::RunOptions& options, const char* name) {
  struct Option {
    const char* name;
    int* target;
  };
  const Option table[] = {
      {"--stop-wait-ms", &options.stopLimits.idleWaitMs},
      {"--stop-ack-ms", &options.stopLimits.ackWaitMs},
      {"--header-time-ms", &options.headerBlockTimeMs},
      {"--idle-time-ms", &options.idleTimeMs},
      {"--body-time-ms", &options.bodyTimeMs},
      {"--log-check-ms", &options.logCheckMs},
      {"--file-check-ms", &options.fileCheckMs},
      {"--activity-delay-ms", &options.activityDelayMs},
  };
  for (const Option& option : table)
    if (std::strcmp(name, option.name) == 0) return option.target;
  return nullptr;
}

constexpr const char* kUsage =
    "usage: olbrek [--registry FILE] [--headless]\n"
    "       olbrek --serve DIR [--port N] [--https [--https-port N]] [--headless]\n"
    "       olbrek --check [--registry FILE]\n"
    "       olbrek --help | --version\n"
    "\n"
    "Serves the sites of the configuration FILE (default olbrek.reg) from the current\n"
    "directory. --headless prints the activity lines instead of drawing the console;\n"
    "--serve serves the folder DIR at once, with listings, on port N (default 8080), with\n"
    "the configuration 'olbcfg init --root DIR --port N' would write, kept in memory;\n"
    "with --https also over HTTPS on port N (default 8443), with a self-signed\n"
    "certificate made in memory whose SHA-256 fingerprint is printed;\n"
    "--check loads the configuration and says why it would not start (exit status 1).\n"
    "See olbrek(1).\n";
constexpr long kHighestPort = 65535;
// --serve --https: the HTTPS port unless --https-port names one, and how long the
// certificate made for the run is valid.
constexpr long kServedHttpsPort = 8443;
constexpr int kServedCertificateDays = 30;
constexpr int kUsageStatus = 2;

// The configuration of `--serve`: olbcfg init's for the folder and port, as a registry
// file's text. Its own folders for logs and the scripts' files are made in the current
// directory, as init makes them beside its file. 0, or -1 after saying why on stderr.
int BuildServedConfiguration(std::string folder, const char* portText, bool https,
                             const char* httpsPortText, olb::RunOptions* options) {
  olb::DefaultSite site;
  if (portText != nullptr && !olb::ParseConfigNumber(portText, olb::kPortRange, &site.port)) {
    std::fprintf(stderr, "olbrek: --port \"%s\": %s is needed\n",
                 olb::Printable(portText).c_str(), olb::ConfigNumberRule(olb::kPortRange).c_str());
    return -1;
  }
  if (https) {
    site.httpsPort = kServedHttpsPort;
    if (httpsPortText != nullptr &&
        !olb::ParseConfigNumber(httpsPortText, olb::kPortRange, &site.httpsPort)) {
      std::fprintf(stderr, "olbrek: --https-port \"%s\": %s is needed\n",
                   olb::Printable(httpsPortText).c_str(),
                   olb::ConfigNumberRule(olb::kPortRange).c_str());
      return -1;
    }
    if (site.httpsPort == site.port) {
      std::fprintf(stderr, "olbrek: --https-port: the HTTPS port must differ from --port\n");
      return -1;
    }
    if (const char* unavailable = plat::TlsUnavailableReason()) {
      std::fprintf(stderr, "olbrek: --https: %s\n", unavailable);
      return -1;
    }
    plat::SelfSignedPair pair;
    if (plat::MakeSelfSignedPair({"localhost", "127.0.0.1", "::1"}, kServedCertificateDays,
                                 plat::UnixTimeMs() / 1000, &pair) != 0) {
      std::fprintf(stderr, "olbrek: --https: no certificate could be made\n");
      return -1;
    }
    options->certificatePem = std::move(pair.certificatePem);
    options->keyPem = std::move(pair.keyPem);
    std::printf("HTTPS certificate made for this run, SHA-256 fingerprint %s\n",
                pair.fingerprint.c_str());
    (void)std::fflush(stdout);
  }
  const std::string given = folder;
  while (folder.size() > 1 && plat::IsPathSeparator(folder.back())) folder.pop_back();
  if (plat::GetPathKind(folder.c_str()) != plat::PathKind::kDirectory) {
    std::fprintf(stderr, "olbrek: --serve \"%s\": no such folder\n",
                 olb::Printable(given).c_str());
    return -1;
  }
  // The root of a file system ("/", "C:\\", or a path that leads there) would open every
  // file of the machine to every client that reaches the port.
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(given, ec);
  if (!ec && real == real.root_path()) {
    std::fprintf(stderr,
                 "olbrek: --serve \"%s\": the root of the file system is not served, since "
                 "every file of this machine would be open to the network; name the site's "
                 "own folder\n",
                 olb::Printable(given).c_str());
    return -1;
  }
  site.root = folder;
  olb::RegTree tree;
  olb::BuildDefaultConfiguration(site, &tree);
  options->registryText = olb::FormatRegFile(tree);
  options->registryPath = "--serve " + folder;
  for (const char* made : {olb::kDefaultLogsFolder, olb::kDefaultPipesFolder})
    if (plat::MakeDirectory(made) != 0)
      std::fprintf(stderr, "olbrek: note: cannot create the folder %s\n", made);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  olb::RunOptions options;
  options.headless = !plat::ConsoleIsTerminal();
  // Where the system has a registry of its own, the configuration lives there unless a file
  // is named.
  if (plat::HasNativeRegistry()) options.registryPath = olb::kNativeStoreName;
  bool check = false;
  bool registryGiven = false;
  const char* served = nullptr;
  const char* servedPort = nullptr;
  bool servedHttps = false;
  const char* servedHttpsPort = nullptr;
  long servingPort = 0;
  plat::SocketAddress servingAddress;
  for (int i = 1; i < argc; ++i) {
    bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--registry") == 0 && hasValue) {
      options.registryPath = argv[++i];
      registryGiven = true;
    } else if (std::strcmp(argv[i], "--config-program") == 0 && hasValue) {
      options.configProgram = argv[++i];
    } else if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
      options.headlessAsked = true;
    } else if (int* target = MillisecondOption(options, argv[i]);
               target != nullptr && hasValue && ParseMilliseconds(argv[i + 1], target)) {
      ++i;
    } else if (std::strcmp(argv[i], "--serve") == 0 && hasValue) {
      served = argv[++i];
    } else if (std::strcmp(argv[i], "--port") == 0 && hasValue) {
      servedPort = argv[++i];
    } else if (std::strcmp(argv[i], "--https") == 0) {
      servedHttps = true;
    } else if (std::strcmp(argv[i], "--https-port") == 0 && hasValue) {
      servedHttpsPort = argv[++i];
    } else if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--serving-port") == 0 && hasValue) {
      // Given by a reload's check: the port the running server holds already.
      servingPort = olb::AtoL(argv[++i]);
      if (servingPort < 0 || servingPort > kHighestPort) servingPort = 0;
    } else if (std::strcmp(argv[i], "--serving-address") == 0 && hasValue) {
      // Given by a reload's check: the address the running server listens at.
      if (!olb::ParseListenAddress(argv[++i], &servingAddress)) servingAddress = {};
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Olbrek %s (commit %s)\n", olb::kReleaseVersion, olb::kBuildCommit);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return kUsageStatus;
    }
  }
  // --port belongs to --serve; a registry names its own port.
  if ((served == nullptr && (servedPort != nullptr || servedHttps)) ||
      (servedHttpsPort != nullptr && !servedHttps) || (served != nullptr && check)) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  if (served != nullptr && registryGiven) {
    std::fprintf(stderr,
                 "olbrek: --serve serves a folder with a configuration of its own, kept in "
                 "memory: --registry cannot be given with it\n");
    return kUsageStatus;
  }
  if (served != nullptr && BuildServedConfiguration(served, servedPort, servedHttps, servedHttpsPort,
                                                    &options) != 0)
    return kUsageStatus;
  if (check) {
    int status = olb::CheckConfiguration(options.registryPath.c_str(), uint16_t(servingPort),
                                         servingAddress);
    if (status == 0)
      std::printf("%s: the configuration would start\n", options.registryPath.c_str());
    (void)plat::ConsoleFlush();
    return status;
  }
  return olb::RunServer(options);
}
