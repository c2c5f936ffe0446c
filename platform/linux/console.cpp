// The headless console: activity lines to standard output, message boxes and error reports
// to standard error. Both are written without ever blocking: a pipe that nobody reads must
// not stop the main thread, so bytes wait in a bounded buffer and whole lines that do not
// fit are dropped and counted; a note says how many once the reader catches up.
#include "platform/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/linux/console_output.h"

namespace plat {
namespace {

// Bytes that may wait for a slow reader before lines are dropped.
constexpr size_t kPendingLimit = 64 * 1024;
// A pipe that polls writable takes this much in one write without waiting (PIPE_BUF).
constexpr size_t kWriteChunk = 4096;

// How a descriptor takes writes: a regular file or a device such as /dev/null never keeps
// a writer waiting, so it takes everything pending in one write.
enum class OutputKind { kUnknown, kPipeLike, kNeverWaits };

struct Output {
  int fd;
  std::string pending;
  OutputKind kind = OutputKind::kUnknown;
  unsigned long droppedSinceNote = 0;
  bool broken = false;  // a write failed for good (reader gone): everything is dropped
};

std::mutex gConsoleMutex;
Output gStdout{1, {}};
Output gStderr{2, {}};
unsigned long gDroppedTotal = 0;
ConsoleDiversion gDiversion = {nullptr, nullptr};  // under gConsoleMutex

void Drop(Output& out) {
  ++out.droppedSinceNote;
  ++gDroppedTotal;
}

bool Flush(Output& out);

// Queues one whole line (with its line end), or drops it when it does not fit even after
// the output took what it could without waiting (a batch of lines may exceed the room).
void Queue(Output& out, std::string_view line) {
  if (out.broken) {
    Drop(out);
    return;
  }
  std::string note;
  if (out.droppedSinceNote > 0) {
    note = "olbrek: " + std::to_string(out.droppedSinceNote) +
           " lines dropped: this output was not being read\n";
  }
  if (out.pending.size() + note.size() + line.size() > kPendingLimit) (void)Flush(out);
  if (out.pending.size() + note.size() + line.size() > kPendingLimit) {
    Drop(out);
    return;
  }
  out.pending += note;
  out.droppedSinceNote = 0;
  out.pending += line;
}

OutputKind KindOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return OutputKind::kPipeLike;
  if (S_ISREG(st.st_mode)) return OutputKind::kNeverWaits;
  if (S_ISCHR(st.st_mode) && ::isatty(fd) != 1) return OutputKind::kNeverWaits;
  return OutputKind::kPipeLike;
}

// Writes what the descriptor takes without waiting. True when bytes remain.
bool Flush(Output& out) {
  if (out.pending.empty()) return false;
  if (out.kind == OutputKind::kUnknown) out.kind = KindOf(out.fd);
  while (out.kind == OutputKind::kNeverWaits && !out.pending.empty()) {
    ssize_t written = ::write(out.fd, out.pending.data(), out.pending.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      out.broken = true;
      out.pending.clear();
      return false;
    }
    out.pending.erase(0, size_t(written));
  }
  while (!out.pending.empty()) {
    struct pollfd p = {out.fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    ssize_t written = 0;
    if ((p.revents & POLLOUT) != 0) {
      // Chunks end at a line end, so a reader that stops reading is left whole lines.
      size_t chunk = std::min(out.pending.size(), kWriteChunk);
      if (chunk < out.pending.size()) {
        size_t lineEnd = out.pending.rfind('\n', chunk - 1);
        if (lineEnd != std::string::npos) chunk = lineEnd + 1;
      }
      written = ::write(out.fd, out.pending.data(), chunk);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    } else {
      written = -1;  // an error or hang-up without room to write
    }
    if (written <= 0) {
      out.broken = true;
      out.pending.clear();
      return false;
    }
    out.pending.erase(0, size_t(written));
  }
  return false;
}

// A line for standard error: control bytes other than the line breaks are made visible.
std::string ErrorLine(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    olb::AppendPrintable(line, text.substr(start, end - start));
    if (end < text.size()) line += '\n';
    start = end + 1;
  }
  line += '\n';
  return line;
}

}  // namespace

void ConsolePrintLine(const char* line) {
  std::string text;
  olb::AppendPrintable(text, line == nullptr ? "" : line);
  text += '\n';
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  if (gDiversion.box != nullptr) return;
  // Written by the main thread's message loop before it waits, so a burst costs one write.
  Queue(gStdout, text);
}

void ConsolePrintLines(const char* block, size_t size) {
  std::string text;
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  if (gDiversion.box != nullptr) return;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && block[end] != '\0') ++end;
    text.clear();
    olb::AppendPrintable(text, std::string_view(block + start, end - start));
    text += '\n';
    Queue(gStdout, text);
    start = end + 1;
  }
}

void ConsoleMessageBox(const char* caption, const char* text) {
  {
    std::lock_guard<std::mutex> lock(gConsoleMutex);
    if (gDiversion.box != nullptr) {
      gDiversion.box(caption == nullptr ? "" : caption, text == nullptr ? "" : text);
      return;
    }
  }
  std::string prefix = "[";
  prefix += caption == nullptr ? "" : caption;
  prefix += "] ";
  std::string line = ErrorLine(prefix, text == nullptr ? "" : text);
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  Queue(gStderr, line);
  (void)Flush(gStderr);
}

namespace {
ErrorReportSink gErrorSink = nullptr;
void* gErrorSinkContext = nullptr;
}  // namespace

void ConsoleSetErrorReportSink(ErrorReportSink sink, void* context) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  gErrorSink = sink;
  gErrorSinkContext = context;
}

void ConsoleReportError(const char* text) {
  {
    std::lock_guard<std::mutex> lock(gConsoleMutex);
    // A check that collects the reports comes first; the terminal console draws the rest.
    if (gErrorSink != nullptr) {
      gErrorSink(text == nullptr ? "" : text, gErrorSinkContext);
      return;
    }
    if (gDiversion.report != nullptr) {
      gDiversion.report(text == nullptr ? "" : text);
      return;
    }
  }
  std::string line = ErrorLine("olbrek: ", text == nullptr ? "" : text);
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  Queue(gStderr, line);
  (void)Flush(gStderr);
}

bool ConsoleFlush() { return FlushConsoleOutputs() != -1; }

int FlushConsoleOutputs() {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  bool outWaits = Flush(gStdout);
  bool errWaits = Flush(gStderr);
  if (outWaits) return gStdout.fd;
  if (errWaits) return gStderr.fd;
  return -1;
}

unsigned long ConsoleDroppedLines() {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  return gDroppedTotal;
}

void DivertConsoleOutput(const ConsoleDiversion* to) {
  std::lock_guard<std::mutex> lock(gConsoleMutex);
  gDiversion = to == nullptr ? ConsoleDiversion{nullptr, nullptr} : *to;
}

bool ConsoleIsTerminal() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

}  // namespace plat
