// Users, groups and the Basic credentials check: the Base64 decoder's rules, who is granted
// for which authorized name, stored plain and hashed passwords, and the success cache.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/registry.h"
#include "config/users.h"
#include "platform/messages.h"
#include "platform/password.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/registry_builder.h"
#include "tests/support/registry_load.h"

namespace olb {
namespace {

constexpr int kAnyPort = 8080;  // the tables do not depend on it

std::string Base64(const std::string& text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    unsigned v = unsigned(uint8_t(text[i])) << 16 | unsigned(uint8_t(text[i + 1])) << 8 |
                 unsigned(uint8_t(text[i + 2]));
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == text.size()) {
    unsigned v = unsigned(uint8_t(text[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    unsigned v = unsigned(uint8_t(text[i])) << 16 | unsigned(uint8_t(text[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

std::string Basic(const std::string& credentials) {
  return "Basic " + Base64(credentials);
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

struct Decoded {
  std::string user;
  std::string password;
};

Decoded Decode(const std::string& authorization) {
  char password[100];
  char user[100];
  DecodeBasicCredentials(password, user, authorization.c_str());
  return {user, password};
}

TEST(DecodeBasicCredentialsTest, DecodesFourCharactersIntoThreeBytes) {
  struct Case {
    std::string authorization;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"Basic YWxpY2U6U2VjcmV0", "alice", "Secret"},
      {"basic YWxpY2U6U2VjcmV0", "alice", "Secret"},
      {"BASIC YWxpY2U6U2VjcmV0", "alice", "Secret"},
      {"Basic \t  YWxpY2U6U2VjcmV0", "alice", "Secret"},
      {"Basic\tYWxpY2U6U2VjcmV0", "alice", "Secret"},
      {"Digest YWxpY2U6U2VjcmV0", "", ""},
      {"Basically YWxpY2U6U2VjcmV0", "", ""},
      {" Basic YWxpY2U6U2VjcmV0", "", ""},  // the first word is empty
      {"", "", ""},
      {"Basic", "", ""},
      {"Basic ", "", ""},
      {Basic("a:b:c"), "a", "b:c"},  // a password keeps its colons
      {Basic(":pw"), "", "pw"},
      {Basic("alice"), "alice", ""},   // no colon: all of it is the user name
      {"Basic YWxpY2U", "alice", ""},  // a short final group counts its missing characters as 0
      {"Basic YQ==", "a", ""},
      {"Basic YW!p", "a`)", ""},  // "!" is outside the alphabet and counts as 0
      {"Basic YW=p", "a`)", ""},  // so does "="
      {"Basic YQBi", "a", ""},    // the decoded text ends at its first zero byte
      {"Basic ====", "", ""},
      {Basic("alice:Secret") + "AAAA", "alice", "Secret"},
  };
  for (const Case& c : cases) {
    Decoded d = Decode(c.authorization);
    EXPECT_EQ(d.user, c.user) << c.authorization;
    EXPECT_EQ(d.password, c.password) << c.authorization;
  }
}

TEST(DecodeBasicCredentialsTest, LongInputIsCutToTheOutputsRoom) {
  Decoded d = Decode(Basic(std::string(500, 'u')));
  EXPECT_EQ(d.user.size(), 99u);
  d = Decode(Basic("u:" + std::string(500, 'p')));
  EXPECT_EQ(d.user, "u");
  EXPECT_EQ(d.password.size(), 99u);
  d = Decode("Basic " + std::string(2000, '/'));
  EXPECT_EQ(d.user.size(), 99u);
}

struct UserEntry {
  std::string name;
  std::string password;  // as stored
};
struct GroupEntry {
  std::string name;
  std::vector<std::string> members;
  int declaredMembers = -1;  // "Number of Members" when it differs from the subkeys
};

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::ResetMessageQueue(); }
  void TearDown() override {
    FreeUsersAndGroups();
    RegistryUnload();
    plat::ResetMessageQueue();
  }
  // Writes the registry and loads the tables; true when the load reported corruption.
  bool Load(const std::vector<UserEntry>& users, const std::vector<GroupEntry>& groups,
            const std::string& userCount = "") {
    olbtest::RegistryBuilder registry(kAnyPort);
    for (const UserEntry& u : users) registry.AddUser(u.name, u.password);
    if (!userCount.empty()) registry.Set("Users", "Number of Users", userCount);
    for (const GroupEntry& g : groups) {
      registry.AddGroup(g.name, g.members);
      if (g.declaredMembers >= 0)
        registry.Set("Groups\\" + g.name, "Number of Members", std::to_string(g.declaredMembers));
    }
    olbtest::LoadRegistryText(run_, registry.Text());
    FreeUsersAndGroups();
    LoadUsersAndGroups();
    return olbtest::ShutdownPosted();
  }
  void LoadSample() {
    hashed_ = plat::HashPassword("HASHED PW");  // the configuration program hashes upper case
    ASSERT_FALSE(hashed_.empty());
    ASSERT_FALSE(Load(
        {
            {"alice", "Secret"},
            {"bob", "pw"},
            {"carol", hashed_},
            {"nopass", ""},
            {"longpw", std::string(39, 'p')},
        },
        {
            {"staff", {"alice", "ghost"}}, {"alice", {"bob"}},  // a group with a user's name
        }));
  }
  struct Check {
    bool granted;
    std::string userName;
  };
  static Check Run(const std::string& authorizedName, const std::string& authorization) {
    char userName[48] = "preset";
    bool granted = CheckCredentials(userName, authorizedName.c_str(), authorization.c_str());
    return {granted, userName};
  }
  olbtest::CurrentRunDir run_;
  std::string hashed_;
};

TEST_F(CredentialsTest, GrantsTheNamedUserOrAMemberOfTheNamedGroup) {
  LoadSample();
  struct Case {
    const char* authorizedName;
    std::string authorization;
    bool granted;
    const char* userName;
  };
  const Case cases[] = {
      {"alice", Basic("alice:Secret"), true, "alice"},
      {"alice", Basic("ALICE:sECRET"), true, "ALICE"},  // names and passwords ignore case
      {"ALICE", Basic("alice:Secret"), true, "alice"},
      {"alice", Basic("alice:wrong"), false, "alice"},  // the claimed name is kept
      {"alice", Basic("alice:Secret2"), false, "alice"},
      {"alice", Basic("alice:Secre"), false, "alice"},
      {"staff", Basic("alice:Secret"), true, "alice"},
      {"STAFF", Basic("alice:Secret"), true, "alice"},
      {"bob", Basic("alice:Secret"), false, "alice"},
      {"staff", Basic("bob:pw"), false, "bob"},    // not a member
      {"staff", Basic("ghost:"), false, "ghost"},  // a member missing from the users
      {"staff", Basic("ghost:x"), false, "ghost"},
      {"alice", Basic("bob:pw"), true, "bob"},  // member of the group "alice"
      {"alice", Basic("carol:hashed pw"), false, "carol"},
      {"nobody", Basic("alice:Secret"), false, "alice"},  // neither a user nor a group
      {"carol", Basic("carol:hashed pw"), true, "carol"},
      {"carol", Basic("carol:HASHED PW"), true, "carol"},
      {"carol", Basic("carol:hashed pw2"), false, "carol"},
      {"carol", Basic("carol:"), false, "carol"},
      {"carol", Basic("carol:" + hashed_), false, "carol"},  // the hash is not the password
      {"nopass", Basic("nopass"), true, "nopass"},
      {"nopass", Basic("nopass:"), true, "nopass"},
      {"nopass", Basic("nopass:x"), false, "nopass"},
      {"alice", Basic("alice"), false, "alice"},
      {"longpw", Basic("longpw:" + std::string(39, 'P')), true, "longpw"},
      {"longpw", Basic("longpw:" + std::string(40, 'p')), false, "longpw"},
      {"alice", "Digest username=\"alice\"", false, ""},
      {"alice", "basic " + Base64("alice:Secret"), true, "alice"},
  };
  for (const Case& c : cases) {
    FreeUsersAndGroups();
    LoadUsersAndGroups();  // a fresh cache: every case is checked in full
    Check result = Run(c.authorizedName, c.authorization);
    EXPECT_EQ(result.granted, c.granted) << c.authorizedName << " " << c.authorization;
    EXPECT_EQ(result.userName, c.userName) << c.authorizedName << " " << c.authorization;
  }
}

TEST_F(CredentialsTest, MalformedAuthorizationIsRefusedWithoutHarm) {
  LoadSample();
  const std::string cases[] = {
      "Basic",
      "Basic ",
      "Basic ====",
      "Basic !!!!!!!!",
      "Bearer abc",
      "x",
      " ",
      "Basic " + std::string(505, 'A'),
      "Basic " + std::string(505, 'z'),
      Basic(std::string(300, 'a') + ":Secret"),
      Basic("alice:" + std::string(300, 'S')),
      Basic(std::string(40, 'a') + ":x"),
      std::string(511, '\xff'),
  };
  for (const std::string& c : cases) {
    Check result = Run("alice", c);
    EXPECT_FALSE(result.granted) << c;
    EXPECT_LT(result.userName.size(), 48u);
  }
}

// A cache hit skips decoding, so the letter-case variant of a granted value (whose Base64
// decodes to something else) is granted only while the value is in the cache.
TEST_F(CredentialsTest, SuccessesAreCachedPerValueAndAuthorizedName) {
  LoadSample();
  std::string value = Basic("alice:Secret");
  EXPECT_FALSE(Run("staff", Upper(value)).granted);
  EXPECT_TRUE(Run("staff", value).granted);
  Check hit = Run("staff", Upper(value));
  EXPECT_TRUE(hit.granted);
  EXPECT_EQ(hit.userName, "alice");
  EXPECT_TRUE(Run("STAFF", Upper(value)).granted);
  // Checked against another name, the same value is not taken from the cache.
  EXPECT_FALSE(Run("bob", Upper(value)).granted);
  EXPECT_FALSE(Run("alice", Upper(value)).granted);
  // A refusal is never remembered.
  EXPECT_FALSE(Run("staff", Basic("alice:wrong")).granted);
  EXPECT_FALSE(Run("staff", Upper(Basic("alice:wrong"))).granted);
  // A reload empties the cache.
  FreeUsersAndGroups();
  LoadUsersAndGroups();
  EXPECT_FALSE(Run("staff", Upper(value)).granted);
}

TEST_F(CredentialsTest, TheEleventhSuccessReplacesTheFirst) {
  std::vector<UserEntry> users;
  GroupEntry everyone{"everyone", {}};
  for (int i = 0; i < 11; ++i) {
    users.push_back({std::string("u") + std::to_string(i), std::string("p") + std::to_string(i)});
    everyone.members.push_back(users.back().name);
  }
  ASSERT_FALSE(Load(users, {everyone}));
  std::vector<std::string> values;
  for (int i = 0; i < 11; ++i) {
    values.push_back(Basic(std::string("u") + std::to_string(i) + ":p" + std::to_string(i)));
    ASSERT_TRUE(Run("everyone", values.back()).granted);
  }
  EXPECT_FALSE(Run("everyone", Upper(values[0])).granted);
  for (int i = 1; i < 11; ++i) {
    Check hit = Run("everyone", Upper(values[size_t(i)]));
    EXPECT_TRUE(hit.granted) << i;
    EXPECT_EQ(hit.userName, std::string("u") + std::to_string(i));
  }
  // The first credentials are checked in full again, and their success is cached anew.
  EXPECT_TRUE(Run("everyone", values[0]).granted);
  EXPECT_TRUE(Run("everyone", Upper(values[0])).granted);
  EXPECT_FALSE(Run("everyone", Upper(values[1])).granted);
}

TEST_F(CredentialsTest, ValueLongerThanTheCacheRoomIsGrantedButNotCached) {
  LoadSample();
  std::string value = Basic("alice:Secret") + std::string(300, 'A');  // decodes to zero bytes
  EXPECT_TRUE(Run("alice", value).granted);
  EXPECT_FALSE(Run("alice", Upper(value)).granted);
}

TEST_F(CredentialsTest, RegistryThatDoesNotFitItsRoomIsCorruption) {
  EXPECT_FALSE(Load({{"alice", std::string(39, 'p')}}, {}));
  EXPECT_TRUE(Load({{"alice", std::string(40, 'p')}}, {}));  // a plain password of 40
  EXPECT_FALSE(Load({{std::string(39, 'n'), "p"}}, {}));
  EXPECT_TRUE(Load({{std::string(40, 'n'), "p"}}, {}));
  EXPECT_TRUE(Load({{"alice", "p"}}, {}, "2"));  // more users counted than there are
  EXPECT_TRUE(Load({{"alice", "p"}}, {{"staff", {"alice", std::string(40, 'm')}}}));
  // A group whose member count exceeds its member subkeys.
  EXPECT_TRUE(Load({{"alice", "p"}}, {{"staff", {"alice"}, 2}}));
  EXPECT_FALSE(Load({{"alice", "p"}}, {{"staff", {"alice", "bob"}, 1}}));
  // Users beyond the count are ignored.
  ASSERT_FALSE(Load({{"alice", "p"}, {"bob", "q"}}, {}, "1"));
  EXPECT_TRUE(Run("alice", Basic("alice:p")).granted);
  EXPECT_FALSE(Run("bob", Basic("bob:q")).granted);
}

}  // namespace
}  // namespace olb
