// The canonical URL path. Every spelling of one path (escapes, backslashes, doubled
// separators) gives the same text, so a prefix rule cannot be walked around by another
// spelling of the same resource.
#include "config/url_path.h"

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

}  // namespace olb
