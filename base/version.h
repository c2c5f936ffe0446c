// The release and the source it was built from, as `--version` tells them. Both texts come
// from the build: the release from the project's one version in CMake, the commit from the
// checkout (or "unknown" for sources outside one).
#pragma once

namespace olb {

extern const char kReleaseVersion[];  // "2.0"
extern const char kBuildCommit[];     // the short commit id, "-modified" added for local edits

}  // namespace olb
