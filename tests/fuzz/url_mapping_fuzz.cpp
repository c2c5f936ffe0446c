// The URL lookup of the directory mappings with its percent decoding: any URL path maps
// to one of the outcomes, and a granted one names a path inside its mapped directory that
// holds no dot name.
#include <cstring>
#include <fstream>
#include <string>

#include "config/mappings.h"
#include "config/registry.h"
#include "config/users.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/registry_builder.h"

namespace {

constexpr size_t kUrlPathRoom = 260;  // the dispatcher's working texts
constexpr int kAnyPort = 8080;

// The flag keeps the registry file and the mapping tables from being built again for each input.
// It is set before the work, which is fine because PropertyFailed does not return.
void LoadMappingsOnce() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  // Must come before the write below: olbrek.reg is a relative name and lands in whatever
  // directory is current.
  olbfuzz::EnterRunDirectory();
  olbtest::RegistryBuilder registry(kAnyPort);
  // Drops the mappings the builder starts with, so the table holds just the six below, some
  // nested: /docs/deep lies under /docs but leads to another directory.
  registry.AddUser("alice", "Secret").ClearMappings();
  registry.AddMapping("/", "www", true);
  registry.AddMapping("/docs", "www/docs", true);
  registry.AddMapping("/docs/deep", "elsewhere");
  registry.AddMapping("/cgi-bin", "scripts", false, "CGI");
  registry.AddMapping("/private", "www/private", false, "None", "alice");
  registry.AddMapping("/lan", "lan", false, "None", "Anyone", "C");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before RegistryLoad opens it.
  std::ofstream("olbrek.reg", std::ios::binary) << registry.Text();
  std::string error;
  if (olb::RegistryLoad("olbrek.reg", &error) != 0) olbfuzz::PropertyFailed(error.c_str());
  olb::LoadDirectoryMappings();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadMappingsOnce();
  std::string urlPath = olbfuzz::AsField(data, size, kUrlPathRoom);
  char remoteUser[olb::kRemoteUserSize] = "";
  olb::MapAsker asker;
  // The first octet sits in the lowest byte: 0x7F is 127, then 00, 00 and 01.
  asker.clientAddress = plat::IPv4SocketAddress(0x0100007F);   // 127.0.0.1
  asker.reachedAddress = plat::IPv4SocketAddress(0x0501A8C0);  // 192.168.1.5
  asker.remoteUser = remoteUser;
  olb::ScriptingKind scripting = olb::ScriptingNone;
  int32_t listings = 0;
  char localPath[olb::kMapPathSize];
  char localDirectory[olb::kMapPathSize];
  char matchedPrefix[olb::kMapPathSize];
  olb::MapResult result = olb::MapRequestPath(&scripting, &listings, localPath, localDirectory,
                                              matchedPrefix, asker, urlPath.c_str());
  if (result != olb::MapGranted) return 0;
  if (std::strncmp(localPath, localDirectory, std::strlen(localDirectory)) != 0)
    olbfuzz::PropertyFailed("a granted path outside its mapped directory");
  // Catches "/../" as well as "/.name"; a dot inside a name, as in "/a.txt", passes.
  if (std::strstr(localPath, "/.") != nullptr)
    olbfuzz::PropertyFailed("a granted path with a dot name");
  return 0;
}
