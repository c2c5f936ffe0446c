// Checking a configuration before it is used: `olbrek --check`, and the first step of a
// reload, which runs that check in a separate process so that the tables the server is
// serving from are never touched by a configuration that turns out to be unusable.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sockets.h"

namespace olb {

// Loads the configuration in `registryPath` the way a start does (settings, users and
// groups, MIME types, directory mappings) without serving, and checks that its port can be
// bound at its listening address unless it is `servingPort` (the port this server already
// holds; 0 for none); on that port a changed address must be one of this machine's.
// Critical errors are quiet; the reason goes to standard error. Returns the exit status:
// 0 when the configuration would start, 1 when it would not.
int CheckConfiguration(const char* registryPath, uint16_t servingPort,
                       const plat::SocketAddress& servingAddress = {});

// The reload's first step: true when the configuration in `registryPath` would start.
// Otherwise writes one ERROR.TXT line and the reason on standard error, and the server
// goes on with the configuration it has; `reason` (when given) gets the reason too.
bool NewConfigurationAccepted(const char* registryPath, uint16_t servingPort,
                              const plat::SocketAddress& servingAddress,
                              std::string* reason = nullptr);

}  // namespace olb
