// Other programs: the configuration program started and waited for, and child processes
// started with their standard output and error in files.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

class FileHandle;  // platform/files.h
class Socket;      // platform/sockets.h

// Starts `program` with the argument vector `argv` (null-terminated, argv[0] first), no
// shell, in the current directory with the server's environment, and waits for it to end.
// 0 with its exit code, or -1 when it could not be started.
[[nodiscard]] int RunProgramAndWait(const char* program, const char* const* argv, int* exitCode);
// The one program that works on the terminal (the configuration program, the manual),
// started without waiting for it: `program` with `argv` (null-terminated, argv[0] first), no
// shell, in the current directory with the server's environment. It gets the terminal to
// itself (the foreground, in a process group of its own, so the keys and the break key
// reach it and not this program); a program stopped by its terminal is continued. Once it
// has ended and the terminal is this program's again, (endMessage, run, exit code) is
// posted to the main thread's queue (platform/messages.h), `run` numbering the programs
// started, and FinishProgramOnTerminal collects it.
// 0, or -1 when it could not be started (nothing is posted) or one already runs. Main thread.
[[nodiscard]] int StartProgramOnTerminal(const char* program, const char* const* argv,
                                         uint32_t endMessage);
// True from its start until it is finished or ended.
bool ProgramOnTerminalRunning();
// After its end message, with the message's `run`: releases what the start took. Its exit
// code (128 + signal for a program ended by a signal), or -1 for a message left over from a
// program that EndProgramOnTerminal ended (nothing is released). Main thread.
int FinishProgramOnTerminal(uintptr_t run);
// How long a program asked to end may take before it is killed with its children.
constexpr int kTerminalProgramStopMs = 2000;
// Ends the program now: asked to end as its system asks a program to, killed after
// kTerminalProgramStopMs; returns once it has ended and the terminal is back, finished.
// Nothing when none runs. Main thread.
void EndProgramOnTerminal();
// The path of the program `name` in the directories of the search path (PATH): 0, or -1
// when none holds an executable of that name.
[[nodiscard]] int FindProgramOnPath(const char* name, std::string* path);

// Starts the program `argv[0]` (null-terminated, argv[0] first; looked up in the folders of
// PATH unless it names a path), no shell, with this process's standard input, output and
// error and environment: a program the user works in, such as an editor. Interrupt and quit
// from the terminal go to it alone while this process waits for it to end. 0 with its exit
// code (128 + signal for one ended by a signal), or -1 when it could not be started.
[[nodiscard]] int RunInteractiveProgram(const char* const* argv, int* exitCode);
// True when RunInteractiveProgram would find the program `name`.
bool ProgramFound(const char* name);

// Runs this program itself again with `argv` (argv[0] first, null-terminated), standard
// input empty, and collects what it writes to standard output and error (at most
// `outputLimit` bytes are kept). Waits at most `timeoutMs`; a run that takes longer is
// ended. 0 with its exit code, or -1 when it could not be started or did not finish.
[[nodiscard]] int RunSelfAndCollect(const char* const* argv, int timeoutMs, size_t outputLimit,
                                    std::string* output, int* exitCode);

// A started child process. Move-only; the destructor kills a child still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept : id_(other.id_) { other.id_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();
  [[nodiscard]] bool running() const { return id_ != -1; }
  int64_t id() const { return id_; }
  explicit ChildProcess(int64_t id) : id_(id) {}
  void Forget() { id_ = -1; }

 private:
  int64_t id_ = -1;
};

// Starts `program` with `argv` in `directory`, standard input empty, standard output and
// error appended to the two files. 0, or -1.
[[nodiscard]] int SpawnProcess(const char* program, const char* const* argv, const char* directory,
                               const char* stdoutPath, const char* stderrPath, ChildProcess* out);
// What a parent may ask of its child: to stop as its system asks a program to, to stop as
// at the break key of its console, to reload its configuration as its system's
// administrator asks a server to, or to end at once.
enum class ChildControl { kStop, kBreak, kReload, kKill };
[[nodiscard]] int ControlProcess(const ChildProcess& child, ChildControl control);
// Waits at most `timeoutMs` for the child to end: 0 with its exit code (128 + signal for a
// child ended by a signal), or -1 when it is still running.
[[nodiscard]] int WaitProcess(ChildProcess* child, int timeoutMs, int* exitCode);

// Scripts: programs run for one request, watched and ended together with their children.

// The three open files a script gets as its standard input, output and error.
struct StandardFiles {
  const FileHandle* input;
  const FileHandle* output;
  const FileHandle* error;
};
// Starts `program` with `argv` (null-terminated, argv[0] first), never through a shell, in
// `directory`, with exactly the environment `environment` (NAME=value strings, each
// NUL-terminated, and one more NUL after the last), the three files as its standard handles
// and no other descriptor of this process, every signal at its default, in a process group
// of its own. 0, or -1 with the system's error kept (LastSystemError).
[[nodiscard]] int StartScriptProcess(const char* program, const char* const* argv,
                                     const char* environment, const char* directory,
                                     const StandardFiles& files, ChildProcess* out);
// Waits at most `timeoutMs` for the child to end without collecting it, so that its process
// group can still be ended afterwards. 0 once it has ended, -1 while it still runs.
[[nodiscard]] int WaitProcessEnd(const ChildProcess& child, int timeoutMs);
// WaitProcessEnd that also watches a connected socket: kPeerGone as soon as its peer has
// closed the connection (or its sending side) or the connection failed, while the child
// still runs. Bytes the peer sends meanwhile stay unread and do not end the wait.
constexpr int kPeerGone = 1;
[[nodiscard]] int WaitProcessEndOrPeerGone(const ChildProcess& child, const Socket& peer,
                                           int timeoutMs);
// Ends every process left in the child's process group at once (SIGKILL). 0, or -1 when
// none was left.
int KillProcessGroup(const ChildProcess& child);
// The bytes that ordinary programs may still write on the file system that holds
// `directory` (space kept back for the system's administrator not counted). 0, or -1.
[[nodiscard]] int FreeDiskSpace(const char* directory, uint64_t* bytes);
// True when the file can run as a program by itself (its execute bit).
bool IsExecutableFile(const char* path);
// The interpreter that a script file names on its first line after "#!", with that line's
// one optional argument (empty when none); on Windows, the program associated with its
// extension. 0, or -1 when there is none.
[[nodiscard]] int FindScriptInterpreter(const char* scriptPath, std::string* program,
                                        std::string* argument);

}  // namespace plat
