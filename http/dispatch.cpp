// Resource dispatch: chooses the answer to a parsed request (static file, redirect,
// directory listing, image map, CGI script or error page), and the HTTP/0.9 answer.
#include "http/dispatch.h"

#include <cstring>
#include <string_view>

#include "base/text.h"
#include "config/mappings.h"
#include "config/mime.h"
#include "config/settings.h"
#include "config/url_path.h"
#include "http/generators.h"
#include "http/response.h"
#include "net/socket_layer.h"
#include "platform/files.h"

namespace olb {

MapAsker MapAskerOf(HttpRequest& request, const Connection& connection) {
  MapAsker asker;
  asker.clientAddress = connection.clientAddress;
  asker.reachedAddress = connection.reachedAddress;
  asker.reachedKnown = !connection.reachedAddressPending;
  asker.socket = &connection.socket;
  asker.authorization = request.authorization.c_str();
  asker.remoteUser = request.remoteUser.data;
  return asker;
}

namespace {

using PathText = FixedText<kPathSize>;

// Maps `urlPath` for the request, keeping the address the client reached if the mapping
// had to ask for it.
MapResult MapForRequest(ScriptingKind* scripting, int32_t* allowListings, char* localPath,
                        char* localDirectory, char* matchedPrefix, HttpRequest& request,
                        Connection& connection, const char* urlPath, MapMode mode = kMapFull) {
  MapAsker asker = MapAskerOf(request, connection);
  MapResult result = MapRequestPath(scripting, allowListings, localPath, localDirectory,
                                    matchedPrefix, asker, urlPath, mode);
  connection.reachedAddress = asker.reachedAddress;
  connection.reachedAddressPending = !asker.reachedKnown;
  return result;
}

constexpr std::string_view kSimpleNotFound = "File not found";
constexpr std::string_view kSimpleIoError = "File IO Error";
constexpr const char kSeparator[2] = {plat::kPathSeparator, '\0'};

void SendNotFound(const HttpRequest& request, Connection& connection) {
  SendErrorResponse(request, connection, "Could not find the requested element", "File Not Found",
                    404);
}

// Every working text of a dispatch (URL path, query, local path, index path, script path,
// redirect location) holds 259 characters. A request whose text would not fit is refused
// with 414 instead of being cut: a cut path would name a different resource.
void SendTooLong(const HttpRequest& request, Connection& connection) {
  SendErrorResponse(request, connection, "Request-URI too long", "Request-URI Too Long", 414);
}

bool Exists(const char* path) {
  return plat::GetPathKind(path) != plat::PathKind::kMissing;
}

// The site's origin as the connection reached it (SiteOrigin) + the URL path as the client
// sent it + `addition`. False when the location does not fit.
bool BuildLocation(PathText* location, const Connection& connection, std::string_view urlPath,
                   std::string_view addition) {
  location->clear();
  return location->append(SiteOrigin(connection)) && location->append(urlPath) &&
         location->append(addition);
}

void Redirect(const HttpRequest& request, Connection& connection, std::string_view urlPath,
              std::string_view addition) {
  PathText location;
  if (!BuildLocation(&location, connection, urlPath, addition)) {
    SendTooLong(request, connection);
    return;
  }
  SendMovedResponse(request, connection, location.c_str());
}

// The URL names a directory without a trailing "/": redirect to its index file, or to the
// directory URL with the "/" when it may be listed.
void ServeBareDirectory(const HttpRequest& request, Connection& connection, const char* localPath,
                        int32_t allowListings, std::string_view urlPath) {
  PathText indexPath;
  if (!indexPath.assign(localPath) || !indexPath.append(kSeparator) ||
      !indexPath.append(Settings().indexFileName.view())) {
    SendTooLong(request, connection);
    return;
  }
  PathText addition;
  (void)addition.assign("/");
  if (Exists(indexPath.c_str())) {
    if (!addition.append(Settings().indexFileName.view())) {
      SendTooLong(request, connection);
      return;
    }
    Redirect(request, connection, urlPath, addition.view());
  } else if (allowListings != 0) {
    Redirect(request, connection, urlPath, addition.view());
  } else {
    SendNotFound(request, connection);
  }
}

// The URL ends with "/": the local path ends with the separator.
void ServeDirectoryUrl(HttpRequest& request, Connection& connection, char* localPath,
                       int32_t allowListings, const char* matchedPrefix, std::string_view urlPath) {
  size_t length = strlen(localPath);
  localPath[length - 1] = '\0';
  plat::PathKind kind = plat::GetPathKind(localPath);
  if (kind == plat::PathKind::kMissing) {
    SendNotFound(request, connection);
    return;
  }
  if (kind == plat::PathKind::kFile) {
    // A "/" written after a file name. When the separator came from an escape rather than
    // a final "/", there is no canonical form to send the client to.
    if (urlPath.empty() || urlPath.back() != '/') {
      SendNotFound(request, connection);
      return;
    }
    Redirect(request, connection, urlPath.substr(0, urlPath.size() - 1), "");
    return;
  }
  PathText indexPath;
  if (!indexPath.assign(localPath) || !indexPath.append(kSeparator) ||
      !indexPath.append(Settings().indexFileName.view())) {
    SendTooLong(request, connection);
    return;
  }
  if (Exists(indexPath.c_str())) {
    Redirect(request, connection, urlPath, Settings().indexFileName.view());
  } else if (allowListings != 0) {
    InstalledContentGenerators().listDirectory(request, connection, matchedPrefix, localPath);
  } else {
    SendNotFound(request, connection);
  }
}

// The CGI branch: find the script as the first prefix of the local path that names a
// file, give the rest to the script as its extra path, and run it.
void ServeScript(HttpRequest& request, Connection& connection, const char* localPath,
                 const char* localDirectory, std::string_view urlPath,
                 const char* query) {
  size_t directoryLength = strlen(localDirectory);
  size_t pathLength = strlen(localPath);
  const char* remainder = pathLength > directoryLength ? localPath + directoryLength : "";

  PathText scriptPath;
  if (!scriptPath.assign(localDirectory)) {
    SendTooLong(request, connection);
    return;
  }
  plat::PathKind kind = plat::GetPathKind(scriptPath.c_str());
  while (kind != plat::PathKind::kFile && *remainder != '\0') {
    // The next character (a separator or a name's first), then the name up to the next one.
    size_t step = 1;
    while (remainder[step] != '\0' && remainder[step] != plat::kPathSeparator) ++step;
    if (!scriptPath.append(std::string_view(remainder, step))) {
      SendTooLong(request, connection);
      return;
    }
    remainder += step;
    kind = plat::GetPathKind(scriptPath.c_str());
  }

  // The extra path: empty, or beginning with a separator.
  std::string_view extra(remainder);
  std::string_view script = scriptPath.view();
  size_t cut = script.size();
  while (cut > 0 && !plat::IsPathSeparator(script[cut - 1])) --cut;
  size_t scriptDirectory = cut > 0 ? cut - 1 : 0;
  request.pathTranslated.clear();
  if (!request.pathTranslated.append(script.substr(0, scriptDirectory)) ||
      !request.pathTranslated.append(extra)) {
    SendTooLong(request, connection);
    return;
  }
  request.pathInfo.clear();
  if (!request.pathInfo.append(extra)) {
    SendTooLong(request, connection);
    return;
  }
  for (char* c = request.pathInfo.data; *c != '\0'; ++c)
    if (*c == '\\' || *c == plat::kPathSeparator) *c = '/';

  // scriptName is the canonical URL path (the one the mapping was chosen by) without the
  // extra path, so escapes and doubled separators anywhere leave it exact.
  char canonical[kMapPathSize];
  if (!CanonicalUrlPath(urlPath, canonical, sizeof(canonical))) {
    SendTooLong(request, connection);
    return;
  }
  std::string_view canonicalPath(canonical);
  size_t extraLength = request.pathInfo.size();
  size_t scriptNameLength =
      canonicalPath.size() > extraLength ? canonicalPath.size() - extraLength : 0;
  if (!request.scriptName.assign(canonicalPath.substr(0, scriptNameLength))) {
    SendTooLong(request, connection);
    return;
  }

  if (kind != plat::PathKind::kFile) {
    SendNotFound(request, connection);
    return;
  }
  if (!request.documentRoot.assign(localDirectory)) {
    SendTooLong(request, connection);
    return;
  }
  InstalledContentGenerators().runScript(scriptPath.c_str(), query, request, connection);
}

// On the plain port of a server that serves HTTPS too, with "Passwords Over HTTPS Only":
// a request to a mapping that asks for a user is sent to the same URL on the HTTPS port
// before any password is looked at, so that none crosses the network in the clear. True
// when it was.
bool SentToHttpsForPassword(HttpRequest& request, Connection& connection) {
  const ServerSettings& s = Settings();
  if (connection.tls != nullptr || s.httpsPort == 0 || s.passwordsOverHttpsOnly == 0)
    return false;
  RoutedRequest route;
  MapAsker asker = MapAskerOf(request, connection);
  RouteRequest(&route, request, asker, kMapWithoutCredentials);
  connection.reachedAddress = asker.reachedAddress;
  connection.reachedAddressPending = !asker.reachedKnown;
  if (route.mapResult != MapNeedsCredentials) return false;
  std::string location = SecureSiteOrigin() + std::string(request.url.view());
  SendMovedResponse(request, connection, location.c_str());
  return true;
}

void SendSimple(Connection& connection, std::string_view text) {
  (void)WriteSocket(connection, text.data(), long(text.size()));
}

}  // namespace

void RouteRequest(RoutedRequest* route, const HttpRequest& request, MapAsker& asker,
                  MapMode mode) {
  std::string_view url = request.url.view();
  size_t mark = url.find('?');
  size_t pathLength = mark == std::string_view::npos ? url.size() : mark;
  size_t queryLength = mark == std::string_view::npos ? 0 : url.size() - mark - 1;
  if (pathLength >= kPathSize || queryLength >= kPathSize) {
    route->target = RequestTarget::kTooLong;
    return;
  }
  SplitQuery(route->query, route->urlPath, request.url.c_str());
  route->mapResult = MapRequestPath(&route->scripting, &route->allowListings, route->localPath,
                                    route->localDirectory, route->matchedPrefix, asker,
                                    route->urlPath, mode);
  if (route->mapResult != MapGranted) {
    route->target = RequestTarget::kNotGranted;
    return;
  }
  // The local path ended at an escaped zero byte and names another resource than the URL.
  if (HasEscapedZeroByte(route->urlPath)) {
    route->target = RequestTarget::kEscapedZeroByte;
    return;
  }
  if (route->scripting == ScriptingCgi) {
    route->target = RequestTarget::kScript;
    return;
  }
  if (strcmp(request.method.c_str(), "GET") != 0 && strcmp(request.method.c_str(), "HEAD") != 0) {
    route->target = RequestTarget::kMethodNotAllowed;
    return;
  }
  size_t localLength = strlen(route->localPath);
  if (localLength > 0 && route->localPath[localLength - 1] == plat::kPathSeparator) {
    route->target = RequestTarget::kDirectoryUrl;
    return;
  }
  char extension[kMapPathSize];
  GetFileExtension(extension, route->localPath);
  route->target =
      EqualsNoCase(extension, "map") ? RequestTarget::kImageMap : RequestTarget::kStaticFile;
}

AnswerKind DispatchRequest(HttpRequest& request, Connection& connection) {
  constexpr AnswerKind kOther = AnswerKind::kOther;
  if (SentToHttpsForPassword(request, connection)) return kOther;
  RoutedRequest route;
  {
    // The address the client reached is kept if the mapping had to ask for it.
    MapAsker asker = MapAskerOf(request, connection);
    RouteRequest(&route, request, asker, kMapFull);
    connection.reachedAddress = asker.reachedAddress;
    connection.reachedAddressPending = !asker.reachedKnown;
  }
  char* const query = route.query;
  char* const urlPath = route.urlPath;
  char* const localPath = route.localPath;
  const int32_t allowListings = route.allowListings;
  switch (route.target) {
    case RequestTarget::kTooLong:
      SendTooLong(request, connection);
      return kOther;
    case RequestTarget::kNotGranted:
      switch (route.mapResult) {
        case MapNotFound:
          SendErrorResponse(request, connection, "Error mapping path", "Internal Server Error",
                            500);
          return kOther;
        case MapDenied:
          SendAccessDeniedResponse(request, connection, route.matchedPrefix);
          return kOther;
        case MapForbidden:
          SendErrorResponse(request, connection, "You do not have access to this resource",
                            "Forbidden", 403);
          return kOther;
        case MapTooLong:
        case MapNeedsCredentials:  // not in a full dispatch
        case MapGranted:
          SendTooLong(request, connection);
          return kOther;
      }
      return kOther;
    case RequestTarget::kEscapedZeroByte:
      SendNotFound(request, connection);
      return kOther;
    case RequestTarget::kScript:
      ServeScript(request, connection, localPath, route.localDirectory, urlPath, query);
      return kOther;
    case RequestTarget::kMethodNotAllowed:
      SendErrorResponse(request, connection,
                        "Only GET and HEAD requests supported for this resource",
                        "Method Not Supported", 405);
      return kOther;
    case RequestTarget::kDirectoryUrl:
      ServeDirectoryUrl(request, connection, localPath, allowListings, route.matchedPrefix,
                        urlPath);
      return kOther;
    case RequestTarget::kStaticFile:
      break;
    case RequestTarget::kImageMap: {
      plat::PathKind kind = plat::GetPathKind(localPath);
      if (kind == plat::PathKind::kMissing) {
        SendNotFound(request, connection);
        return kOther;
      }
      if (kind == plat::PathKind::kDirectory) {
        ServeBareDirectory(request, connection, localPath, allowListings, urlPath);
        return kOther;
      }
      InstalledContentGenerators().answerImageMap(localPath, query, request, connection);
      return kOther;
    }
  }
  // A static file is opened once, with no stat before: only a failed open asks what the
  // name is. A small file seen lately needs no open at all. The query of a static file is
  // ignored.
  if (SendCachedFileResponse(request, connection, localPath)) return AnswerKind::kSmallFile;
  plat::FileHandle file;
  plat::FileInfo info;
  plat::OpenError openError = plat::OpenError::kNone;
  if (plat::OpenRegularFile(localPath, &file, &info, &openError) == 0) {
    return SendOpenedFileResponse(request, connection, localPath, file, info);
  }
  plat::PathKind kind = plat::GetPathKind(localPath);
  if (kind == plat::PathKind::kDirectory) {
    ServeBareDirectory(request, connection, localPath, allowListings, urlPath);
  } else if (kind == plat::PathKind::kMissing) {
    SendNotFound(request, connection);
  } else {
    SendFileOpenFailure(request, connection, openError);
  }
  return kOther;
}

void ServeSimpleRequest(HttpRequest& request, Connection& connection) {
  // A URL that does not fit the 259-character working texts is answered like a missing
  // file: an HTTP/0.9 answer has no status to say more.
  if (request.url.size() >= kPathSize) {
    SendSimple(connection, kSimpleNotFound);
    return;
  }
  ScriptingKind scripting = ScriptingNone;
  int32_t allowListings = 0;
  char localPath[kMapPathSize];
  char localDirectory[kMapPathSize];
  char matchedPrefix[kMapPathSize];
  MapResult result = MapForRequest(&scripting, &allowListings, localPath, localDirectory,
                                   matchedPrefix, request, connection, request.url.c_str());
  // A script's own text is never sent to a client.
  if (result != MapGranted || scripting == ScriptingCgi || HasEscapedZeroByte(request.url.view())) {
    SendSimple(connection, kSimpleNotFound);
    return;
  }
  // One open, and the bytes sent from that descriptor.
  plat::FileHandle file;
  plat::FileInfo info;
  plat::OpenError openError = plat::OpenError::kNone;
  if (plat::OpenRegularFile(localPath, &file, &info, &openError) != 0) {
    bool directory = openError == plat::OpenError::kNotRegular &&
                     plat::GetPathKind(localPath) == plat::PathKind::kDirectory;
    bool missing = openError == plat::OpenError::kMissing ||
                   (openError == plat::OpenError::kNotRegular && !directory);
    SendSimple(connection, missing ? kSimpleNotFound : kSimpleIoError);
    return;
  }
  uint64_t sent = 0;
  (void)SendHeaderAndOpenFile(connection, "", 0, file, info.size, &sent);
}

}  // namespace olb
