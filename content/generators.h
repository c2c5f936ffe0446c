// The content generators: CGI scripts, directory listings and image maps.
#pragma once

#include "http/generators.h"
#include "http/request.h"
#include "net/connection.h"

namespace olb {

// Runs the script at `scriptPath` with `query` and relays its output.
void RunCgiScript(const char* scriptPath, const char* query, HttpRequest& request,
                  Connection& connection);
// Answers with the HTML listing of `directory` (no trailing separator).
void ListDirectory(HttpRequest& request, Connection& connection, const char* matchedPrefix,
                   const char* directory);
// Answers a click on the image map at `mapPath`; `query` holds the clicked point.
void HandleImageMap(const char* mapPath, const char* query, const HttpRequest& request,
                    Connection& connection);
// The three of them, for dispatch's table.
inline ContentGenerators TheContentGenerators() {
  ContentGenerators generators;
  generators.runScript = RunCgiScript;
  generators.listDirectory = ListDirectory;
  generators.answerImageMap = HandleImageMap;
  return generators;
}

}  // namespace olb
