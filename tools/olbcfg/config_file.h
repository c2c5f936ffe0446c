// The registry file as olbcfg edits it: where each table lives, the room the server gives
// each value, and loading and atomically saving the whole file.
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

// The room of each value in the server's buffers, in characters without the zero.
inline constexpr size_t kCountMax = 4;       // every count: a 5-byte buffer
inline constexpr long kLargestCount = 9999;  // the most a 4-character count can say
inline constexpr size_t kNumberMax = 4;      // numeric settings
inline constexpr size_t kFlagMax = 2;        // flags
inline constexpr size_t kDnsEntryMax = 199;
inline constexpr size_t kPathMax = 259;  // file names, directories, URL prefixes
inline constexpr size_t kLogPathMax = 299;
inline constexpr size_t kMappingTextMax = 99;    // Scripting, Authorized User and Location
inline constexpr size_t kAccountNameMax = 39;    // user, group and member names
inline constexpr size_t kPasswordMax = 39;       // the password itself, before hashing
inline constexpr size_t kPasswordHashMax = 255;  // the stored hash: the server's 256 bytes
inline constexpr size_t kExtensionMax = 14;
inline constexpr size_t kContentTypeMax = 126;

enum class SettingKind { kText, kNumber, kFlag };

// One value of the server settings.
struct SettingInfo {
  const char* key;  // relative to kOlbrekKey; "" for that key itself
  const char* name;
  size_t maxLength;
  SettingKind kind;
  const char* defaultValue;  // what `init` writes; "" where init computes it
};

// Every setting the server reads, in the order it reads them.
extern const SettingInfo kSettings[];
extern const size_t kSettingCount;

// Reads and parses the file. 0, or -1 with `error` naming the file.
[[nodiscard]] int LoadConfigFile(const std::string& path, RegTree* tree, std::string* error);
// Writes the tree to a new file beside `path` and renames it over; the file is made
// readable by its owner only, since it holds password hashes. 0, or -1 with `error`.
[[nodiscard]] int SaveConfigFile(const std::string& path, const RegTree& tree,
                                 std::string* error);

}  // namespace olb
