// Directory mappings: URL prefixes tied to local directories with their rules, and the
// lookup that maps a URL path to a local path.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sockets.h"


namespace olb {

enum ScriptingKind : int32_t { ScriptingNone = 0, ScriptingCgi = 2 };
enum LocationClass : int32_t {
  LocationAnywhere = 0,
  LocationClassA = 1,
  LocationClassB = 2,
  LocationClassC = 3,
  LocationClassD = 4,
};

struct DirectoryMapping {
  std::string localDirectory;
  int32_t allowDirectoryListings = 0;
  ScriptingKind scripting = ScriptingNone;
  std::string authorizedUser;
  LocationClass authorizedLocation = LocationAnywhere;
};

enum MapResult : int {
  MapNotFound = -1,
  MapGranted = 0,
  MapDenied = 1,
  MapForbidden = 2,
  // The decoded local path would not fit its 259 characters; never cut into another path.
  MapTooLong = 3,
  // Only with kMapWithoutCredentials: the mapping has a user rule, nothing was checked.
  MapNeedsCredentials = 4,
};

// kMapWithoutCredentials maps only where no credentials check is needed.
enum MapMode : int { kMapFull = 0, kMapWithoutCredentials = 1 };

// Who asks for a path: what the mapping rules check.
struct MapAsker {
  plat::SocketAddress clientAddress = {};
  // The address of ours the client connected to (none when it could not be told). Most
  // mappings have no location class: while `reachedKnown` is false, it is asked of
  // `socket` only when a location class is compared, and kept here for the next request.
  plat::SocketAddress reachedAddress = {};
  bool reachedKnown = true;
  const plat::Socket* socket = nullptr;
  const char* authorization = "";  // the request's Authorization text, "" when none
  char* remoteUser = nullptr;  // kRemoteUserSize bytes: the user name of checked credentials
};

// The location rule: true when `client` may use a mapping of class `location`, compared
// with `reached`, the address of this machine that the client connected to. An IPv4
// client shares the first one to four bytes (classes A to D); an IPv6 client shares the
// /64 network (classes A, B and C) or the whole address (class D). A mapped IPv4 address
// counts as that IPv4 address; without an address of its own every class refuses.
bool LocationAllows(LocationClass location, const plat::SocketAddress& client,
                    const plat::SocketAddress& reached);

void LoadDirectoryMappings();
void FreeDirectoryMappings();
// The three text outputs are buffers of kMapPathSize bytes. `urlPath` is still encoded;
// the prefix is matched on its canonical form (CanonicalUrlPath), which also gives the
// rest of the local path.
constexpr size_t kMapPathSize = 260;
MapResult MapRequestPath(ScriptingKind* scripting, int32_t* allowListings, char* localPath,
                         char* localDirectory, char* matchedPrefix, MapAsker& asker,
                         const char* urlPath,
                         MapMode mode = kMapFull);

}  // namespace olb
