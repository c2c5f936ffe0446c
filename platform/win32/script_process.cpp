// Scripts on Windows: CreateProcess with the three files as the only inherited handles, in
// a job object that ends the script with every process it started, hidden; the program
// that runs a script is the one associated with its extension.
// clang-format off
#include "platform/win32/windows_api.h"
#include <shellapi.h>
// clang-format on

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/cmd_quote.h"
#include "platform/files.h"
#include "platform/interpreter_line.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/win32/child_jobs.h"

namespace plat {
namespace {

constexpr int kStandardHandles = 3;
constexpr DWORD kKilledExitCode = 0xFFFFFFFF;
// How often a wait that also watches the client looks at its socket.
constexpr DWORD kPeerPollMs = 50;
// Kept from the server's environment when the script's block lacks it: without it many
// system libraries (the network's among them) cannot be loaded in the script.
constexpr const char* kSystemRootName = "SystemRoot";
// Extensions the system starts by themselves.
constexpr const char* kRunnableExtensions[] = {".EXE", ".COM", ".BAT", ".CMD"};

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return _strnicmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

std::string CommandProcessorPath() {
  char dir[MAX_PATH];
  UINT length = GetSystemDirectoryA(dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "cmd.exe";
  return std::string(dir, length) + "\\cmd.exe";
}

// The script's environment block, with SystemRoot added when the block has none.
std::string EnvironmentBlock(const char* environment) {
  std::string block;
  bool hasRoot = false;
  size_t nameLength = std::strlen(kSystemRootName);
  for (const char* p = environment; *p != '\0'; p += std::strlen(p) + 1) {
    if (_strnicmp(p, kSystemRootName, nameLength) == 0 && p[nameLength] == '=') hasRoot = true;
    block.append(p);
    block.push_back('\0');
  }
  char root[MAX_PATH];
  DWORD length = GetEnvironmentVariableA(kSystemRootName, root, MAX_PATH);
  if (!hasRoot && length > 0 && length < MAX_PATH) {
    block.append(kSystemRootName).append("=").append(root, length);
    block.push_back('\0');
  }
  if (block.empty()) block.push_back('\0');  // an empty block still needs its two NULs
  block.push_back('\0');
  return block;
}

struct OwnedHandle {
  HANDLE handle = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : handle(h) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  HANDLE Release() {
    HANDLE h = handle;
    handle = nullptr;
    return h;
  }
};

// An inheritable copy of a handle of ours, for the child alone.
HANDLE InheritableCopy(intptr_t native) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), HANDLE(native), GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

// The attribute list that limits what the child inherits to the given handles. Other
// threads start scripts at the same moment with their own inheritable files: without the
// list a script would hold another one's output file open.
struct InheritList {
  std::vector<char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  bool Build(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    storage.resize(size);
    list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      list = nullptr;
      return false;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      list = nullptr;
      return false;
    }
    return true;
  }
  ~InheritList() {
    if (list != nullptr) DeleteProcThreadAttributeList(list);
  }
};

// A job that ends every process in it when it is terminated or its last handle closes.
HANDLE CreateScriptJob() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  std::memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// True while the client is connected: its peer has neither closed nor reset. Bytes it sent
// stay unread.
bool PeerStillThere(const Socket& peer) {
  SOCKET socket = SOCKET(peer.native());
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socket, &readable);
  timeval now = {0, 0};
  int ready = select(0, &readable, nullptr, nullptr, &now);
  if (ready <= 0) return ready == 0;
  char byte;
  int got = recv(socket, &byte, 1, MSG_PEEK);
  if (got > 0) return true;
  return got == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
}

// The program named on the script's first line after "#!", as on other systems.
int InterpreterFromFirstLine(const char* scriptPath, std::string* program, std::string* argument) {
  FileHandle file;
  uint64_t size = 0;
  if (OpenFileRead(scriptPath, &file, &size) != 0) return -1;
  return ReadInterpreterLine(file, program, argument);
}

}  // namespace

int StartScriptProcess(const char* program, const char* const* argv, const char* environment,
                       const char* directory, const StandardFiles& files, ChildProcess* out) {
  std::vector<const char*> args;
  args.push_back(program);
  for (const char* const* arg = argv + 1; *arg != nullptr; ++arg) args.push_back(*arg);
  args.push_back(nullptr);
  std::string application;
  std::string line;
  bool built;
  if (IsBatchScriptName(program)) {
    application = CommandProcessorPath();
    built = BuildBatchCommandLine(args.data(), &line);
  } else {
    application = program;
    built = BuildProgramCommandLine(args.data(), &line);
  }
  if (!built) {
    SetLastError(ERROR_BAD_ARGUMENTS);
    return -1;
  }
  line.push_back('\0');
  std::string block = EnvironmentBlock(environment);

  OwnedHandle input(InheritableCopy(files.input->native()));
  OwnedHandle output(InheritableCopy(files.output->native()));
  OwnedHandle error(InheritableCopy(files.error->native()));
  if (input.handle == nullptr || output.handle == nullptr || error.handle == nullptr) return -1;
  HANDLE inherited[kStandardHandles] = {input.handle, output.handle, error.handle};

  STARTUPINFOEXA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input.handle;
  startup.StartupInfo.hStdOutput = output.handle;
  startup.StartupInfo.hStdError = error.handle;
  // Hidden, with a console of its own that nobody sees (a batch script's commands need one;
  // without it each would open a window), and suspended until it is in its job.
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  InheritList list;
  if (list.Build(inherited, kStandardHandles)) {
    startup.lpAttributeList = list.list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  if (!CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                      directory != nullptr && directory[0] != '\0' ? directory : nullptr,
                      &startup.StartupInfo, &info))
    return -1;
  OwnedHandle thread(info.hThread);
  HANDLE job = CreateScriptJob();
  // A system that refuses the job (an older one, inside a job of its own) still runs the
  // script: only its children then outlive a kill.
  if (job != nullptr && !AssignProcessToJobObject(job, info.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  if (ResumeThread(info.hThread) == DWORD(-1)) {
    DWORD saved = GetLastError();
    if (job != nullptr) CloseHandle(job);
    TerminateProcess(info.hProcess, kKilledExitCode);
    CloseHandle(info.hProcess);
    SetLastError(saved);
    return -1;
  }
  if (job != nullptr) RememberChildJob(intptr_t(info.hProcess), intptr_t(job));
  *out = ChildProcess(intptr_t(info.hProcess));
  return 0;
}

int WaitProcessEnd(const ChildProcess& child, int timeoutMs) {
  if (!child.running()) return 0;
  DWORD wait = timeoutMs < 0 ? 0 : DWORD(timeoutMs);
  return WaitForSingleObject(HANDLE(child.id()), wait) == WAIT_OBJECT_0 ? 0 : -1;
}

int WaitProcessEndOrPeerGone(const ChildProcess& child, const Socket& peer, int timeoutMs) {
  if (!child.running()) return 0;
  int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    int64_t left = deadline - MonotonicMs();
    DWORD slice = left <= 0 ? 0 : left < kPeerPollMs ? DWORD(left) : kPeerPollMs;
    if (WaitForSingleObject(HANDLE(child.id()), slice) == WAIT_OBJECT_0) return 0;
    if (!PeerStillThere(peer)) return kPeerGone;
    if (MonotonicMs() >= deadline) return -1;
  }
}

int KillProcessGroup(const ChildProcess& child) {
  if (!child.running()) return -1;
  intptr_t job = ChildJob(child.id());
  if (job != 0) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
    std::memset(&accounting, 0, sizeof accounting);
    if (QueryInformationJobObject(HANDLE(job), JobObjectBasicAccountingInformation, &accounting,
                                  sizeof accounting, nullptr) &&
        accounting.ActiveProcesses == 0)
      return -1;
    return TerminateJobObject(HANDLE(job), kKilledExitCode) ? 0 : -1;
  }
  if (WaitForSingleObject(HANDLE(child.id()), 0) == WAIT_OBJECT_0) return -1;
  return TerminateProcess(HANDLE(child.id()), kKilledExitCode) ? 0 : -1;
}

int FreeDiskSpace(const char* directory, uint64_t* bytes) {
  // The space free to this user, which quotas may make less than the volume's.
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(directory, &available, nullptr, nullptr)) return -1;
  *bytes = uint64_t(available.QuadPart);
  return 0;
}

bool IsExecutableFile(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return false;
  for (const char* extension : kRunnableExtensions) {
    if (EndsWithNoCase(path, extension)) return true;
  }
  return false;
}

int FindScriptInterpreter(const char* scriptPath, std::string* program, std::string* argument) {
  if (program == nullptr || argument == nullptr) return -1;
  char found[MAX_PATH];
  found[0] = '\0';
  // Greater than 32 is success; the result is the program the shell opens the file with.
  INT_PTR rc = INT_PTR(FindExecutableA(scriptPath, nullptr, found));
  if (rc > 32 && found[0] != '\0' && _stricmp(found, scriptPath) != 0) {
    program->assign(found);
    argument->clear();
    return 0;
  }
  return InterpreterFromFirstLine(scriptPath, program, argument);
}

}  // namespace plat
