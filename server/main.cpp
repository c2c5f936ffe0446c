// olbrek [--registry FILE] [--headless]: runs the server in the current directory.
// olbrek --check [--registry FILE]: says whether the configuration would start.
// Hidden options for tests shorten the server's minute-long waits:
//   --stop-wait-ms N   how long a stop waits for busy processes (120000)
//   --stop-ack-ms N    then how long for every process to end (30000)
//   --header-time-ms N how long a request's header block may take to arrive (30000)
//   --idle-time-ms N   how long a kept-alive connection may wait for its next request (180000)
//   --body-time-ms N   how long a request's body may take to arrive (30000, and a thirtieth
//                      of that more per 64 KiB it announces)
//   --log-check-ms N   how often the common log's name is checked for rotation (1000)
//   --file-check-ms N  how long a cached small file is trusted before it is checked (1000)
//   --activity-delay-ms N  how long activity lines may wait for the main thread (50)
//   --config-program PATH  the configuration program the console's "Configuration" runs
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "platform/console.h"
#include "platform/sockets.h"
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
    "       olbrek --check [--registry FILE]\n"
    "       olbrek --help | --version\n"
    "\n"
    "Serves the sites of the configuration FILE (default olbrek.reg) from the current\n"
    "directory. --headless prints the activity lines instead of drawing the console;\n"
    "--check loads the configuration and says why it would not start (exit status 1).\n";
constexpr const char* kVersion = "Olbrek 2.0\n";
constexpr long kHighestPort = 65535;

}  // namespace

int main(int argc, char** argv) {
  olb::RunOptions options;
  options.headless = !plat::ConsoleIsTerminal();
  bool check = false;
  long servingPort = 0;
  uint32_t servingAddress = plat::kAnyAddress;
  for (int i = 1; i < argc; ++i) {
    bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--registry") == 0 && hasValue) {
      options.registryPath = argv[++i];
    } else if (std::strcmp(argv[i], "--config-program") == 0 && hasValue) {
      options.configProgram = argv[++i];
    } else if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
    } else if (int* target = MillisecondOption(options, argv[i]);
               target != nullptr && hasValue && ParseMilliseconds(argv[i + 1], target)) {
      ++i;
    } else if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (std::strcmp(argv[i], "--serving-port") == 0 && hasValue) {
      // Given by a reload's check: the port the running server holds already.
      servingPort = olb::AtoL(argv[++i]);
      if (servingPort < 0 || servingPort > kHighestPort) servingPort = 0;
    } else if (std::strcmp(argv[i], "--serving-address") == 0 && hasValue) {
      // Given by a reload's check: the address the running server listens at.
      if (!plat::ParseIPv4(argv[++i], &servingAddress)) servingAddress = plat::kAnyAddress;
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::fputs(kVersion, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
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
