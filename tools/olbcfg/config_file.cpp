// Loading and saving olbcfg's registry file, and the table of server settings.
#include "tools/olbcfg/config_file.h"

#include <system_error>

#include "platform/files.h"

namespace olb {

const SettingInfo kSettings[] = {
    {"", "DNS Entry", kDnsEntryMax, SettingKind::kText, ""},
    {"HTTPD", "Initial Processes", kNumberMax, SettingKind::kNumber, "4"},
    {"HTTPD", "Max Processes", kNumberMax, SettingKind::kNumber, "999"},
    {"HTTPD", "Free Processes", kNumberMax, SettingKind::kNumber, "2"},
    {"HTTPD", "Process Time-To-Live", kNumberMax, SettingKind::kNumber, "60"},
    {"HTTPD", "Time-To-Live Checking", kNumberMax, SettingKind::kNumber, "2"},
    {"HTTPD", "Port", kNumberMax, SettingKind::kNumber, "8080"},
    {"HTTPD", "Reverse DNS lookups", kFlagMax, SettingKind::kFlag, "0"},
    {"HTTPD", "Index File Name", kPathMax, SettingKind::kText, "index.html"},
    {"HTTPD", "Error Path", kPathMax, SettingKind::kText, ""},
    {"HTTPD", "CGI Pipes", kPathMax, SettingKind::kText, "cgi-pipes"},
    {"Logs", "Log Path", kLogPathMax, SettingKind::kText, "logs"},
    {"Logs\\HTTPD Common", "Enabled", kFlagMax, SettingKind::kFlag, "1"},
    {"Logs\\HTTPD Common", "File Name", kPathMax, SettingKind::kText, "access.log"},
    {"Logs\\HTTPD Common", "Reverse DNS lookup", kFlagMax, SettingKind::kFlag, "0"},
    {"Logs\\HTTPD Count", "Enabled", kFlagMax, SettingKind::kFlag, "1"},
    {"Logs\\HTTPD Count", "File Name", kPathMax, SettingKind::kText, "count.ini"},
    {"Logs\\HTTPD Count", "Count Files", kFlagMax, SettingKind::kFlag, "1"},
    {"Logs\\HTTPD Count", "Count Connects", kFlagMax, SettingKind::kFlag, "1"},
    {"Logs\\HTTPD Count", "Count KBytes", kFlagMax, SettingKind::kFlag, "1"},
    {"Logs\\HTTPD Reference", "Enabled", kFlagMax, SettingKind::kFlag, "1"},
    {"Logs\\HTTPD Reference", "File Name", kPathMax, SettingKind::kText, "reference.ini"},
};
const size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

int LoadConfigFile(const std::string& path, RegTree* tree, std::string* error) {
  std::string bytes;
  if (plat::GetPathKind(path.c_str()) != plat::PathKind::kFile ||
      plat::ReadWholeFile(path.c_str(), &bytes) != 0) {
    *error = path + ": cannot be read";
    return -1;
  }
  std::string why;
  if (ParseRegFile(bytes.data(), bytes.size(), tree, &why) != 0) {
    *error = path + ": " + why;
    return -1;
  }
  return 0;
}

int SaveConfigFile(const std::string& path, const RegTree& tree, std::string* error) {
  std::string text = FormatRegFile(tree);
  if (plat::WriteFileAtomic(path.c_str(), text.data(), text.size()) != 0) {
    *error = path + ": cannot be written";
    return -1;
  }
  // The new file is owner-only from the start: the hashes are not for other accounts to
  // try passwords against.
  return 0;
}

}  // namespace olb
