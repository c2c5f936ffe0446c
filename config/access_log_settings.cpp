// The access-log state taken from the server settings at every server start.
#include <string>

#include "config/settings.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "platform/files.h"
#include "platform/syserror.h"

namespace olb {
namespace {

// The log directory (ending with its separator) followed by the file name; left empty when
// the whole name does not fit, since a cut name would point at another file.
void JoinLogPath(FixedText<kLogFilePathSize>* out, const ServerSettings& settings,
                 const FixedText<260>& fileName) {
  if (!out->assign(settings.logPath.view()) || !out->append(fileName.view())) out->clear();
}

// Creates the log directory and its missing parents, so that a fresh run directory gets
// its logs. A directory that cannot be made is told once; its logs are then skipped.
void MakeLogDirectory(std::string_view logPath) {
  if (!(Settings().commonLogEnabled || Settings().countLogEnabled ||
        Settings().referenceLogEnabled))
    return;
  std::string path(logPath);
  // Every directory named before a separator; the path ends with one.
  for (size_t i = 1; i < path.size(); ++i) {
    if (!plat::IsSystemSeparator(path[i])) continue;
    std::string prefix = path.substr(0, i);
    if (plat::GetPathKind(prefix.c_str()) == plat::PathKind::kDirectory) continue;
    if (plat::MakeDirectory(prefix.c_str()) != 0) {
      std::string text = "Cannot create log directory ";
      AppendPrintable(text, prefix);
      text += ": ";
      text += plat::ErrorText(plat::LastSystemError());
      LogError(text.c_str());
      return;
    }
  }
}

}  // namespace

void OpenAccessLogs() {
  const ServerSettings& settings = Settings();
  MakeLogDirectory(settings.logPath.view());
  AccessLogConfig config;
  config.commonEnabled = settings.commonLogEnabled != 0;
  config.commonReverseDns = settings.commonLogReverseDns != 0;
  JoinLogPath(&config.commonPath, settings, settings.commonLogFileName);
  config.countEnabled = settings.countLogEnabled != 0;
  config.countFiles = settings.countFiles == 1;
  config.countConnects = settings.countConnects != 0;
  config.countKBytes = settings.countKBytes == 1;
  JoinLogPath(&config.countPath, settings, settings.countLogFileName);
  config.referenceEnabled = settings.referenceLogEnabled != 0;
  JoinLogPath(&config.referencePath, settings, settings.referenceLogFileName);
  OpenAccessLogsWith(config);
}

}  // namespace olb
