// The canonical URL path. Every spelling of one path (escapes, backslashes, doubled
// separators) gives the same text, so a prefix rule cannot be walked around by another
// spelling of the same resource.
#include "config/url_path.h"

#include <vector>

namespace olb {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // any other character counts as 0
}

// The byte that the escape "%" `high` `low` stands for.
char DecodeEscape(char high, char low) { return char(HexValue(high) * 16 + HexValue(low)); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

}  // namespace

bool CanonicalUrlPath(std::string_view urlPath, char* out, size_t size) {
  if (size == 0) return false;
  size_t length = 0;
  size_t i = 0;
  while (i < urlPath.size()) {
    char c = urlPath[i];
    if (c == '%' && urlPath.size() - i > 2) {
      c = DecodeEscape(urlPath[i + 1], urlPath[i + 2]);
      i += 3;
      if (c == '\0') break;  // a decoded zero byte ends the path
    } else {
      ++i;
    }
    if (c == '\\') c = '/';
    if (c == '/' && length > 0 && out[length - 1] == '/') continue;
    if (length + 1 >= size) {
      out[length] = '\0';
      return false;
    }
    out[length++] = c;
  }
  out[length] = '\0';
  return true;
}

bool HasEscapedZeroByte(std::string_view urlPath) {
  for (size_t i = 0; i < urlPath.size(); ++i) {
    if (urlPath[i] != '%' || urlPath.size() - i <= 2) continue;
    if (DecodeEscape(urlPath[i + 1], urlPath[i + 2]) == '\0') return true;
    i += 2;
  }
  return false;
}

PrefixSpelling MatchablePrefix(std::string_view name, std::string* matchable) {
  PrefixSpelling reason = PrefixSpelling::kMatchable;
  auto note = [&reason](PrefixSpelling found) {
    if (reason == PrefixSpelling::kMatchable || found < reason) reason = found;
  };
  // Escapes decoded once, every separator read as "/".
  std::string decoded;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && name.size() - i > 2 && IsHexDigit(name[i + 1]) && IsHexDigit(name[i + 2])) {
      c = DecodeEscape(name[i + 1], name[i + 2]);
      note(IsControl(c) ? PrefixSpelling::kControl : PrefixSpelling::kEscape);
      i += 2;
    } else if (c == '\\') {
      note(PrefixSpelling::kSlashes);
    }
    decoded.push_back(c == '\\' ? '/' : c);
  }
  // The names between the separators: empty ones are runs of "/", "." and ".." are resolved.
  bool rooted = !decoded.empty() && decoded[0] == '/';
  std::vector<std::string_view> names;
  std::string_view rest(decoded);
  if (rooted) rest.remove_prefix(1);
  // The loader drops one final "/" of the subkey name.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  for (size_t start = 0; !rest.empty();) {
    size_t end = rest.find('/', start);
    std::string_view part = rest.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..")
      note(part.empty() ? PrefixSpelling::kSlashes : PrefixSpelling::kDotNames);
    if (part == ".." && !names.empty()) names.pop_back();
    if (!part.empty() && part != "." && part != "..") names.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  matchable->clear();
  for (size_t i = 0; i < names.size(); ++i) {
    if (rooted || i > 0) matchable->push_back('/');
    matchable->append(names[i]);
  }
  std::string_view stored = name;
  if (!stored.empty() && stored.back() == '/') stored.remove_suffix(1);
  if (reason == PrefixSpelling::kMatchable && stored != *matchable)
    reason = PrefixSpelling::kSlashes;
  return reason;
}

}  // namespace olb
