// The environment block of a CGI script: the request's CGI/1.1 variables in their fixed
// order, and nothing of the server's own environment.
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/settings.h"
#include "content/cgi.h"
#include "http/response.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace olb {
namespace {

constexpr size_t kEnvironmentReserve = 4096;  // what a typical request's variables take
constexpr size_t kHostNameSize = 1025;        // the longest DNS name and the NUL
constexpr size_t kNumberTextSize = 24;
constexpr size_t kCurrentDirSize = 4096;
constexpr std::string_view kProxyHeaderName = "PROXY";

void Add(std::string* block, std::string_view name, std::string_view value) {
  block->append(name);
  block->append(value);
  block->push_back('\0');
}
void AddWhenGiven(std::string* block, std::string_view name, std::string_view value) {
  if (!value.empty()) Add(block, name, value);
}

// The CGI spelling of a header name: each "-" as "_".
std::string UnderscoreSpelling(std::string_view name) {
  std::string spelled(name);
  for (char& c : spelled)
    if (c == '-') c = '_';
  return spelled;
}

bool HoldsVariable(std::string_view block, std::string_view name) {
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\0', at);
    if (end == std::string_view::npos) end = block.size();
    std::string_view variable = block.substr(at, end - at);
    if (variable.size() > name.size() && variable.starts_with(name) && variable[name.size()] == '=')
      return true;
    at = end + 1;
  }
  return false;
}

std::string_view NameOf(const HeaderPair& header) { return header.name ? header.name : ""; }
std::string_view ValueOf(const HeaderPair& header) { return header.value ? header.value : ""; }

// Headers that never reach a script. A name with "_" in it: a client's X_Forwarded-For
// would give the variable of an X-Forwarded-For that a proxy wrote, so no such name is
// passed at all. A Proxy header would reach scripts as HTTP_PROXY, which HTTP libraries
// take as the proxy for the script's own outgoing requests: a client could redirect those
// through itself.
bool KeptFromScripts(std::string_view name) {
  return name.find('_') != std::string_view::npos || name == kProxyHeaderName;
}

// Whether an earlier extra header has the same name: its variable holds this value too.
bool NamedBefore(const HttpRequest& request, int32_t index) {
  std::string_view name = NameOf(request.extraHeaders[index]);
  for (int32_t i = 0; i < index; ++i)
    if (NameOf(request.extraHeaders[i]) == name) return true;
  return false;
}

// The values of every extra header named as the one at `index` (and after it), in arrival
// order, joined with ", " as one header of a list would be.
std::string JoinedValues(const HttpRequest& request, int32_t index) {
  std::string_view name = NameOf(request.extraHeaders[index]);
  std::string joined(ValueOf(request.extraHeaders[index]));
  for (int32_t i = index + 1; i < request.extraHeaderCount; ++i) {
    if (NameOf(request.extraHeaders[i]) != name) continue;
    joined.append(", ");
    joined.append(ValueOf(request.extraHeaders[i]));
  }
  return joined;
}

// A local path as an absolute path; as it stands when the current directory is unknown.
std::string Absolute(const char* path) {
  std::string absolute;
  if (!AbsoluteLocalPath(path, &absolute)) absolute.assign(path);
  return absolute;
}

// A folder without its final separator (a root stays as it is).
std::string_view WithoutFinalSeparator(std::string_view folder) {
  if (folder.size() > 1 && plat::IsPathSeparator(folder.back()) &&
      !(folder.size() == 3 && folder[1] == ':'))
    folder.remove_suffix(1);
  return folder;
}

}  // namespace

bool AbsoluteLocalPath(const char* path, std::string* out) {
  out->clear();
  if (!plat::IsAbsolutePath(path)) {
    char current[kCurrentDirSize];
    if (plat::GetCurrentDir(current, sizeof current) != 0) return false;
    out->assign(current);
    if (out->empty() || !plat::IsPathSeparator(out->back())) out->push_back(plat::kPathSeparator);
  }
  out->append(path);
  return true;
}

void BuildCgiEnvironment(const char* scriptPath, const char* query, const HttpRequest& request,
                         const Connection& connection, std::string* block) {
  const ServerSettings& settings = Settings();
  block->clear();
  block->reserve(kEnvironmentReserve);
  AddWhenGiven(block, "CONTENT_ENCODING=", request.contentEncoding.view());
  AddWhenGiven(block, "CONTENT_TYPE=", request.contentType.view());
  // The count of bytes on the script's standard input, whatever spelling announced it.
  char length[kNumberTextSize];
  Add(block,
      "CONTENT_LENGTH=", std::string_view(length, FormatUnsigned(request.bodyLength, length)));
  Add(block, "SERVER_SOFTWARE=Olbrek 2.0", "");
  Add(block, "SERVER_NAME=", ServerHostPart(settings.serverName.view()));
  Add(block, "GATEWAY_INTERFACE=CGI/1.1", "");
  Add(block, "REQUEST_METHOD=", request.method.view());
  Add(block, "SERVER_PROTOCOL=", request.version.view());
  // On the HTTPS port the port is that one, and HTTPS says so.
  const bool secure = connection.tls != nullptr;
  char port[kNumberTextSize];
  Add(block, "SERVER_PORT=",
      std::string_view(port, FormatUnsigned(secure ? settings.httpsPort : settings.port, port)));
  if (secure) Add(block, "HTTPS=on", "");
  if (!request.remoteUser.empty()) {
    Add(block, "REMOTE_USER=", request.remoteUser.view());
    Add(block, "AUTH_TYPE=Basic", "");
  }
  char address[plat::kAddressTextSize];
  plat::FormatAddress(connection.clientAddress, address);
  char host[kHostNameSize];
  if (settings.reverseDnsLookups == 0 ||
      plat::ReverseLookup(connection.clientAddress, host, sizeof host) != 0)
    CopyText(host, sizeof host, address);
  Add(block, "REMOTE_HOST=", host);
  Add(block, "REMOTE_ADDR=", address);
  Add(block, "QUERY_STRING=", query);
  Add(block, "PATH_INFO=", request.pathInfo.view());
  // The script runs in its own directory: a path relative to the server's would not reach.
  Add(block, "PATH_TRANSLATED=", Absolute(request.pathTranslated.c_str()));
  Add(block, "SCRIPT_NAME=", request.scriptName.view());
  // What common CGI programs also look for, all known exactly here.
  Add(block, "SCRIPT_FILENAME=", Absolute(scriptPath));
  if (!request.documentRoot.empty())
    Add(block, "DOCUMENT_ROOT=", WithoutFinalSeparator(Absolute(request.documentRoot.c_str())));
  Add(block, "REQUEST_URI=", request.url.view());
  plat::SocketAddress reached = connection.reachedAddressPending
                                    ? plat::LocalAddressOf(connection.socket)
                                    : connection.reachedAddress;
  if (!plat::IsUnspecified(reached)) {
    char serverAddress[plat::kAddressTextSize];
    plat::FormatAddress(reached, serverAddress);
    Add(block, "SERVER_ADDR=", serverAddress);
  }
  AddWhenGiven(block, "HTTP_USER_AGENT=", request.userAgent.view());
  AddWhenGiven(block, "HTTP_ACCEPT=", request.accept.view());
  AddWhenGiven(block, "HTTP_ACCEPT_LANGUAGE=", request.acceptLanguage.view());
  AddWhenGiven(block, "HTTP_REFERER=", request.referer.view());
  AddWhenGiven(block, "HTTP_IF_MODIFIED_SINCE=", request.ifModifiedSince.view());
  AddWhenGiven(block, "HTTP_PRAGMA=", request.pragma.view());
  AddWhenGiven(block, "HTTP_FROM=", request.from.view());
  AddWhenGiven(block, "HTTP_DATE=", request.date.view());
  AddWhenGiven(block, "HTTP_MIME_VERSION=", request.mimeVersion.view());
  // Also under the name that HTTP libraries look for it by.
  AddWhenGiven(block, "HTTP_CONTENT_ENCODING=", request.contentEncoding.view());
  // The variables of the recognised headers, which an extra header's spelling never repeats.
  std::string fixed = *block;
  // One variable per name: a repeated header gives its values joined, where its first
  // occurrence stood.
  for (int32_t i = 0; i < request.extraHeaderCount; ++i) {
    std::string_view name = NameOf(request.extraHeaders[i]);
    if (KeptFromScripts(name) || NamedBefore(request, i)) continue;
    const std::string value = JoinedValues(request, i);
    block->append("HTTP_");
    block->append(name);
    Add(block, "=", value);
    // The spelling that shells can name and CGI libraries look for, right after it.
    if (name.find('-') == std::string_view::npos) continue;
    std::string spelled = "HTTP_" + UnderscoreSpelling(name);
    if (HoldsVariable(fixed, spelled)) continue;
    block->append(spelled);
    Add(block, "=", value);
  }
  block->push_back('\0');
}

}  // namespace olb
