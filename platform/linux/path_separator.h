// The separator of this system's file paths, for the shared header platform/files.h; each
// backend folder has its own, found on the include path that CMake sets for the backend.
#pragma once

namespace plat {

constexpr char kPathSeparator = '/';

}  // namespace plat
