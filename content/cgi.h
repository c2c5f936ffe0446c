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

// Why `header` cannot make a response, empty when it can: a Status whose value does not
// begin with a three-digit code (then a blank or nothing) would give a broken status line.
std::string CgiHeaderFault(const CgiHeader& header);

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
  kScriptEnded = 0,           // by itself
  kScriptTimedOut = 1,        // killed after the time limit
  kScriptClientGone = 2,      // killed because the client closed the connection meanwhile
  kScriptOutputTooLarge = 3,  // killed when a file it writes passed the output limit
  kScriptDiskFull = 4,        // killed (or ended) with no space left beside its files
};
// How often a running script's files and their file system are looked at. A script may
// write past its limit by what it writes in this time.
constexpr int kScriptOutputCheckMs = 10;
// The files a script writes (its standard output and error) and the limit of each; the
// file system of `directory` must keep some space free.
struct ScriptOutputWatch {
  const plat::FileHandle* files[2] = {nullptr, nullptr};
  uint64_t limitBytes = 0;
  const char* directory = nullptr;
};
// kScriptOutputTooLarge when a watched file holds more than its limit, kScriptDiskFull when
// the watched directory's file system has no space left, else kScriptEnded.
int CheckScriptOutput(const ScriptOutputWatch& watch);
// Waits for the script to end; after `limitMs` without an end it is killed, and so it is
// as soon as the peer of `client` (when given) has gone: nobody is left to read its
// answer, or as soon as `output` (when given) finds its output too large or its disk
// full, also once it has ended. Either way the rest of its process group is killed and
// the script collected. A CgiRunEnd; `exitCode` receives its exit code (128 + signal).
int CgiWatchdog(plat::ChildProcess* script, int limitMs, int* exitCode,
                const plat::Socket* client = nullptr, const ScriptOutputWatch* output = nullptr);

// RunCgiScript with the watchdog's limit given (tests shorten it).
void RunCgiScriptWithLimit(const char* scriptPath, const char* query, HttpRequest& request,
                           Connection& connection, int limitMs);

}  // namespace olb
