// Starting another program and waiting for it, on POSIX.
#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace plat {

int RunProgramAndWait(const char* program, const char* const* argv, int* exitCode) {
  pid_t pid;
  // No shell: the argument vector reaches the program as it is.
  int rc = posix_spawn(&pid, program, nullptr, nullptr, const_cast<char* const*>(argv), environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return 0;
}

}  // namespace plat
