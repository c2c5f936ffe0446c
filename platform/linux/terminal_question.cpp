// Questions asked on the controlling terminal (/dev/tty), so that they reach the user even
// when standard output or error go to a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/secret_line.h"

namespace plat {
namespace {

constexpr const char* kControllingTerminal = "/dev/tty";

bool ReadDescriptorByte(void* context, char* c) {
  int fd = *static_cast<int*>(context);
  for (;;) {
    ssize_t n = ::read(fd, c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

bool ErrorOutputIsTerminal() {
  return ::isatty(2) == 1;
}

namespace {

// The controlling terminal when the answers are typed on one, or -1.
int OpenAnswerTerminal() {
  if (::isatty(0) != 1) return -1;
  return ::open(kControllingTerminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

int AskOnTerminal(const std::string& text, std::string* answer) {
  answer->clear();
  int fd = OpenAnswerTerminal();
  if (fd < 0) return 1;
  int result = -1;
  if (WriteAll(fd, text)) result = ReadSecretLineFrom(ReadDescriptorByte, &fd, answer);
  ::close(fd);
  return result;
}

int SayOnTerminal(const std::string& text) {
  int fd = OpenAnswerTerminal();
  if (fd < 0) return -1;
  bool said = WriteAll(fd, text);
  ::close(fd);
  return said ? 0 : -1;
}

}  // namespace plat
