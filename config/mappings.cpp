// Directory mappings: the table of URL prefixes from the "Directory Mappings" key, and
// MapRequestPath, which applies a mapping's rules and builds the local path of a URL.
#include "config/mappings.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/published.h"
#include "base/text.h"
#include "config/registry.h"
#include "config/settings.h"
#include "config/url_path.h"
#include "config/users.h"
#include "log/error_log.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace olb {
namespace {

constexpr size_t kPrefixBuffer = 260;  // a subkey name: 259 characters
constexpr size_t kDirectoryBuffer = 260;
constexpr size_t kRuleBuffer = 100;  // "Scripting", "Authorized User", "Authorized Location"
constexpr size_t kKeyPathSize = 64;
constexpr int kAddressBytes = 4;
// An IPv6 client of a class A, B or C mapping is compared on this many leading bytes
// (its /64 network); of class D on all of them.
constexpr size_t kIPv6NetworkBytes = 8;

struct DirectoryMappingTable {
  int32_t count = 0;
  std::vector<std::string> prefixes;
  std::vector<int32_t> prefixLengths;
  std::vector<DirectoryMapping> mappings;
};

// Loading fills the staged table; connections read the published one they pinned.
Published<DirectoryMappingTable>& publishedMappings = *new Published<DirectoryMappingTable>;
DirectoryMappingTable& mappingTable = publishedMappings.Staged();

bool Corrupted() {
  ReportCorruptedRegistry();
  return false;
}

LocationClass ParseLocation(const char* text) {
  struct Name {
    const char* text;
    LocationClass location;
  };
  static constexpr Name kNames[] = {
      {"Anywhere", LocationAnywhere},     {"Class A Subnet", LocationClassA},
      {"Class B Subnet", LocationClassB}, {"Class C Subnet", LocationClassC},
      {"Class D Subnet", LocationClassD},
  };
  for (const Name& name : kNames)
    if (EqualsNoCase(text, name.text)) return name.location;
  return LocationAnywhere;
}

// Reads one subkey's rules. False after the corrupted registry was reported.
bool LoadMapping(const RegKey& key, DirectoryMapping* mapping) {
  char directory[kDirectoryBuffer];
  if (RegQueryText(key, "Local Directory", directory, sizeof(directory)) != kRegOk)
    return Corrupted();
  if (ReadRegistryFlag("Allow Directory Listings", key, &mapping->allowDirectoryListings) != 0)
    return Corrupted();
  char scripting[kRuleBuffer];
  if (RegQueryText(key, "Scripting", scripting, sizeof(scripting)) != kRegOk)
    return Corrupted();
  char user[kRuleBuffer];
  if (RegQueryText(key, "Authorized User", user, sizeof(user)) != kRegOk)
    return Corrupted();
  char location[kRuleBuffer];
  if (RegQueryText(key, "Authorized Location", location, sizeof(location)) != kRegOk)
    return Corrupted();
  mapping->localDirectory = directory;
  mapping->scripting = EqualsNoCase(scripting, "CGI") ? ScriptingCgi : ScriptingNone;
  mapping->authorizedUser = user;
  mapping->authorizedLocation = ParseLocation(location);
  return true;
}

// Longest prefix first; entries of equal length keep their enumeration order.
void SortTable(DirectoryMappingTable& table) {
  int32_t count = table.count;
  if (count < 2) return;
  for (int32_t end = count; end > 1; --end) {
    for (int32_t i = 0; i + 1 < end; ++i) {
      if (table.prefixLengths[i] < table.prefixLengths[i + 1]) {
        std::swap(table.prefixes[i], table.prefixes[i + 1]);
        std::swap(table.prefixLengths[i], table.prefixLengths[i + 1]);
        std::swap(table.mappings[i], table.mappings[i + 1]);
      }
    }
  }
}

// Builds the local path: the local directory without one final separator, then the rest
// of the canonical URL path with "/" made the native separator. False when the result
// would not fit kMapPathSize.
bool BuildLocalPath(char* localPath, const std::string& localDirectory, std::string_view rest) {
  size_t length = localDirectory.size();
  if (length >= kMapPathSize) return false;
  std::memcpy(localPath, localDirectory.data(), length);
  if (length > 0 && plat::IsPathSeparator(localPath[length - 1])) --length;
  if (length + rest.size() >= kMapPathSize) {
    localPath[length] = '\0';
    return false;
  }
  for (char c : rest) localPath[length++] = c == '/' ? plat::kPathSeparator : c;
  localPath[length] = '\0';
  return true;
}

// The dot rule: a separator of either kind followed by "." names ".", ".." or a dot file.
bool HasDotName(const char* path) {
  for (const char* p = path; *p != '\0'; ++p)
    if (plat::IsPathSeparator(*p) && p[1] == '.') return true;
  return false;
}

}  // namespace

void LoadDirectoryMappings() {
  PublishOnReturn<DirectoryMappingTable> publish(publishedMappings);
  DirectoryMappingTable& table = mappingTable;
  table = DirectoryMappingTable{};
  FixedText<kKeyPathSize> path;
  (void)path.assign(kRootKeyPath);
  (void)path.append("\\Directory Mappings");
  RegKey key;
  if (OpenRegKey(nullptr, path.c_str(), &key) != kRegOk) {
    Corrupted();
    return;
  }
  long count = 0;
  if (ReadRegistryNumber("Number of Directories", key, kAnyConfigNumber, &count) != 0) {
    Corrupted();
    return;
  }
  for (long index = 0; index < count; ++index) {
    char name[kPrefixBuffer];
    if (EnumRegKey(key, int(index), name, sizeof(name)) != kRegOk) {
      Corrupted();
      return;
    }
    RegKey subkey;
    if (OpenRegKey(&key, name, &subkey) != kRegOk) {
      Corrupted();
      return;
    }
    size_t length = strlen(name);
    if (length > 0 && name[length - 1] == '/') name[--length] = '\0';
    DirectoryMapping mapping;
    if (!LoadMapping(subkey, &mapping)) return;
    if (CloseRegKey(&subkey) != 0) LogError("Error closing directory key");
    table.prefixes.emplace_back(name, length);
    table.prefixLengths.push_back(int32_t(length));
    table.mappings.push_back(std::move(mapping));
    table.count = int32_t(index + 1);
  }
  SortTable(table);
  if (CloseRegKey(&key) != 0) LogError("Error closing registry key");
}

void FreeDirectoryMappings() {
  publishedMappings.Clear();
}

bool LocationAllows(LocationClass location, const plat::SocketAddress& clientAddress,
                    const plat::SocketAddress& reachedAddress) {
  if (location == LocationAnywhere) return true;
  int bytes = int(location);
  if (bytes < 1 || bytes > kAddressBytes) return true;
  const plat::SocketAddress client = plat::Unmapped(clientAddress);
  const plat::SocketAddress own = plat::Unmapped(reachedAddress);
  // Without an address of its own the server cannot tell a subnet: refuse everyone.
  if (plat::IsUnspecified(own) || client.family != own.family) return false;
  if (own.family == plat::kAddressFamilyInet6) {
    size_t compared = location == LocationClassD ? plat::kIPv6AddressBytes : kIPv6NetworkBytes;
    return std::memcmp(client.address6.data(), own.address6.data(), compared) == 0;
  }
  // Network byte order: the bytes in memory are the dotted-decimal octets, leftmost first.
  uint8_t clientBytes[kAddressBytes];
  uint8_t ownBytes[kAddressBytes];
  std::memcpy(clientBytes, &client.address, sizeof(clientBytes));
  std::memcpy(ownBytes, &own.address, sizeof(ownBytes));
  return std::memcmp(clientBytes, ownBytes, size_t(bytes)) == 0;
}

MapResult MapRequestPath(ScriptingKind* scripting, int32_t* allowListings, char* localPath,
                         char* localDirectory, char* matchedPrefix, MapAsker& asker,
                         const char* urlPath, MapMode mode) {
  const DirectoryMappingTable& table = publishedMappings.Get();
  // Prefixes are matched on the canonical path, so that no other spelling of a protected
  // path falls through to a less protected mapping.
  char canonical[kMapPathSize];
  bool fits = CanonicalUrlPath(urlPath, canonical, sizeof(canonical));
  std::string_view url(canonical);
  int32_t found = -1;
  for (int32_t i = 0; i < table.count; ++i) {
    size_t length = size_t(table.prefixLengths[i]);
    if (!StartsWithNoCase(url, table.prefixes[i])) continue;
    char next = length < url.size() ? url[length] : '\0';
    if (next == '\0' || next == '/' || next == '\\') {
      found = i;
      break;
    }
  }
  if (found < 0) return MapNotFound;

  const DirectoryMapping& mapping = table.mappings[found];
  // Most mappings allow every location: the socket is asked for the address the client
  // reached only when a location class is to be compared.
  if (mapping.authorizedLocation != LocationAnywhere && !asker.reachedKnown) {
    asker.reachedAddress =
        asker.socket != nullptr ? plat::LocalAddressOf(*asker.socket) : plat::SocketAddress{};
    asker.reachedKnown = true;
  }
  const std::string& prefix = table.prefixes[found];
  CopyText(matchedPrefix, kMapPathSize, prefix);
  CopyText(localDirectory, kMapPathSize, mapping.localDirectory);
  CopyText(localPath, kMapPathSize, mapping.localDirectory);
  *allowListings = mapping.allowDirectoryListings;
  *scripting = mapping.scripting;

  if (!LocationAllows(mapping.authorizedLocation, asker.clientAddress,
                      asker.reachedAddress))
    return MapDenied;

  if (!EqualsNoCase(mapping.authorizedUser, "Anyone")) {
    if (mode == kMapWithoutCredentials) return MapNeedsCredentials;
    if (asker.authorization[0] == '\0') return MapDenied;
    if (!CheckCredentials(asker.remoteUser, mapping.authorizedUser.c_str(),
                          asker.authorization))
      return MapDenied;
  }

  if (!fits || !BuildLocalPath(localPath, mapping.localDirectory, url.substr(prefix.size())))
    return MapTooLong;
  if (HasDotName(localPath)) return MapForbidden;
  return MapGranted;
}

}  // namespace olb
