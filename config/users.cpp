// Users and groups from the "Users" and "Groups" keys, the Basic credentials check against
// them, and the cache of the ten most recent successful checks.
#include "config/users.h"

#include <array>
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/published.h"
#include "base/text.h"
#include "config/registry.h"
#include "config/settings.h"
#include "log/error_log.h"
#include "platform/password.h"

namespace olb {
namespace {

constexpr size_t kNameBuffer = 40;  // user, group and member names: 39 characters
// Configured names and passwords have at most 39 characters; longer credentials never match.
constexpr size_t kMaxCredentialLength = kNameBuffer - 1;
// "Password" holds a salted hash written by the configuration program; a plain password
// of an imported configuration must still fit its 39 characters.
constexpr size_t kPasswordBuffer = 256;
constexpr size_t kMaxPlainPasswordLength = 39;
constexpr size_t kKeyPathSize = 64;

constexpr size_t kCredentialSize = 100;  // decoded user name and password: 99 characters
constexpr size_t kDecodedSize = 256;     // decoded Base64 text that is looked at
constexpr int32_t kCacheEntries = 10;
constexpr size_t kCachedAuthorizationSize = 300;
constexpr size_t kCachedNameSize = 50;

struct UserAccount {
  std::string name;
  std::string password;  // a crypt hash of the upper-cased password, or plain text
  bool passwordIsHash = false;
};

struct UserGroup {
  std::string name;
  int32_t memberCount = 0;
  std::vector<std::string> members;
};

struct AuthorizationCacheEntry {
  FixedText<kCachedAuthorizationSize> authorization;  // empty: a free entry
  FixedText<kCachedNameSize> authorizedName;
  FixedText<kCachedNameSize> userName;
};

struct AuthorizationCache {
  AuthorizationCacheEntry entries[kCacheEntries];
  int32_t newest = kCacheEntries - 1;
};

// Loading fills the staged tables; connections read the published ones they pinned.
Published<std::vector<UserAccount>>& publishedUsers = *new Published<std::vector<UserAccount>>;
Published<std::vector<UserGroup>>& publishedGroups = *new Published<std::vector<UserGroup>>;
std::vector<UserAccount>& userTable = publishedUsers.Staged();
std::vector<UserGroup>& groupTable = publishedGroups.Staged();
AuthorizationCache authorizationCache;
std::mutex cacheLock;  // guards authorizationCache and cacheUsers; no other lock inside it
// The user table the cached successes were checked against. A connection that still reads
// the table of an earlier load neither finds nor adds entries: a user removed by a reload
// is never let in by a success cached under the old table.
const void* cacheUsers = nullptr;

// Verified when the claimed user does not exist, so that an unknown user costs as much
// time as a wrong password. Made once, at the first load.
std::string dummyHash;
constexpr const char* kDummyPassword = "OLBREK-NO-SUCH-USER";

// The Base64 decoding table: 0 for "=" and every character outside the alphabet.
constexpr std::array<uint8_t, 256> MakeDecodingTable() {
  std::array<uint8_t, 256> table{};
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t value = 0; value < 64; ++value) table[uint8_t(alphabet[value])] = value;
  return table;
}
constexpr std::array<uint8_t, 256> kDecodingTable = MakeDecodingTable();

bool Corrupted() {
  ReportCorruptedRegistry();
  return false;
}

void CloseKey(RegKey* key) {
  if (CloseRegKey(key) != 0) LogError("Error closing registry key");
}

bool OpenBelowRoot(const char* name, RegKey* out) {
  FixedText<kKeyPathSize> path;
  (void)path.assign(kRootKeyPath);
  if (!path.append("\\") || !path.append(name)) return false;
  return OpenRegKey(nullptr, path.c_str(), out) == kRegOk;
}

bool ReadCount(const RegKey& key, const char* name, long* count) {
  return ReadRegistryNumber(name, key, kAnyConfigNumber, count) == 0;
}

bool LoadUsers() {
  RegKey users;
  if (!OpenBelowRoot("Users", &users)) return Corrupted();
  long count = 0;
  if (!ReadCount(users, "Number of Users", &count)) return Corrupted();
  for (long index = 0; index < count; ++index) {
    char name[kNameBuffer];
    if (EnumRegKey(users, int(index), name, sizeof(name)) != kRegOk) return Corrupted();
    RegKey user;
    if (OpenRegKey(&users, name, &user) != kRegOk) return Corrupted();
    char password[kPasswordBuffer];
    if (RegQueryText(user, "Password", password, sizeof(password)) != kRegOk)
      return Corrupted();
    bool isHash = plat::IsPasswordHash(password);
    if (!isHash && strlen(password) > kMaxPlainPasswordLength) return Corrupted();
    if (isHash && !plat::CanCheckPasswordHash(password)) {
      // Stored by an earlier build in a scheme only that system checks: this user is refused.
      std::string note = "User " + std::string(name) +
                         ": the password hash is of an older scheme that this build cannot "
                         "check; set the password again (olbcfg user passwd " +
                         std::string(name) + ")";
      LogError(note.c_str());
    }
    CloseKey(&user);
    userTable.push_back(UserAccount{name, password, isHash});
  }
  CloseKey(&users);
  return true;
}

bool LoadGroupMembers(const RegKey& group, long memberCount, UserGroup* out) {
  RegKey members;
  if (OpenRegKey(&group, "Members", &members) != kRegOk) return Corrupted();
  for (long index = 0; index < memberCount; ++index) {
    char name[kNameBuffer];
    if (EnumRegKey(members, int(index), name, sizeof(name)) != kRegOk)
      return Corrupted();
    out->members.emplace_back(name);
    out->memberCount = int32_t(out->members.size());
  }
  CloseKey(&members);
  return true;
}

bool LoadGroups() {
  RegKey groups;
  if (!OpenBelowRoot("Groups", &groups)) return Corrupted();
  long count = 0;
  if (!ReadCount(groups, "Number of Groups", &count)) return Corrupted();
  for (long index = 0; index < count; ++index) {
    char name[kNameBuffer];
    if (EnumRegKey(groups, int(index), name, sizeof(name)) != kRegOk)
      return Corrupted();
    RegKey group;
    if (OpenRegKey(&groups, name, &group) != kRegOk) return Corrupted();
    long memberCount = 0;
    if (!ReadCount(group, "Number of Members", &memberCount)) return Corrupted();
    // The group is in the table before its members are read, so that freeing after a
    // failure releases what was loaded.
    groupTable.push_back(UserGroup{name, 0, {}});
    if (!LoadGroupMembers(group, memberCount, &groupTable.back())) return false;
    CloseKey(&group);
  }
  CloseKey(&groups);
  return true;
}

void EmptyCache() {
  std::lock_guard<std::mutex> guard(cacheLock);
  for (AuthorizationCacheEntry& entry : authorizationCache.entries) {
    entry.authorization.clear();
    entry.authorizedName.clear();
    entry.userName.clear();
  }
  authorizationCache.newest = kCacheEntries - 1;  // the first success goes into entry 0
}

bool FindCachedAuthorization(char* userName, const char* authorizedName,
                             const char* authorization) {
  const void* users = &publishedUsers.Get();
  std::lock_guard<std::mutex> guard(cacheLock);
  if (users != cacheUsers) return false;
  int32_t index = authorizationCache.newest;
  for (int32_t seen = 0; seen < kCacheEntries; ++seen) {
    const AuthorizationCacheEntry& entry = authorizationCache.entries[index];
    if (!entry.authorization.empty() && EqualsNoCase(entry.authorization.view(), authorization) &&
        EqualsNoCase(entry.authorizedName.view(), authorizedName)) {
      CopyText(userName, kRemoteUserSize, entry.userName.view());
      return true;
    }
    index = (index == 0) ? kCacheEntries - 1 : index - 1;
  }
  return false;
}

void CacheAuthorization(const char* userName, const char* authorizedName,
                        const char* authorization) {
  // A value that does not fit its room is not remembered: a cut copy could match another,
  // shorter value. It is checked in full each time instead.
  if (strlen(authorization) >= kCachedAuthorizationSize ||
      strlen(authorizedName) >= kCachedNameSize || strlen(userName) >= kCachedNameSize)
    return;
  const void* users = &publishedUsers.Get();
  std::lock_guard<std::mutex> guard(cacheLock);
  if (users != cacheUsers) return;
  int32_t& newest = authorizationCache.newest;
  newest = (newest == kCacheEntries - 1) ? 0 : newest + 1;
  AuthorizationCacheEntry& entry = authorizationCache.entries[newest];
  (void)entry.authorization.assign(authorization);
  (void)entry.authorizedName.assign(authorizedName);
  (void)entry.userName.assign(userName);
}

const UserAccount* FindUser(std::string_view name) {
  for (const UserAccount& user : publishedUsers.Get())
    if (EqualsNoCase(user.name, name)) return &user;
  return nullptr;
}

const UserGroup* FindGroup(std::string_view name) {
  for (const UserGroup& group : publishedGroups.Get())
    if (EqualsNoCase(group.name, name)) return &group;
  return nullptr;
}

// Compares without regard to letter case and without stopping at the first difference.
bool EqualsNoCaseConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned difference = 0;
  for (size_t i = 0; i < a.size(); ++i)
    difference |= unsigned(uint8_t(AsciiUpper(a[i])) ^ uint8_t(AsciiUpper(b[i])));
  return difference == 0;
}

// Hash checks running at once are bounded by the number of cores, and by
// kMaxHashChecksAtOnce on a machine with many; further checks wait for a slot. A burst of
// wrong passwords then costs at most that many checks' memory and leaves the other
// clients' requests their share of the processor.
class HashCheckSlots {
 public:
  void Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return running_ < Limit(); });
    ++running_;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
    free_.notify_one();
  }

 private:
  // Each check holds its own work area of a few MiB while it runs.
  static constexpr unsigned kMaxHashChecksAtOnce = 4;
  static unsigned Limit() {
    static const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, kMaxHashChecksAtOnce);  // 0 when the count is unknown
  }
  std::mutex mutex_;  // guards running_ only; no other lock is taken inside it
  std::condition_variable free_;
  unsigned running_ = 0;
};

HashCheckSlots hashCheckSlots;

// One hash check in a slot of hashCheckSlots.
bool VerifyInSlot(const char* password, const char* hash) {
  hashCheckSlots.Acquire();
  bool match = plat::VerifyPassword(password, hash);
  hashCheckSlots.Release();
  return match;
}

// The given password against the stored one, without regard to letter case: a hash was
// made of the upper-cased password. A plain stored password also pays for one hash check,
// so that no kind of refusal answers measurably faster than another.
bool PasswordMatches(const UserAccount& user, const char* upperPassword) {
  if (user.passwordIsHash) return VerifyInSlot(upperPassword, user.password.c_str());
  (void)VerifyInSlot(upperPassword, dummyHash.c_str());
  return EqualsNoCaseConstantTime(user.password, upperPassword);
}

}  // namespace

void LoadUsersAndGroups() {
  userTable.clear();
  groupTable.clear();
  EmptyCache();
  if (dummyHash.empty()) dummyHash = plat::HashPassword(kDummyPassword);
  if (LoadUsers()) (void)LoadGroups();
  publishedUsers.PublishStaged();
  publishedGroups.PublishStaged();
  std::lock_guard<std::mutex> guard(cacheLock);
  cacheUsers = &publishedUsers.Get();
}

void FreeUsersAndGroups() {
  publishedUsers.Clear();
  publishedGroups.Clear();
  EmptyCache();
}

void DecodeBasicCredentials(char* password, char* userName, const char* authorization) {
  password[0] = '\0';
  userName[0] = '\0';
  // The scheme: the first word, up to a blank or tab.
  size_t position = 0;
  while (authorization[position] != '\0' && !IsBlank(authorization[position])) ++position;
  if (!EqualsNoCase(std::string_view(authorization, position), "Basic")) return;
  while (IsBlank(authorization[position])) ++position;

  // Four characters give three bytes; "=", characters outside the alphabet and the missing
  // characters of a short final group count as 0. The text ends at its first zero byte.
  // Only the first kDecodedSize-1 bytes are kept: anything longer makes a name or password
  // of more than 39 characters, which is never granted.
  char decoded[kDecodedSize];
  size_t length = 0;
  const char* text = authorization + position;
  bool ended = false;
  while (!ended && *text != '\0' && length < sizeof(decoded) - 1) {
    unsigned value[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && *text != '\0'; ++i) value[i] = kDecodingTable[uint8_t(*text++)];
    const uint8_t bytes[3] = {
        uint8_t((value[0] * 4 + value[1] / 16) % 256),
        uint8_t((value[1] * 16 + value[2] / 4) % 256),
        uint8_t((value[2] * 64 + value[3]) % 256),
    };
    for (uint8_t byte : bytes) {
      if (byte == 0 || length >= sizeof(decoded) - 1) {
        ended = true;
        break;
      }
      decoded[length++] = char(byte);
    }
  }
  decoded[length] = '\0';

  // The user name is the text up to the first colon; the password is all after it.
  const char* colon = static_cast<const char*>(memchr(decoded, ':', length));
  if (colon == nullptr) {
    CopyText(userName, kCredentialSize, decoded, length);
    return;
  }
  CopyText(userName, kCredentialSize, decoded, size_t(colon - decoded));
  CopyText(password, kCredentialSize, colon + 1, length - size_t(colon - decoded) - 1);
}

bool CheckCredentials(char* userName, const char* authorizedName, const char* authorization) {
  if (authorization[0] != '\0' && FindCachedAuthorization(userName, authorizedName, authorization))
    return true;

  char password[kCredentialSize];
  char claimed[kCredentialSize];
  DecodeBasicCredentials(password, claimed, authorization);
  CopyText(userName, kRemoteUserSize, claimed, strlen(claimed));

  char upperPassword[kCredentialSize];
  CopyText(upperPassword, sizeof(upperPassword), password, strlen(password));
  UpperInPlace(upperPassword);

  // Configured names and passwords have at most 39 characters: anything longer is refused.
  const UserAccount* user = nullptr;
  if (strlen(claimed) <= kMaxCredentialLength && strlen(password) <= kMaxCredentialLength)
    user = FindUser(claimed);
  if (user == nullptr) {
    (void)VerifyInSlot(upperPassword, dummyHash.c_str());
    return false;
  }
  if (!PasswordMatches(*user, upperPassword)) return false;

  if (!EqualsNoCase(claimed, authorizedName)) {
    const UserGroup* group = FindGroup(authorizedName);
    if (group == nullptr) return false;
    bool member = false;
    for (const std::string& name : group->members)
      if (EqualsNoCase(name, claimed)) member = true;
    if (!member) return false;
  }
  CacheAuthorization(claimed, authorizedName, authorization);
  return true;
}

}  // namespace olb
