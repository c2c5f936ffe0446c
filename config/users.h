// Users and groups, and the Basic credentials check with its cache of recent successes.
#pragma once

#include <cstddef>

namespace olb {

// The user name of checked credentials, with its terminating zero.
constexpr size_t kRemoteUserSize = 48;

void LoadUsersAndGroups();
void FreeUsersAndGroups();
// True when the Basic credentials in `authorization` name `authorizedName` or a member of
// the group of that name. `userName` (kRemoteUserSize bytes) receives the claimed user name.
bool CheckCredentials(char* userName, const char* authorizedName, const char* authorization);
// Decodes "Basic <base64>" into user name and password (buffers of 100 bytes each).
void DecodeBasicCredentials(char* password, char* userName, const char* authorization);

}  // namespace olb
