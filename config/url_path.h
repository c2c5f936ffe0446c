// The canonical form of a URL path: the one spelling that access rules are matched on.
#pragma once

#include <cstddef>
#include <string_view>

namespace olb {

// Writes the canonical form of the still-encoded `urlPath` into `out` (room `size` bytes):
// every "%XY" decoded once (a character that is not a hex digit counts 0; a "%" with fewer
// than two characters after it stays as it is), every "\" made "/", and every run of "/"
// made one. A decoded zero byte ends the path. The result is never decoded again.
// False when it does not fit (`out` then holds what fit).
[[nodiscard]] bool CanonicalUrlPath(std::string_view urlPath, char* out, size_t size);

// True when an escape of the still-encoded `urlPath` decodes to a zero byte ("%00", and
// "%zz" and the like, whose characters count 0). Such a path names no file: the text before
// the zero byte would name another resource.
[[nodiscard]] bool HasEscapedZeroByte(std::string_view urlPath);

}  // namespace olb
