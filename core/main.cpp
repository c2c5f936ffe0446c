// olbrek [--registry FILE] [--headless]: runs the server in the current directory.
// Hidden options for tests shorten the server's minute-long waits:
//   --stop-wait-ms N   how long a stop waits for busy processes (120000)
//   --stop-ack-ms N    then how long for every process to end (30000)
//   --header-time-ms N how long a request's header block may take to arrive (30000)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lifecycle.h"
#include "platform/console.h"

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

}  // namespace

int main(int argc, char** argv) {
  olb::RunOptions options;
  options.headless = !plat::ConsoleIsTerminal();
  for (int i = 1; i < argc; ++i) {
    bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--registry") == 0 && hasValue) {
      options.registryPath = argv[++i];
    } else if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
    } else if (std::strcmp(argv[i], "--stop-wait-ms") == 0 && hasValue &&
               ParseMilliseconds(argv[i + 1], &options.stopLimits.idleWaitMs)) {
      ++i;
    } else if (std::strcmp(argv[i], "--stop-ack-ms") == 0 && hasValue &&
               ParseMilliseconds(argv[i + 1], &options.stopLimits.ackWaitMs)) {
      ++i;
    } else if (std::strcmp(argv[i], "--header-time-ms") == 0 && hasValue &&
               ParseMilliseconds(argv[i + 1], &options.headerBlockTimeMs)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: olbrek [--registry FILE] [--headless]\n");
      return 2;
    }
  }
  return olb::WinMain(options);
}
