// The standard outputs on Windows. A pipe's WriteFile waits for its reader, and a reader that
// does not read must not hold up the message loop: a pipe (or a console window) is written by
// a thread of its own, while bytes wait in a bounded buffer (platform/pending_output.h) and
// lines that do not fit are dropped and counted. A file takes its lines at once. When the
// program ends, the writer has a short while to write what waits.
#include "platform/win32/standard_output.h"

#include "platform/win32/windows_api.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/console_outputs.h"
#include "platform/pending_output.h"

namespace plat {
namespace {

// How long the end of the program waits for a reader to take what waits.
constexpr auto kEndWait = std::chrono::seconds(2);

// How an output takes writes: a disk file or a device such as NUL never keeps a writer
// waiting, so the caller writes to it at once and the order of the lines stays as written;
// a pipe or a console window (which waits while the user selects text) goes to the writer.
enum class OutputKind { kUnknown, kMayWait, kNeverWaits };

struct Output {
  DWORD which;  // STD_OUTPUT_HANDLE or STD_ERROR_HANDLE
  PendingOutput pending;
  OutputKind kind = OutputKind::kUnknown;
  bool released = false;  // lines go out at a flush, together (error lines at once)
  bool inFlight = false;  // the writer is writing bytes taken from it
};

// What the writer and the program share; the writer keeps it alive even when the program
// ends before a reader took the writer's last bytes.
struct Shared {
  std::mutex mutex;
  std::condition_variable wake;  // bytes to write, or the end
  std::condition_variable idle;  // the writer wrote everything
  Output out{STD_OUTPUT_HANDLE, {}};
  Output err{STD_ERROR_HANDLE, {}};
  bool writing = false;
  bool ending = false;
};

bool HasWork(const Shared& s) {
  return (s.out.released && !s.out.pending.bytes.empty()) || !s.err.pending.bytes.empty();
}

// Writes `bytes` with the line ends of the system's text files. False when the output is
// gone for good; a missing output takes everything.
bool WriteAll(DWORD which, const std::string& bytes) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return true;
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 32);
  for (char c : bytes) {
    if (c == '\n') text.push_back('\r');
    text.push_back(c);
  }
  size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!WriteFile(handle, text.data() + done, DWORD(text.size() - done), &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

OutputKind KindOf(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return OutputKind::kNeverWaits;
  DWORD type = GetFileType(handle);
  DWORD mode = 0;
  if (type == FILE_TYPE_DISK) return OutputKind::kNeverWaits;
  if (type == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) == 0) return OutputKind::kNeverWaits;
  return OutputKind::kMayWait;
}

// Writes what waits for an output that never keeps a writer waiting, on the caller's thread
// (under the lock, after what the writer holds of it). False when that is the writer's job.
bool WriteAtOnce(Output& out) {
  if (out.kind == OutputKind::kUnknown) out.kind = KindOf(out.which);
  if (out.kind != OutputKind::kNeverWaits || out.inFlight) return false;
  if (!WriteAll(out.which, out.pending.bytes)) BreakPendingOutput(out.pending);
  out.pending.bytes.clear();
  return true;
}

void Write(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  std::unique_lock<std::mutex> lock(s.mutex);
  for (;;) {
    s.writing = false;
    s.idle.notify_all();
    s.wake.wait(lock, [&] { return s.ending || HasWork(s); });
    if (!HasWork(s)) return;
    std::string err;
    std::string out;
    err.swap(s.err.pending.bytes);
    if (s.out.released) out.swap(s.out.pending.bytes);
    s.out.released = false;
    s.writing = s.err.inFlight = s.out.inFlight = true;
    lock.unlock();
    bool errWritten = WriteAll(s.err.which, err);
    bool outWritten = WriteAll(s.out.which, out);
    lock.lock();
    s.err.inFlight = s.out.inFlight = false;
    if (!errWritten) BreakPendingOutput(s.err.pending);
    if (!outWritten) BreakPendingOutput(s.out.pending);
  }
}

// The writer thread, started with the first output. Its end lets the writer finish what
// waits, for kEndWait at most; a writer still held by its reader then stays behind, to end
// with the process.
class Writer {
 public:
  Writer() : shared_(std::make_shared<Shared>()), thread_(Write, shared_) {}
  ~Writer() {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->out.released = true;
    shared_->ending = true;
    shared_->wake.notify_one();
    bool done = shared_->idle.wait_for(lock, kEndWait,
                                       [&] { return !shared_->writing && !HasWork(*shared_); });
    lock.unlock();
    if (done) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Shared& shared() { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

Shared& Outputs() {
  static Writer writer;
  return writer.shared();
}

}  // namespace

void AddStandardOutput(std::string_view lines) {
  Shared& s = Outputs();
  std::lock_guard<std::mutex> lock(s.mutex);
  AddPendingOutput(s.out.pending, lines);
}

void FlushStandardOutput() {
  Shared& s = Outputs();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.out.pending.bytes.empty() || WriteAtOnce(s.out)) return;
  s.out.released = true;
  s.wake.notify_one();
}

void OutputErrorLines(std::string_view lines) {
  Shared& s = Outputs();
  std::lock_guard<std::mutex> lock(s.mutex);
  AddPendingOutput(s.err.pending, lines);
  if (!WriteAtOnce(s.err)) s.wake.notify_one();
}

unsigned long ConsoleDroppedLines() {
  Shared& s = Outputs();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.out.pending.droppedTotal + s.err.pending.droppedTotal;
}

}  // namespace plat
