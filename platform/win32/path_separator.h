// The separator of this system's file paths, for the shared header platform/files.h. Windows
// writes '\' and accepts '/' as well (platform/files.h: IsPathSeparator).
#pragma once

namespace plat {

constexpr char kPathSeparator = '\\';

}  // namespace plat
