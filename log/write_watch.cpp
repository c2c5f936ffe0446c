// The one ERROR.TXT line per run of failed writes of a log file.
#include "log/write_watch.h"

#include <string>

#include "base/text.h"
#include "log/error_log.h"
#include "platform/syserror.h"

namespace olb {

void LogWriteWatch::Note(const char* path, bool written, int error) {
  if (written) {
    failing_.store(false);
    return;
  }
  if (failing_.exchange(true)) return;
  std::string text = "Cannot write log file ";
  AppendPrintable(text, path == nullptr ? "" : path);
  text += ": ";
  text += plat::ErrorText(error);
  LogError(text.c_str());
}

}  // namespace olb
