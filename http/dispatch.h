// Resource dispatch: which resource and handler answer a parsed request.
#pragma once

#include "config/mappings.h"
#include "http/request.h"
#include "http/response.h"
#include "net/connection.h"

namespace olb {

constexpr size_t kPathSize = 260;  // working paths and URL texts: 259 characters and the NUL

// What a request names, by the one rule that dispatch answers with and that the quick
// answers follow (they give only kStaticFile, mapped without a credentials check). The
// checks are made in this order; each result stops them.
enum class RequestTarget {
  kTooLong,           // the URL's path or query does not fit kPathSize: 414
  kNotGranted,        // the mapping did not grant it: `mapResult` says why
  kEscapedZeroByte,   // the decoded path ends at a %00 and names another resource: 404
  kScript,            // in a CGI mapping
  kMethodNotAllowed,  // not GET or HEAD: 405
  kDirectoryUrl,      // a URL that names a directory (its local path ends in a separator)
  kImageMap,          // a file named *.map
  kStaticFile,        // any other file
};
struct RoutedRequest {
  RequestTarget target = RequestTarget::kTooLong;
  MapResult mapResult = MapNotFound;
  ScriptingKind scripting = ScriptingNone;
  int32_t allowListings = 0;
  char query[kPathSize] = {};
  char urlPath[kPathSize] = {};
  char localPath[kMapPathSize] = {};
  char localDirectory[kMapPathSize] = {};
  char matchedPrefix[kMapPathSize] = {};
};
// Splits the request's URL, maps its path with `asker` in `mode` and tells what it names.
void RouteRequest(RoutedRequest* route, const HttpRequest& request, MapAsker& asker,
                  MapMode mode);

// Answers a parsed request: what the answer was.
AnswerKind DispatchRequest(HttpRequest& request, Connection& connection);
// What the mapping rules check of a request and its connection; `remoteUser` receives the
// user a credentials check grants.
MapAsker MapAskerOf(HttpRequest& request, const Connection& connection);
void ServeSimpleRequest(HttpRequest& request, Connection& connection);
// Splits `url` at its first "?": 1 when there was one, else 0. Both outputs hold kPathSize
// bytes; a longer part is cut (the callers refuse such URLs before splitting).
int SplitQuery(char* query, char* path, const char* url);

}  // namespace olb
