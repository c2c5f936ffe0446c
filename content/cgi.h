// CGI/1.1 pieces of the gateway: the environment block a script receives, the header lines
// it writes and the response header built from them, the program that runs a script, and
// the watchdog. Everything here runs on the worker thread that serves the connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "net/connection.h"
#include "platform/process.h"
#include "platform/sockets.h"

namespace olb {

// A script that has not ended after this long is ended with all its children.
constexpr int kCgiTimeLimitMs = 300000;
constexpr int kMaxCgiOtherLines = 10;

// The header lines taken from a script's output. Except for `status`, each holds a whole
// line as the script wrote it, less its line end; empty when the line was not given.
// The texts grow with the line: nothing a script writes is cut.
struct CgiHeader {
  std::string status;  // the value of the Status line
  std::string location;
  std::string contentType;
  std::string pragma;
  int32_t otherCount = 0;
  std::string otherLines[kMaxCgiOtherLines];
};

// Fills `block` with the environment of the script at `scriptPath`: NAME=value strings,
// each NUL-terminated, and one more NUL after the last. The block grows as the values
// need: none is ever cut.
void BuildCgiEnvironment(const char* scriptPath, const char* query, const HttpRequest& request,
                         const Connection& connection, std::string* block);

// Parses header lines from data[*position, end): moves the position past each whole line,
// sets `headerComplete` at the empty line, and `fullResponse` (with the position back at
// 0) at a line beginning with "HTTP/". An unfinished last line is left unread.
void ParseCgiHeaders(int* headerComplete, int* fullResponse, uint32_t* position, uint32_t end,
                     const char* data, CgiHeader* header);

// The response header for `header`, and the status text for the log (its first word).
void BuildCgiResponseHeader(const CgiHeader& header, std::string* out, std::string* statusText);
// Builds the response header, sends it in one write and stores the status text and the
// header's length. WriteSocket's result: 0, or -1.
int SendCgiHeader(Connection& connection, std::string* statusText, uint32_t* headerLength,
                  const CgiHeader& header);

// `path` made independent of the current directory (the server's run directory) for a
// script that runs in its own: the current directory and a separator before a relative
// path. False when the current directory cannot be read.
[[nodiscard]] bool AbsoluteLocalPath(const char* path, std::string* out);

// The script's directory (with its final separator) and its file name.
void SplitPath(std::string_view path, std::string_view* directory, std::string_view* fileName);

// The argument vector that runs the script at `scriptPath` (absolute) for `query`: the
// script itself when its extension is EXE or BAT or it is executable, else the interpreter
// its "#!" line names with that line's argument and the script path; a query without "="
// follows as one last argument, exactly as received. 0, or -1 when nothing can run it.
[[nodiscard]] int BuildCgiCommand(const char* scriptPath, const char* query,
                                  std::vector<std::string>* argv);

// How a script's run ended, as CgiWatchdog tells it.
enum CgiRunEnd : int {
  kScriptEnded = 0,       // by itself
  kScriptTimedOut = 1,    // killed after the time limit
  kScriptClientGone = 2,  // killed because the client closed the connection meanwhile
};
// Waits for the script to end; after `limitMs` without an end it is killed, and so it is
// as soon as the peer of `client` (when given) has gone: nobody is left to read its
// answer. Either way the rest of its process group is killed and the script collected.
// A CgiRunEnd; `exitCode` receives its exit code (128 + signal).
int CgiWatchdog(plat::ChildProcess* script, int limitMs, int* exitCode,
                const plat::Socket* client = nullptr);

// RunCgiScript with the watchdog's limit given (tests shorten it).
void RunCgiScriptWithLimit(const char* scriptPath, const char* query, HttpRequest& request,
                           Connection& connection, int limitMs);

}  // namespace olb
