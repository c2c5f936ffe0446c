// The separator of this system's file paths, for the shared header platform/files.h. Windows
// writes '\' and accepts '/' as well (platform/files.h: IsPathSeparator).
#pragma once

namespace plat {

// What ends the file name of a program here: a program file ends in .exe.
constexpr const char* kProgramSuffix = ".exe";

constexpr char kPathSeparator = '\\';

// True for a character that separates the names of a path on this system: the system
// also takes "/".
constexpr bool IsSystemSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace plat
