// The default configuration, written by `olbcfg init` and built in memory by `olbrek --serve`.
#include "config/config_defaults.h"

#include "base/text.h"
#include "platform/files.h"

namespace olb {

// Holds the default of each setting and builds a whole configuration tree from them.
// BuildDefaultConfiguration goes through this table, puts the values of the given site in place of
// some defaults and writes each row under its key, then adds two mappings, the MIME types and
// empty user and group tables. The key in a row is relative to kOlbrekKey, with "" for that key
// itself. The last text, where a row has one, tells what holds when the value is absent, and lets
// an empty value be left out of the tree.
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
    {"HTTPD", "CGI Pipes", kPathMax, SettingKind::kText, kDefaultPipesFolder},
    {"HTTPD", "Max Script Output", kNumberMax, SettingKind::kNumber, "1024", "1024 MiB"},
    {"HTTPD", kListenAddressName, kListenAddressMax, SettingKind::kAddress, "", "every address"},
    {"HTTPD", kHttpsPortName, kNumberMax, SettingKind::kNumber, "", "no HTTPS"},
    {"HTTPD", kCertificateFileName, kPathMax, SettingKind::kText, "", "no HTTPS"},
    {"HTTPD", kKeyFileName, kPathMax, SettingKind::kText, "", "no HTTPS"},
    {"HTTPD", kPasswordsOverHttpsName, kFlagMax, SettingKind::kFlag, "",
     "1 when HTTPS is configured"},
    {"Logs", "Log Path", kLogPathMax, SettingKind::kText, kDefaultLogsFolder},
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
// Derived from the table, so a new row needs no change here.
const size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

namespace {

// The port a browser assumes for http, which a host name therefore need not carry.
constexpr long kHttpPort = 80;
constexpr const char* kErrorsFolder = "errors";
constexpr const char* kScriptsFolder = "cgi-bin";  // in the site, run as CGI
constexpr const char* kScriptsPrefix = "/cgi-bin";

// One row becomes one subkey of the MIME key: the extension, without a dot, is its name and the
// content type its description value.
struct MimeDefault {
  const char* extension;
  const char* contentType;
};
// "map" is left out on purpose: files with that extension are image maps.
constexpr MimeDefault kDefaultMimeTypes[] = {
    {"css", "text/css"},          {"gif", "image/gif"},       {"gz", "application/gzip"},
    {"htm", "text/html"},         {"html", "text/html"},      {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},      {"js", "text/javascript"},
    {"json", "application/json"}, {"mp3", "audio/mpeg"},      {"mp4", "video/mp4"},
    {"pdf", "application/pdf"},   {"png", "image/png"},       {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"}, {"txt", "text/plain"},      {"wav", "audio/wav"},
    {"webp", "image/webp"},       {"woff", "font/woff"},      {"woff2", "font/woff2"},
    {"xml", "application/xml"},   {"zip", "application/zip"}, {"mjs", "text/javascript"},
    {"wasm", "application/wasm"}, {"md", "text/markdown"},    {"avif", "image/avif"},
    {"csv", "text/csv"},
};

// Several rows name the same key, such as "HTTPD", and each calls this again, so it relies on
// RegTreeCreate giving back a key that already exists. An empty `relative` must not add a trailing
// backslash, hence the test.
RegNode* Key(RegTree* tree, const char* relative) {
  std::string path = kOlbrekKey;
  if (relative[0] != '\0') path += std::string("\\") + relative;
  return RegTreeCreate(tree->root, path);
}

// Every mapping made here is open to anyone from anywhere. The words for scripting, user and
// location have to be ones that the configuration check accepts, or a fresh configuration would be
// refused or noted.
void AddMapping(RegNode& mappings, const char* prefix, const std::string& directory,
                bool listings, const char* scripting) {
  RegNode* m = RegTreeCreate(mappings, prefix);
  RegTreeSetText(*m, kLocalDirectory, directory);
  RegTreeSetText(*m, kAllowListings, listings ? "1" : "0");
  RegTreeSetText(*m, kScripting, scripting);
  RegTreeSetText(*m, kAuthorizedUser, "Anyone");
  RegTreeSetText(*m, kAuthorizedLocation, "Anywhere");
}

}  // namespace

// Port 80 gives "localhost"; port 8080 gives "localhost:8080".
std::string DefaultDnsEntry(long port) {
  return port == kHttpPort ? "localhost" : "localhost:" + std::to_string(port);
}

// A root of "/srv/site" gives "/srv/site/errors" where the separator is a slash. The folder is
// only named here, not created.
std::string DefaultErrorPath(const std::string& root) {
  return root + plat::kPathSeparator + kErrorsFolder;
}

void BuildDefaultConfiguration(const DefaultSite& site, RegTree* tree) {
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingInfo& s = kSettings[i];
    std::string value = s.defaultValue;
    // These tests go by the name alone and ignore the key, so a new row that shares one of the
    // names under another key would get the site's value too.
    if (EqualsNoCase(s.name, "DNS Entry")) value = DefaultDnsEntry(site.port);
    if (EqualsNoCase(s.name, "Port")) value = std::to_string(site.port);
    if (EqualsNoCase(s.name, "Error Path")) value = DefaultErrorPath(site.root);
    if (EqualsNoCase(s.name, kListenAddressName)) value = site.listenAddress;
    // An HTTPS port of 0 means none: the value stays empty and the next test leaves it out.
    if (EqualsNoCase(s.name, kHttpsPortName) && site.httpsPort != 0)
      value = std::to_string(site.httpsPort);
    // Writing an empty value is not the same as leaving it out, so only rows that say what absence
    // means are skipped. An empty listen address is therefore not written, and the server listens
    // on every address.
    if (s.whenAbsent != nullptr && value.empty()) continue;
    RegTreeSetText(*Key(tree, s.key), s.name, value);
  }

  RegNode* mappings = Key(tree, kMappingsKey);
  // The root mapping covers the whole site with listings on and sends scripts as files; the
  // scripts folder inside it gets a mapping of its own that runs CGI and shows no listing.
  AddMapping(*mappings, "/", site.root, true, "None");
  // The sample scripts of the site run as CGI.
  AddMapping(*mappings, kScriptsPrefix, site.root + plat::kPathSeparator + kScriptsFolder, false,
             "CGI");
  // Taken after both mappings are in, since a count below the number of subkeys makes the server
  // drop the rest. An empty tree gives "2" here.
  RegTreeSetText(*mappings, kMappingCountName, std::to_string(mappings->children.size()));

  RegNode* mime = Key(tree, kMimeKey);
  for (const MimeDefault& m : kDefaultMimeTypes)
    RegTreeSetText(*RegTreeCreate(*mime, m.extension), kMimeDescription, m.contentType);
  // Counted from the tree and not from the table, so an extension listed twice would not make the
  // count too high.
  RegTreeSetText(*mime, kMimeCountName, std::to_string(mime->children.size()));
  // The counts are written even though there are no accounts, which also creates both keys.
  RegTreeSetText(*Key(tree, kUsersKey), kUserCountName, "0");
  RegTreeSetText(*Key(tree, kGroupsKey), kGroupCountName, "0");
}

}  // namespace olb
