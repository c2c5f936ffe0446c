// The CGI gateway: runs a script with the request's CGI environment, its standard input,
// output and error in three files of the "CGI Pipes" directory, and relays its output.
#include "content/cgi.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "config/settings.h"
#include "content/generators.h"
#include "http/dates.h"
#include "http/request_body.h"
#include "http/response.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"

namespace olb {
namespace {

constexpr std::string_view kErrorFilePrefix = "CSE";
constexpr std::string_view kInputFilePrefix = "CSI";
constexpr std::string_view kOutputFilePrefix = "CSO";
constexpr std::string_view kPipeFileSuffix = ".TXT";
constexpr std::string_view kNphPrefix = "nph-";
constexpr size_t kNumberTextSize = 24;
// How long a script killed with its group may take to be collected.
constexpr int kCollectLimitMs = 10000;

constexpr const char* kPipeFailure = "Failure to create CGI pipe";
constexpr const char* kProcessFailure = "Failure to create CGI Process";
constexpr const char* kInternalError = "Internal Server Error";
constexpr int kGatewayFailureStatus = 501;
// A script that ran but whose output cannot be answered (too much of it, a full disk, a
// malformed header block).
constexpr const char* kScriptFailure = "CGI script failed";
constexpr int kScriptFailureStatus = 500;
constexpr uint64_t kBytesPerMiB = uint64_t(1) << 20;

// The three files of one run, named by the process number. Whatever way the run ends, the
// handles are closed and the files deleted (error, input, output), so a request body never
// stays on disk and the directory's space is free for the next run.
struct ScriptFiles {
  std::string errorPath;
  std::string inputPath;
  std::string outputPath;
  plat::FileHandle error;
  plat::FileHandle input;
  plat::FileHandle output;

  explicit ScriptFiles(int32_t processNumber)
      : errorPath(PipePath(kErrorFilePrefix, processNumber)),
        inputPath(PipePath(kInputFilePrefix, processNumber)),
        outputPath(PipePath(kOutputFilePrefix, processNumber)) {}
  ~ScriptFiles() { Remove(); }
  ScriptFiles(const ScriptFiles&) = delete;
  ScriptFiles& operator=(const ScriptFiles&) = delete;

  void Remove() {
    error.Close();
    input.Close();
    output.Close();
    (void)plat::RemoveFile(errorPath.c_str());
    (void)plat::RemoveFile(inputPath.c_str());
    (void)plat::RemoveFile(outputPath.c_str());
  }

  static std::string PipePath(std::string_view prefix, int32_t processNumber) {
    char number[kNumberTextSize];
    std::string path(Settings().cgiPipesPath.view());
    path.append(prefix);
    path.append(number, FormatUnsigned(uint64_t(uint32_t(processNumber)), number));
    path.append(kPipeFileSuffix);
    return path;
  }
};

void AnswerFailure(const HttpRequest& request, Connection& connection, const char* logLine,
                   const char* message) {
  LogError(logLine);
  SendErrorResponse(request, connection, message, kInternalError, kGatewayFailureStatus);
}

// The three files opened for the script. False after the failure has been answered.
bool OpenScriptFiles(const HttpRequest& request, Connection& connection, ScriptFiles* files) {
  if (plat::OpenScratchFileForAppend(files->errorPath.c_str(), &files->error) != 0) {
    AnswerFailure(request, connection, "Failure to create CGI StdErr pipe", kPipeFailure);
    return false;
  }
  if (plat::CreateScratchFile(files->inputPath.c_str(), &files->input) != 0 ||
      CopyRequestBody(request, files->input) != 0 || plat::RewindFile(files->input) != 0) {
    AnswerFailure(request, connection, "Failure to create CGI StdIn pipe", kPipeFailure);
    return false;
  }
  if (plat::CreateScratchFile(files->outputPath.c_str(), &files->output) != 0) {
    AnswerFailure(request, connection, "Failure to create CGI StdOut pipe", kPipeFailure);
    return false;
  }
  return true;
}

bool StartScript(const char* scriptPath, const char* query, const std::string& environment,
                 const ScriptFiles& files, plat::ChildProcess* child) {
  std::string absolute;
  if (!AbsoluteLocalPath(scriptPath, &absolute)) return false;
  std::string_view directoryView;
  std::string_view fileName;
  SplitPath(absolute, &directoryView, &fileName);
  std::string directory(directoryView);
  std::vector<std::string> args;
  if (BuildCgiCommand(absolute.c_str(), query, &args) != 0) return false;
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  plat::StandardFiles standard = {&files.input, &files.output, &files.error};
  return plat::StartScriptProcess(argv[0], argv.data(), environment.c_str(), directory.c_str(),
                                  standard, child) == 0;
}

// Sends the first `size` bytes of the output file as they are, block by block through the
// connection's buffer. The byte count: every block read until a send fails, that block
// included.
uint32_t RelayUnchanged(Connection& connection, const plat::FileHandle& output, uint64_t size) {
  uint32_t byteCount = 0;
  bool sending = true;
  for (uint64_t offset = 0; offset < size && sending;) {
    uint64_t left = size - offset;
    size_t room = size_t(connection.bufferSize);
    long got = plat::ReadFileAt(output, offset, connection.buffer, left < room ? size_t(left) : room);
    if (got <= 0) break;
    offset += uint64_t(got);
    sending = WriteSocket(connection, connection.buffer, got) == 0;
    byteCount += uint32_t(got);
  }
  return byteCount;
}

// The length of a full response's header block: up to and including its empty line, found
// in the output's first block; the whole block when that holds no empty line.
uint64_t FullResponseHeaderLength(Connection& connection, const plat::FileHandle& output,
                                  uint64_t size) {
  long got =
      size == 0 ? 0 : plat::ReadFileAt(output, 0, connection.buffer, size_t(connection.bufferSize));
  if (got <= 0) return 0;
  std::string_view block(connection.buffer, size_t(got));
  for (size_t at = block.find('\n'); at != std::string_view::npos; at = block.find('\n', at + 1)) {
    size_t next = at + 1;
    if (next < block.size() && block[next] == '\r') ++next;
    if (next < block.size() && block[next] == '\n') return next + 1;
  }
  return uint64_t(got);
}

// What RelayWithHeader did.
enum class HeaderRelay { kRelayed, kFullResponse, kMalformed };

// Sends the header built from the output's header lines, then the rest of the output file
// (none for `headOnly`). Nothing is sent for a full response of its own, nor for header
// lines that make no response (`fault` then says why).
HeaderRelay RelayWithHeader(Connection& connection, const plat::FileHandle& output, uint64_t size,
                            bool headOnly, std::string* statusText, uint32_t* byteCount,
                            std::string* fault) {
  long got =
      size == 0 ? 0 : plat::ReadFileAt(output, 0, connection.buffer, size_t(connection.bufferSize));
  if (got < 0) got = 0;
  CgiHeader header;
  int headerComplete = 0;
  int fullResponse = 0;
  uint32_t position = 0;
  ParseCgiHeaders(&headerComplete, &fullResponse, &position, uint32_t(got), connection.buffer,
                  &header);
  if (fullResponse != 0) return HeaderRelay::kFullResponse;
  *fault = CgiHeaderFault(header);
  if (!fault->empty()) return HeaderRelay::kMalformed;
  uint32_t headerLength = 0;
  bool sent = SendCgiHeader(connection, statusText, &headerLength, header) == 0;
  uint64_t bodyLength = headOnly ? 0 : size - position;
  if (sent && bodyLength > 0)
    (void)SendFileToClient(connection, output, position, bodyLength, kNetworkTimeoutMs, nullptr);
  *byteCount = headerLength + uint32_t(bodyLength);  // the low 32 bits, as for any file
  return HeaderRelay::kRelayed;
}

// The error-log line for a script that ran but cannot be answered: which script, and why.
std::string ScriptFailureLine(const char* scriptPath, std::string_view why) {
  std::string line = "CGI script ";
  AppendPrintable(line, scriptPath);
  line += ' ';
  line += why;
  return line;
}

// A script that ran but cannot be answered: its files are removed first (they may be
// what fills the disk), then the failure is logged and answered.
void AnswerScriptFailure(const HttpRequest& request, Connection& connection, ScriptFiles* files,
                         const std::string& logLine) {
  files->Remove();
  LogError(logLine.c_str());
  SendErrorResponse(request, connection, kScriptFailure, kInternalError, kScriptFailureStatus);
}

void LogScriptRequest(const HttpRequest& request, const Connection& connection,
                      uint32_t byteCount, const std::string& statusText) {
  char logDate[kLogDateSize];
  CurrentLogDate(logDate);
  WriteCommonLogEntry(byteCount, statusText.c_str(), request.url.c_str(), request.method.c_str(),
                      logDate, request.remoteUser.c_str(), connection.clientAddressLength,
                      connection.clientAddress);
  CountRequest(byteCount, logDate, request.url.c_str());
  WriteReferenceEntry(logDate, request.referer.c_str(), request.url.c_str());
}

bool IsNphScript(const char* scriptPath) {
  std::string_view directory;
  std::string_view fileName;
  SplitPath(scriptPath, &directory, &fileName);
  return StartsWithNoCase(fileName, kNphPrefix);
}

}  // namespace

int CheckScriptOutput(const ScriptOutputWatch& watch) {
  for (const plat::FileHandle* file : watch.files) {
    uint64_t size = 0;
    if (file != nullptr && plat::GetOpenFileSize(*file, &size) == 0 && size > watch.limitBytes)
      return kScriptOutputTooLarge;
  }
  uint64_t free = 0;
  if (watch.directory != nullptr && plat::FreeDiskSpace(watch.directory, &free) == 0 && free == 0)
    return kScriptDiskFull;
  return kScriptEnded;
}

int CgiWatchdog(plat::ChildProcess* script, int limitMs, int* exitCode,
                const plat::Socket* client, const ScriptOutputWatch* output) {
  int64_t deadline = plat::MonotonicMs() + limitMs;
  int end = kScriptTimedOut;
  for (;;) {
    int64_t left = deadline - plat::MonotonicMs();
    if (left < 0) left = 0;
    // Without files to watch, one wait covers the whole limit.
    int slice = output != nullptr && left > kScriptOutputCheckMs ? kScriptOutputCheckMs
                                                                 : int(left);
    int waited = client != nullptr ? plat::WaitProcessEndOrPeerGone(*script, *client, slice)
                                   : plat::WaitProcessEnd(*script, slice);
    if (waited == plat::kPeerGone) {
      end = kScriptClientGone;
      break;
    }
    // Looked at once more after the end: a script may write past the limit and end at once.
    int found = output != nullptr ? CheckScriptOutput(*output) : kScriptEnded;
    if (found != kScriptEnded) {
      end = found;
      break;
    }
    if (waited == 0) {
      end = kScriptEnded;
      break;
    }
    if (left == 0) break;  // the time limit
  }
  // The script's children cannot outlive it: the group goes, with the script if it still runs.
  (void)plat::KillProcessGroup(*script);
  *exitCode = -1;
  if (plat::WaitProcessEnd(*script, kCollectLimitMs) == 0)
    (void)plat::WaitProcess(script, 0, exitCode);
  return end;
}

void RunCgiScriptWithLimit(const char* scriptPath, const char* query, HttpRequest& request,
                           Connection& connection, int limitMs) {
  std::string statusText = "200";
  plat::PathKind kind = plat::GetPathKind(scriptPath);
  if (kind == plat::PathKind::kMissing) {
    SendErrorResponse(request, connection, "Could not find CGI script", "File Not Found", 404);
    return;
  }
  if (kind == plat::PathKind::kDirectory) {
    SendErrorResponse(request, connection, "This resource does not support query",
                      "Method Not Supported", 405);
    return;
  }
  std::string environment;
  BuildCgiEnvironment(scriptPath, query, request, connection, &environment);

  ScriptFiles files(connection.processNumber);
  if (!OpenScriptFiles(request, connection, &files)) return;
  plat::ChildProcess script;
  if (!StartScript(scriptPath, query, environment, files, &script)) {
    AnswerFailure(request, connection, kProcessFailure, kProcessFailure);
    return;
  }
  int exitCode = 0;
  ScriptOutputWatch watch;
  watch.files[0] = &files.output;
  watch.files[1] = &files.error;
  watch.limitBytes = uint64_t(Settings().maxScriptOutput) * kBytesPerMiB;
  watch.directory = Settings().cgiPipesPath.c_str();
  int end = CgiWatchdog(&script, limitMs, &exitCode, &connection.socket, &watch);
  if (end == kScriptOutputTooLarge) {
    char limit[kNumberTextSize];
    FormatUnsigned(uint64_t(Settings().maxScriptOutput), limit);
    AnswerScriptFailure(request, connection, &files,
                        ScriptFailureLine(scriptPath, std::string("was ended: it wrote more than ") +
                                                          limit + " MiB (Max Script Output)"));
    return;
  }
  if (end == kScriptDiskFull) {
    AnswerScriptFailure(request, connection, &files,
                        ScriptFailureLine(scriptPath, "was ended: the disk of CGI Pipes is full"));
    return;
  }
  if (end == kScriptClientGone) {
    // Nobody reads an answer: none is sent. The request is logged with nothing sent.
    files.Remove();
    connection.keepAlive = 0;
    LogScriptRequest(request, connection, 0, statusText);
    return;
  }

  uint64_t size = 0;
  if (plat::GetOpenFileSize(files.output, &size) != 0) size = 0;
  if (size == 0 && (end != kScriptEnded || exitCode != 0)) {
    // A script that crashed or was killed before writing anything has no answer to relay.
    LogError("CGI script ended without output");
    SendErrorResponse(request, connection, "CGI script ended without output", kInternalError, 500);
    return;
  }
  uint32_t byteCount = 0;
  // A HEAD gets the header alone. An nph- script's output is its own to shape and goes
  // out unchanged; a full response is cut after its own header block.
  bool headOnly = request.method.view() == "HEAD";
  if (IsNphScript(scriptPath)) {
    byteCount = RelayUnchanged(connection, files.output, size);
  } else {
    std::string fault;
    HeaderRelay relay = RelayWithHeader(connection, files.output, size, headOnly, &statusText,
                                        &byteCount, &fault);
    if (relay == HeaderRelay::kMalformed) {
      AnswerScriptFailure(request, connection, &files,
                          ScriptFailureLine(scriptPath, "wrote a malformed header: " + fault));
      return;
    }
    if (relay == HeaderRelay::kFullResponse) {
      statusText = "200";
      uint64_t relayed =
          headOnly ? FullResponseHeaderLength(connection, files.output, size) : size;
      byteCount = RelayUnchanged(connection, files.output, relayed);
    }
  }
  files.Remove();
  connection.keepAlive = 0;
  LogScriptRequest(request, connection, byteCount, statusText);
}

void RunCgiScript(const char* scriptPath, const char* query, HttpRequest& request,
                  Connection& connection) {
  RunCgiScriptWithLimit(scriptPath, query, request, connection, kCgiTimeLimitMs);
}

}  // namespace olb
