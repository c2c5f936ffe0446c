// The security of the files that may hold secrets (the configuration file with its password
// hashes, request bodies, a script's scratch files): only the program's own user and the
// system may open them, whatever the folder would pass on. (An administrator can still
// take a file over, as everywhere on Windows.)
#pragma once

#include "platform/win32/windows_api.h"

namespace plat {

// Attributes for CreateFileA that give a new file that protected list of access; null
// when they could not be built (the file then takes its folder's), so a caller passes it
// on either way.
SECURITY_ATTRIBUTES* OwnerOnlyAttributes();

// For a file that was already there: true when the program's user owns it and it now has
// that list of access alone. The handle needs READ_CONTROL and WRITE_DAC.
bool MakeOwnerOnly(HANDLE file);

}  // namespace plat
