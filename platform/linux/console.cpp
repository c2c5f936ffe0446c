// The headless console's outputs: activity lines to standard output, message boxes and error
// reports to standard error. Both are written without ever blocking: a pipe that nobody reads
// must not stop the main thread, so bytes wait in a bounded buffer (platform/pending_output.h)
// and whole lines that do not fit are dropped and counted.
#include "platform/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/console_outputs.h"
#include "platform/linux/console_output.h"
#include "platform/pending_output.h"

namespace plat {
namespace {

// A pipe that polls writable takes this much in one write without waiting (PIPE_BUF).
constexpr size_t kWriteChunk = 4096;

// How a descriptor takes writes: a regular file or a device such as /dev/null never keeps
// a writer waiting, so it takes everything pending in one write.
enum class OutputKind { kUnknown, kPipeLike, kNeverWaits };

struct Output {
  int fd;
  PendingOutput pending;
  OutputKind kind = OutputKind::kUnknown;
};

std::mutex gOutputMutex;
Output gStdout{1, {}};
Output gStderr{2, {}};

OutputKind KindOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return OutputKind::kPipeLike;
  if (S_ISREG(st.st_mode)) return OutputKind::kNeverWaits;
  if (S_ISCHR(st.st_mode) && ::isatty(fd) != 1) return OutputKind::kNeverWaits;
  return OutputKind::kPipeLike;
}

// Writes what the descriptor takes without waiting. True when bytes remain.
bool Flush(Output& out) {
  std::string& pending = out.pending.bytes;
  if (pending.empty()) return false;
  if (out.kind == OutputKind::kUnknown) out.kind = KindOf(out.fd);
  while (out.kind == OutputKind::kNeverWaits && !pending.empty()) {
    ssize_t written = ::write(out.fd, pending.data(), pending.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      BreakPendingOutput(out.pending);
      return false;
    }
    pending.erase(0, size_t(written));
  }
  while (!pending.empty()) {
    struct pollfd p = {out.fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return true;
    ssize_t written = 0;
    if ((p.revents & POLLOUT) != 0) {
      // Chunks end at a line end, so a reader that stops reading is left whole lines.
      size_t chunk = std::min(pending.size(), kWriteChunk);
      if (chunk < pending.size()) {
        size_t lineEnd = pending.rfind('\n', chunk - 1);
        if (lineEnd != std::string::npos) chunk = lineEnd + 1;
      }
      written = ::write(out.fd, pending.data(), chunk);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    } else {
      written = -1;  // an error or hang-up without room to write
    }
    if (written <= 0) {
      BreakPendingOutput(out.pending);
      return false;
    }
    pending.erase(0, size_t(written));
  }
  return false;
}

// Queues whole lines, after the output took what it could without waiting when they do not
// fit (a batch of lines may exceed the room).
void Queue(Output& out, std::string_view lines) {
  if (!PendingOutputFits(out.pending, lines)) (void)Flush(out);
  AddPendingOutput(out.pending, lines);
}

}  // namespace

void OutputActivityLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::lock_guard<std::mutex> lock(gOutputMutex);
  // Written by the main thread's message loop before it waits, so a burst costs one write.
  Queue(gStdout, text);
}

void OutputErrorLines(std::string_view lines) {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  Queue(gStderr, lines);
  (void)Flush(gStderr);
}

bool ShowDesktopBox(const char*, const char*) { return false; }

bool ConsoleFlush() { return FlushConsoleOutputs() != -1; }

int FlushConsoleOutputs() {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  bool outWaits = Flush(gStdout);
  bool errWaits = Flush(gStderr);
  if (outWaits) return gStdout.fd;
  if (errWaits) return gStderr.fd;
  return -1;
}

unsigned long ConsoleDroppedLines() {
  std::lock_guard<std::mutex> lock(gOutputMutex);
  return gStdout.pending.droppedTotal + gStderr.pending.droppedTotal;
}

bool ConsoleIsTerminal() { return ::isatty(0) == 1 && ::isatty(1) == 1; }

}  // namespace plat
