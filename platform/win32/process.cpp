// Other programs on Windows: CreateProcess with a command line quoted from an argument
// vector (through the command processor only for a batch script), waits on the process
// handle, and the child's standard handles as inheritable duplicates.
#include "platform/process.h"

#include "platform/win32/windows_api.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/cmd_quote.h"
#include "platform/messages.h"
#include "platform/threads.h"
#include "platform/win32/child_jobs.h"

namespace plat {
namespace {

constexpr const char* kProgramSuffix = ".exe";
constexpr const char* kNullDevice = "NUL";
constexpr DWORD kKilledExitCode = 0xFFFFFFFF;
// How often a wait that also reads a pipe looks at it.
constexpr DWORD kPipePollMs = 10;

std::mutex gJobsMutex;
std::map<intptr_t, intptr_t> gJobs;  // process handle -> job handle, under gJobsMutex

bool FileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool HasSeparator(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

bool HasExtension(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t separator = path.find_last_of("\\/");
  return dot != std::string_view::npos && (separator == std::string_view::npos || dot > separator);
}

// The file that starts `program`: as given, or with the program suffix when that is what
// exists ("olbcfg" is olbcfg.exe).
std::string ProgramFile(const char* program) {
  std::string path(program);
  if (!FileExists(path) && !HasExtension(path) && FileExists(path + kProgramSuffix))
    path += kProgramSuffix;
  return path;
}

// The command processor's own path, from the system directory (never from the
// environment, which a caller may have changed).
std::string CommandProcessorPath() {
  char dir[MAX_PATH];
  UINT length = GetSystemDirectoryA(dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "cmd.exe";
  return std::string(dir, length) + "\\cmd.exe";
}

// The application name and command line that run `argv` with `file` as the program. False
// when an argument cannot be passed.
bool CommandFor(const std::string& file, const char* const* argv, std::string* application,
                std::string* line) {
  std::vector<const char*> args;
  args.push_back(file.c_str());
  for (const char* const* arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  args.push_back(nullptr);
  if (IsBatchScriptName(file)) {
    *application = CommandProcessorPath();
    return BuildBatchCommandLine(args.data(), line);
  }
  *application = file;
  return BuildProgramCommandLine(args.data(), line);
}

// Waits for the process and takes its exit code; closes the handle.
int WaitAndClose(HANDLE process, int* exitCode) {
  DWORD code = 0;
  bool ok = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(process, &code) != 0;
  CloseHandle(process);
  if (!ok) return -1;
  *exitCode = int(code);
  return 0;
}

// Starts a program with the given standard handles (inheritable, or null for this
// process's own), in `directory` (null: the current one). The process handle, or null.
HANDLE Start(const std::string& application, std::string line, const char* directory, HANDLE input,
             HANDLE output, HANDLE error, DWORD flags) {
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  BOOL inherit = FALSE;
  if (input != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    inherit = TRUE;
  }
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  line.push_back('\0');
  if (!CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr,
                      directory, &startup, &info))
    return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

// An inheritable handle of a file opened for the child: NUL for reading, or a file that
// is appended to.
HANDLE OpenForChild(const char* path, bool append) {
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, TRUE};
  HANDLE file = append ? CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &security, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                       : CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &security, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Top-level windows of one process, for a request to close.
BOOL CALLBACK CloseWindowOfProcess(HWND window, LPARAM processId) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == DWORD(processId)) PostMessageA(window, WM_CLOSE, 0, 0);
  return TRUE;
}

// The server's own window class: its menu's Configuration command is the reload.
constexpr const char* kServerWindowClass = "OLBREK";
constexpr WPARAM kReloadCommand = 1001;

// Posts the reload command to the server windows of one process: shown ones and headless
// (message-only) ones. True when one was found.
bool PostReloadToProcess(DWORD processId) {
  bool posted = false;
  for (HWND parent : {HWND(nullptr), HWND_MESSAGE}) {
    HWND window = nullptr;
    while ((window = FindWindowExA(parent, window, kServerWindowClass, nullptr)) != nullptr) {
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      if (owner == processId && PostMessageA(window, WM_COMMAND, kReloadCommand, 0)) posted = true;
    }
  }
  return posted;
}

}  // namespace

void RememberChildJob(intptr_t process, intptr_t job) {
  std::lock_guard<std::mutex> lock(gJobsMutex);
  gJobs[process] = job;
}

intptr_t ChildJob(intptr_t process) {
  std::lock_guard<std::mutex> lock(gJobsMutex);
  auto found = gJobs.find(process);
  return found == gJobs.end() ? 0 : found->second;
}

void ReleaseChild(intptr_t process) {
  intptr_t job = 0;
  {
    std::lock_guard<std::mutex> lock(gJobsMutex);
    auto found = gJobs.find(process);
    if (found != gJobs.end()) {
      job = found->second;
      gJobs.erase(found);
    }
  }
  if (job != 0) CloseHandle(HANDLE(job));
  CloseHandle(HANDLE(process));
}

int RunProgramAndWait(const char* program, const char* const* argv, int* exitCode) {
  std::string application;
  std::string line;
  std::string file = ProgramFile(program);
  if (!FileExists(file) || !CommandFor(file, argv, &application, &line)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  HANDLE process = Start(application, line, nullptr, nullptr, nullptr, nullptr, 0);
  if (process == nullptr) return -1;
  return WaitAndClose(process, exitCode);
}

namespace {

// The program started for the window (the configuration program): the main thread starts
// and collects it; a thread of its own waits for it and posts its end.
HANDLE gTerminalProgram = nullptr;
uint32_t gTerminalEndMessage = 0;
uintptr_t gTerminalRun = 0;
std::atomic<int> gTerminalExitCode{0};
Event gTerminalEnded;
// The waiter only waits: a small stack does.
constexpr size_t kTerminalWaiterStackBytes = 256 * 1024;

void WaitForTerminalProgram(void*) {
  // The main thread changes these only after the end has been raised.
  const HANDLE process = gTerminalProgram;
  const uint32_t endMessage = gTerminalEndMessage;
  const uintptr_t run = gTerminalRun;
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &code))
    code = DWORD(-1);
  gTerminalExitCode.store(int(code));
  gTerminalEnded.Raise();
  PostQueuedMessage(endMessage, run, intptr_t(int(code)));
}

int CollectTerminalProgram() {
  CloseHandle(gTerminalProgram);
  gTerminalProgram = nullptr;
  return gTerminalExitCode.load();
}

}  // namespace

int StartProgramOnTerminal(const char* program, const char* const* argv, uint32_t endMessage) {
  if (gTerminalProgram != nullptr) return -1;
  std::string application;
  std::string line;
  std::string file = ProgramFile(program);
  if (!FileExists(file) || !CommandFor(file, argv, &application, &line)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  // The window is the console: the program gets a console of its own when it needs one.
  HANDLE process = Start(application, line, nullptr, nullptr, nullptr, nullptr, 0);
  if (process == nullptr) return -1;
  gTerminalProgram = process;
  gTerminalEndMessage = endMessage;
  ++gTerminalRun;
  gTerminalEnded.Lower();
  if (StartThread(WaitForTerminalProgram, nullptr, kTerminalWaiterStackBytes) != 0) {
    // Nobody would hear of its end: it does not run.
    TerminateProcess(process, kKilledExitCode);
    WaitForSingleObject(process, INFINITE);
    (void)CollectTerminalProgram();
    return -1;
  }
  return 0;
}

bool ProgramOnTerminalRunning() { return gTerminalProgram != nullptr; }

int FinishProgramOnTerminal(uintptr_t run) {
  if (gTerminalProgram == nullptr || run != gTerminalRun) return -1;
  gTerminalEnded.Wait();
  return CollectTerminalProgram();
}

void EndProgramOnTerminal() {
  if (gTerminalProgram == nullptr) return;
  // Its console is its own, out of reach of this process's break: a program with windows
  // is asked to close them, then it is ended.
  EnumWindows(CloseWindowOfProcess, LPARAM(GetProcessId(gTerminalProgram)));
  if (!gTerminalEnded.WaitFor(kTerminalProgramStopMs)) {
    TerminateProcess(gTerminalProgram, kKilledExitCode);
    gTerminalEnded.Wait();
  }
  // The waiter's end message may still be in the queue: it then finds nothing running.
  (void)CollectTerminalProgram();
}

int FindProgramOnPath(const char* name, std::string* path) {
  if (name == nullptr || name[0] == '\0') return -1;
  char found[MAX_PATH];
  DWORD length = SearchPathA(nullptr, name, kProgramSuffix, MAX_PATH, found, nullptr);
  if (length == 0 || length >= MAX_PATH) return -1;
  if (!FileExists(found)) return -1;
  *path = found;
  return 0;
}

bool ProgramFound(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (HasSeparator(name)) return FileExists(ProgramFile(name));
  std::string path;
  return FindProgramOnPath(name, &path) == 0;
}

int RunInteractiveProgram(const char* const* argv, int* exitCode) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  std::string file;
  if (HasSeparator(argv[0])) {
    file = ProgramFile(argv[0]);
  } else if (FindProgramOnPath(argv[0], &file) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  std::string application;
  std::string line;
  if (!CommandFor(file, argv, &application, &line)) return -1;
  // The break key is the program's while it runs: this process lets it pass.
  SetConsoleCtrlHandler(nullptr, TRUE);
  HANDLE process = Start(application, line, nullptr, nullptr, nullptr, nullptr, 0);
  int result = process == nullptr ? -1 : WaitAndClose(process, exitCode);
  SetConsoleCtrlHandler(nullptr, FALSE);
  return result;
}

int RunSelfAndCollect(const char* const* argv, int timeoutMs, size_t outputLimit,
                      std::string* output, int* exitCode) {
  output->clear();
  char self[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return -1;
  SECURITY_ATTRIBUTES security = {sizeof security, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &security, 0)) return -1;
  HandleCloser readCloser{readEnd};
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = OpenForChild(kNullDevice, false);
  HandleCloser inputCloser{input};
  std::string application;
  std::string line;
  HANDLE process = nullptr;
  if (input != nullptr && CommandFor(self, argv, &application, &line))
    process = Start(application, line, nullptr, input, writeEnd, writeEnd, CREATE_NO_WINDOW);
  CloseHandle(writeEnd);
  if (process == nullptr) return -1;
  ChildProcess child{intptr_t(process)};
  int64_t deadline = MonotonicMs() + timeoutMs;
  bool ended = false;
  char chunk[4096];
  while (MonotonicMs() < deadline) {
    DWORD available = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr)) {
      ended = true;  // every writer has closed
      break;
    }
    if (available == 0) {
      Sleep(kPipePollMs);
      continue;
    }
    DWORD got = 0;
    DWORD want = available < sizeof chunk ? available : DWORD(sizeof chunk);
    if (!ReadFile(readEnd, chunk, want, &got, nullptr) || got == 0) {
      ended = true;
      break;
    }
    size_t keep = output->size() < outputLimit ? outputLimit - output->size() : 0;
    output->append(chunk, size_t(got) < keep ? size_t(got) : keep);
  }
  if (!ended) return -1;  // the child is ended by its handle
  int left = int(deadline - MonotonicMs());
  return WaitProcess(&child, left > 0 ? left : 0, exitCode);
}

ChildProcess::~ChildProcess() {
  if (id_ != -1) {
    HANDLE process = HANDLE(id_);
    intptr_t job = ChildJob(id_);
    if (job != 0) TerminateJobObject(HANDLE(job), kKilledExitCode);
    TerminateProcess(process, kKilledExitCode);
    WaitForSingleObject(process, INFINITE);
    ReleaseChild(id_);
    id_ = -1;
  }
}

int SpawnProcess(const char* program, const char* const* argv, const char* directory,
                 const char* stdoutPath, const char* stderrPath, ChildProcess* out) {
  std::string file = ProgramFile(program);
  std::string application;
  std::string line;
  if (!CommandFor(file, argv, &application, &line)) return -1;
  HANDLE input = OpenForChild(kNullDevice, false);
  HandleCloser inputCloser{input};
  HANDLE output = OpenForChild(stdoutPath, true);
  HandleCloser outputCloser{output};
  HANDLE error = OpenForChild(stderrPath, true);
  HandleCloser errorCloser{error};
  if (input == nullptr || output == nullptr || error == nullptr) return -1;
  // A group of its own, so that the break event can be sent to it alone.
  HANDLE process =
      Start(application, line, directory, input, output, error, CREATE_NEW_PROCESS_GROUP);
  if (process == nullptr) return -1;
  *out = ChildProcess(intptr_t(process));
  return 0;
}

int ControlProcess(const ChildProcess& child, ChildControl control) {
  if (!child.running()) return -1;
  HANDLE process = HANDLE(child.id());
  DWORD id = GetProcessId(process);
  switch (control) {
    case ChildControl::kKill:
      return TerminateProcess(process, kKilledExitCode) ? 0 : -1;
    case ChildControl::kStop: {
      // A program with windows is asked to close them; a console program gets the break.
      // Either may be refused (no window, no console): the request was made all the same.
      EnumWindows(CloseWindowOfProcess, LPARAM(id));
      (void)GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id);
      return 0;
    }
    case ChildControl::kBreak:
      return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id) ? 0 : -1;
    case ChildControl::kReload:
      // The system has no request of that kind; a server takes its window's command.
      if (PostReloadToProcess(id)) return 0;
      break;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return -1;
}

int WaitProcess(ChildProcess* child, int timeoutMs, int* exitCode) {
  if (!child->running()) return -1;
  HANDLE process = HANDLE(child->id());
  if (WaitForSingleObject(process, DWORD(timeoutMs < 0 ? 0 : timeoutMs)) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return -1;
  *exitCode = int(code);
  ReleaseChild(child->id());
  child->Forget();
  return 0;
}

}  // namespace plat
