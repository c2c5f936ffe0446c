// The content generators as dispatch sees them: a table of the answers that content of
// their own (listings, CGI scripts, image maps) gives, installed by the server at start,
// so that dispatch calls them without knowing their floor.
#pragma once

#include "http/request.h"
#include "net/connection.h"

namespace olb {

struct ContentGenerators {
  // Runs the script at `scriptPath` with `query` and relays its output.
  void (*runScript)(const char* scriptPath, const char* query, HttpRequest& request,
                    Connection& connection) = nullptr;
  // Answers with the HTML listing of `directory` (no trailing separator).
  void (*listDirectory)(HttpRequest& request, Connection& connection,
                        const char* matchedPrefix, const char* directory) = nullptr;
  // Answers a click on the image map at `mapPath`; `query` holds the clicked point.
  void (*answerImageMap)(const char* mapPath, const char* query, const HttpRequest& request,
                         Connection& connection) = nullptr;
};

// Installed once before the first request is served.
void SetContentGenerators(const ContentGenerators& generators);
const ContentGenerators& InstalledContentGenerators();

}  // namespace olb
