// The "#!" line at the head of a script, read the same way on every system.
#pragma once

#include <string>

#include "platform/files.h"

namespace plat {

// The program that the script's first line names after "#!", and the rest of that line
// without its outer blanks as one argument (empty when none), as the kernel reads it. 0, or
// -1 when the line names none or is longer than the part of the script that is read.
[[nodiscard]] int ReadInterpreterLine(const FileHandle& script, std::string* program,
                                      std::string* argument);

}  // namespace plat
