// The separator of this system's file paths, for the shared header platform/files.h; each
// backend folder has its own, found on the include path that CMake sets for the backend.
#pragma once

namespace plat {

// What ends the file name of a program here: programs have no suffix.
constexpr const char* kProgramSuffix = "";

constexpr char kPathSeparator = '/';

// True for a character that separates the names of a path on this system.
constexpr bool IsSystemSeparator(char c) { return c == '/'; }

}  // namespace plat
