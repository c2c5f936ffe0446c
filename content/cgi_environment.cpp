// The environment block of a CGI script: the request's CGI/1.1 variables in their fixed
// order, and nothing of the server's own environment.
#include <cstring>
#include <string_view>

#include "config/settings.h"
#include "content/cgi.h"
#include "core/text.h"
#include "platform/sockets.h"

namespace olb {
namespace {

constexpr size_t kEnvironmentReserve = 4096;  // what a typical request's variables take
constexpr size_t kHostNameSize = 1025;        // the longest DNS name and the NUL
constexpr size_t kDottedAddressSize = 16;
constexpr size_t kNumberTextSize = 24;
// A Proxy header would reach scripts as HTTP_PROXY, which HTTP libraries take as the proxy
// for the script's own outgoing requests: a client could redirect those through itself.
constexpr std::string_view kProxyHeaderName = "PROXY";

void Add(std::string* block, std::string_view name, std::string_view value) {
  block->append(name);
  block->append(value);
  block->push_back('\0');
}
void AddWhenGiven(std::string* block, std::string_view name, std::string_view value) {
  if (!value.empty()) Add(block, name, value);
}

}  // namespace

void BuildCgiEnvironment(const char* query, const HttpRequest& request,
                         const Connection& connection, std::string* block) {
  const ServerSettings& settings = Settings();
  block->clear();
  block->reserve(kEnvironmentReserve);
  AddWhenGiven(block, "CONTENT_ENCODING=", request.contentEncoding.view());
  AddWhenGiven(block, "CONTENT_TYPE=", request.contentType.view());
  Add(block, "CONTENT_LENGTH=",
      request.contentLength.empty() ? std::string_view("0") : request.contentLength.view());
  Add(block, "SERVER_SOFTWARE=Olbrek 2.0", "");
  Add(block, "SERVER_NAME=", settings.serverName.view());
  Add(block, "GATEWAY_INTERFACE=CGI/1.1", "");
  Add(block, "REQUEST_METHOD=", request.method.view());
  Add(block, "SERVER_PROTOCOL=", request.version.view());
  char port[kNumberTextSize];
  Add(block, "SERVER_PORT=", std::string_view(port, FormatUnsigned(settings.port, port)));
  if (!request.remoteUser.empty()) {
    Add(block, "REMOTE_USER=", request.remoteUser.view());
    Add(block, "AUTH_TYPE=Basic", "");
  }
  char address[kDottedAddressSize];
  plat::FormatIPv4(connection.clientAddress.address, address);
  char host[kHostNameSize];
  if (settings.reverseDnsLookups == 0 ||
      plat::ReverseLookup(connection.clientAddress.address, host, sizeof host) != 0)
    CopyText(host, sizeof host, address);
  Add(block, "REMOTE_HOST=", host);
  Add(block, "REMOTE_ADDR=", address);
  Add(block, "QUERY_STRING=", query);
  Add(block, "PATH_INFO=", request.pathInfo.view());
  Add(block, "PATH_TRANSLATED=", request.pathTranslated.view());
  Add(block, "SCRIPT_NAME=", request.scriptName.view());
  AddWhenGiven(block, "HTTP_USER_AGENT=", request.userAgent.view());
  AddWhenGiven(block, "HTTP_ACCEPT=", request.accept.view());
  AddWhenGiven(block, "HTTP_ACCEPT_LANGUAGE=", request.acceptLanguage.view());
  AddWhenGiven(block, "HTTP_REFERER=", request.referer.view());
  AddWhenGiven(block, "HTTP_IF_MODIFIED_SINCE=", request.ifModifiedSince.view());
  AddWhenGiven(block, "HTTP_PRAGMA=", request.pragma.view());
  AddWhenGiven(block, "HTTP_FROM=", request.from.view());
  AddWhenGiven(block, "HTTP_DATE=", request.date.view());
  AddWhenGiven(block, "HTTP_MIME_VERSION=", request.mimeVersion.view());
  for (int32_t i = 0; i < request.extraHeaderCount; ++i) {
    const HeaderPair& header = request.extraHeaders[i];
    std::string_view name = header.name ? header.name : "";
    if (name == kProxyHeaderName) continue;
    block->append("HTTP_");
    block->append(name);
    Add(block, "=", header.value ? header.value : "");
  }
  block->push_back('\0');
}

}  // namespace olb
