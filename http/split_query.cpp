// Splitting a request URL into its path and its query string. Kept apart from the
// dispatcher so that it can be used and tested without the response writers.
#include <cstring>

#include "base/text.h"
#include "http/dispatch.h"

namespace olb {

int SplitQuery(char* query, char* path, const char* url) {
  const char* mark = strchr(url, '?');
  if (mark == nullptr) {
    CopyText(path, kPathSize, url, strlen(url));
    query[0] = '\0';
    return 0;
  }
  CopyText(path, kPathSize, url, size_t(mark - url));
  CopyText(query, kPathSize, mark + 1, strlen(mark + 1));
  return 1;
}

}  // namespace olb
