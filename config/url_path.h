// The canonical form of a URL path: the one spelling that access rules are matched on.
#pragma once

#include <cstddef>
#include <string>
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

// Why a mapping prefix differs from every canonical request path that could begin with it,
// in the order the spelling is mended.
enum class PrefixSpelling {
  kMatchable,  // a canonical request path can equal it
  kControl,    // an escape that stands for a control character, which no prefix can hold
  kEscape,     // an escape "%XY": prefixes are compared with the decoded path
  kSlashes,    // "\", two slashes in a row, or a final "/" beyond the one the loader drops
  kDotNames,   // a "." or ".." name, which clients resolve before they send a path
};

// The spelling of the mapping prefix `name` (a subkey name of the mappings) that canonical
// request paths can begin with: each "%XY" of two hex digits decoded, "\" read as "/", runs
// of "/" as one, "." and ".." names resolved, and no final "/" ("" for the root). A "%" that
// is not followed by two hex digits stays: a request reaches it as "%25". Returns the first
// reason the two differ (a control character before the others), kMatchable when `name` without one final "/" is `*matchable`.
PrefixSpelling MatchablePrefix(std::string_view name, std::string* matchable);

}  // namespace olb
