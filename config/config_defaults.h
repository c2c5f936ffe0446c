// Where the configuration lives in the registry file, the room the server gives each value,
// and the default configuration: what `olbcfg init` writes and what `olbrek --serve` builds
// in memory, from this one definition.
#pragma once

#include <cstddef>
#include <string>

#include "config/regfile.h"

namespace olb {

// Key paths below the file's root.
inline constexpr const char* kOlbrekKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";
inline constexpr const char* kHttpdKey = "HTTPD";  // these are relative to kOlbrekKey
inline constexpr const char* kLogsKey = "Logs";
inline constexpr const char* kMappingsKey = "Directory Mappings";
inline constexpr const char* kUsersKey = "Users";
inline constexpr const char* kGroupsKey = "Groups";
inline constexpr const char* kMimeKey = "MIME";
inline constexpr const char* kMembersKey = "Members";

// The count values of the tables.
inline constexpr const char* kMappingCountName = "Number of Directories";
inline constexpr const char* kUserCountName = "Number of Users";
inline constexpr const char* kGroupCountName = "Number of Groups";
inline constexpr const char* kMemberCountName = "Number of Members";
inline constexpr const char* kMimeCountName = "MIME Types";

// Mapping values, in the order the server reads them, and the other values of the tables.
inline constexpr const char* kLocalDirectory = "Local Directory";
inline constexpr const char* kAllowListings = "Allow Directory Listings";
inline constexpr const char* kScripting = "Scripting";
inline constexpr const char* kAuthorizedUser = "Authorized User";
inline constexpr const char* kAuthorizedLocation = "Authorized Location";
inline constexpr const char* kPasswordName = "Password";
inline constexpr const char* kMimeDescription = "MIME Description";
inline constexpr const char* kListenAddressName = "Listen Address";
// HTTPS, all optional: absent, the server speaks plain HTTP alone.
inline constexpr const char* kHttpsPortName = "HTTPS Port";
inline constexpr const char* kCertificateFileName = "Certificate File";
inline constexpr const char* kKeyFileName = "Key File";
inline constexpr const char* kPasswordsOverHttpsName = "Passwords Over HTTPS Only";

// The room of each value in the server's buffers, in characters without the zero.
inline constexpr size_t kCountMax = 4;       // every count: a 5-byte buffer
inline constexpr long kLargestCount = 9999;  // the most a 4-character count can say
inline constexpr size_t kNumberMax = 4;      // numeric settings
inline constexpr size_t kFlagMax = 2;        // flags
inline constexpr size_t kDnsEntryMax = 199;
inline constexpr size_t kPathMax = 259;  // file names, directories, URL prefixes
inline constexpr size_t kLogPathMax = 299;
// The longest address text: "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255".
inline constexpr size_t kListenAddressMax = 45;
inline constexpr size_t kMappingTextMax = 99;    // Scripting, Authorized User and Location
inline constexpr size_t kAccountNameMax = 39;    // user, group and member names
inline constexpr size_t kPasswordMax = 39;       // the password itself, before hashing
inline constexpr size_t kPasswordHashMax = 255;  // the stored hash: the server's 256 bytes
inline constexpr size_t kExtensionMax = 14;
inline constexpr size_t kContentTypeMax = 126;

// kAddress: "Listen Address", empty or an IPv4 address of this machine.
enum class SettingKind { kText, kNumber, kFlag, kAddress };

// One value of the server settings.
struct SettingInfo {
  const char* key;  // relative to kOlbrekKey; "" for that key itself
  const char* name;
  size_t maxLength;
  SettingKind kind;
  const char* defaultValue;  // the default; "" where it follows the site (see below)
  // Null for a value every start needs; for one the server may find absent, what its
  // absence means. Such a value is written only when it is given.
  const char* whenAbsent = nullptr;
};

// Every setting the server reads, in the order it reads them.
extern const SettingInfo kSettings[];
extern const size_t kSettingCount;

// What a default configuration is made for.
inline constexpr long kDefaultPort = 8080;
inline constexpr const char* kDefaultSiteFolder = "www";
struct DefaultSite {
  long port = kDefaultPort;
  std::string root = kDefaultSiteFolder;  // the site folder, without a final separator
  std::string listenAddress;              // empty: every address
  long httpsPort = 0;                     // 0: no HTTPS (the pair is not in the tree)
};

// The folders the default configuration names beside the run directory: the logs and the
// files of the scripts' standard handles.
inline constexpr const char* kDefaultLogsFolder = "logs";
inline constexpr const char* kDefaultPipesFolder = "cgi-pipes";

// The "DNS Entry" of the default configuration for `port`: redirects carry no port of their
// own, so any port but 80 is named with the host.
std::string DefaultDnsEntry(long port);
// The "Error Path" of the default configuration: the site's own error pages.
std::string DefaultErrorPath(const std::string& root);

// Builds the default configuration for `site` into `tree` (which should be empty): every
// setting, the site mapped at "/" with listings on, its "cgi-bin" folder mapped at /cgi-bin
// as scripts, the default MIME types, and no users or groups. The caller has checked that
// the texts fit.
void BuildDefaultConfiguration(const DefaultSite& site, RegTree* tree);

}  // namespace olb
