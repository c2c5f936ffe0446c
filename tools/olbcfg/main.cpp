// Entry point of olbcfg, the configuration program that edits the registry file.
#include <cstdio>
#include <string>

#include "tools/olbcfg/commands.h"

int main(int argc, char** argv) {
  std::string out;
  std::string err;
  int status = olb::RunOlbcfg(argc, argv, &out, &err);
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return status;
}
