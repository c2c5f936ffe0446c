// olbrek [--registry FILE] [--headless]: runs the server in the current directory.
#include <cstdio>
#include <cstring>

#include "core/lifecycle.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  olb::RunOptions options;
  options.headless = !plat::ConsoleIsTerminal();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--registry") == 0 && i + 1 < argc) {
      options.registryPath = argv[++i];
    } else if (std::strcmp(argv[i], "--headless") == 0) {
      options.headless = true;
    } else {
      std::fprintf(stderr, "usage: olbrek [--registry FILE] [--headless]\n");
      return 2;
    }
  }
  return olb::WinMain(options);
}
