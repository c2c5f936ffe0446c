// The access-log state taken from the server settings at every server start.
#include "config/settings.h"
#include "log/access_log.h"

namespace olb {
namespace {

// The log directory (ending with its separator) followed by the file name; left empty when
// the whole name does not fit, since a cut name would point at another file.
void JoinLogPath(FixedText<kLogFilePathSize>* out, const ServerSettings& settings,
                 const FixedText<260>& fileName) {
  if (!out->assign(settings.logPath.view()) || !out->append(fileName.view())) out->clear();
}

}  // namespace

void OpenAccessLogs() {
  const ServerSettings& settings = Settings();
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
