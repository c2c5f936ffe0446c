// olbcfg run as a function on a registry file in a fresh folder: the default configuration
// read back as the server reads it, users with hashed passwords, the table counts, the
// refusal of values the server has no room for, and writes that leave no temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/version.h"
#include "config/regfile.h"
#include "config/registry.h"
#include "config/settings.h"
#include "platform/password.h"
#include "platform/sockets.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_dir.h"
#include "tools/olbcfg/commands.h"
#include "tools/olbcfg/config_file.h"

namespace olb {
namespace {

namespace fs = std::filesystem;

// Exercises the configuration tool's commands through its entry function and checks the outcome
// from the server's side. A test usually creates a file with init, runs commands that change it,
// loads the file into the registry store and reads values back with the buffer sizes the server
// has. The store is separate from the file, so it has to be loaded again before a later change can
// be seen. Refused commands are checked for status, message and an unchanged file. One test starts
// the built program instead, to cover real standard input.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// The arguments of a command, each cut to a readable length.
std::string Label(const std::vector<std::string>& args) {
  // The limit cases pass texts of up to 300 characters, which would bury the failure message; a
  // host name of 200 characters is traced by its first 30. Shorter arguments appear whole.
  constexpr size_t kShown = 30;
  std::string label;
  for (const std::string& a : args) label += a.substr(0, kShown) + " ";
  return label;
}

class OlbcfgTest : public ::testing::Test {
 protected:
  // Sets the path only. The file does not exist until a test calls Init, which the tests for a
  // missing file rely on.
  void SetUp() override { registry_ = dir_.Path("olbrek.reg"); }
  // The store is no member of the fixture, so it would otherwise outlive the test that loaded it.
  void TearDown() override { RegistryUnload(); }

  // Runs olbcfg --registry <file> ARGS; passwords come from `secret` (none when null).
  RunResult Run(std::vector<std::string> args, const char* secret = nullptr) {
    args.insert(args.begin(), {"olbcfg", "--registry", registry_});
    std::vector<const char*> argv;
    // The pointers refer to the strings in args, which therefore must not change from here until
    // the call returns.
    for (const std::string& a : args) argv.push_back(a.c_str());
    RunResult r;
    SecretReader reader = [secret](const char*, std::string* out) {
      // A null secret plays the end of input, which differs from an empty password: that one is
      // delivered and has to be refused by the command.
      if (secret == nullptr) return -1;
      *out = secret;
      return 0;
    };
    r.status = RunOlbcfg(static_cast<int>(argv.size()), argv.data(), &r.out, &r.err, reader);
    return r;
  }
  // The options follow the command word, so {"--port", "80"} runs as init --port 80. A fatal check
  // in a helper ends the helper only, not the test that called it.
  void Init(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "init");
    RunResult r = Run(extra);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string FileText() { return olbtest::ReadFileText(registry_); }
  // Sets "Listen Address" to `value`. With `refusal`, the set must be refused with that
  // reason and leave the file as it was; false then. Without, it must be taken; true.
  bool SetListenAddress(const char* value, const char* refusal) {
    std::string before = FileText();
    RunResult r = Run({"set", "HTTPD/Listen Address", value});
    if (refusal == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      return true;
    }
    EXPECT_EQ(r.status, 1);
    // The message has to begin with the setting and the value in quotes; the reason may stand
    // anywhere after that.
    EXPECT_EQ(r.err.rfind(std::string("olbcfg: Listen Address \"") + value + "\" ", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(FileText(), before);
    // Tells the caller that nothing was written, so its loop skips the steps that read the value
    // back.
    return false;
  }
  // Loads the file into the store as the server does.
  void LoadStore() {
    std::string error;
    ASSERT_EQ(RegistryLoad(registry_.c_str(), &error), 0) << error;
  }
  // Reads a value below the Olbrek key into a buffer of `room`+1 bytes, as the server does.
  std::string Read(const std::string& key, const char* name, size_t room) {
    // Failures come back as text in angle brackets, so a test can expect them like any value: an
    // absent value reads as "<error -1>", an absent key as "<no key ...>".
    RegKey k;
    // An empty key means the Olbrek key itself, which must not get a trailing backslash.
    std::string path = "SOFTWARE\\DODEZAR\\Olbrek" + (key.empty() ? "" : "\\" + key);
    if (OpenRegKey(nullptr, path.c_str(), &k) != kRegOk) return "<no key " + key + ">";
    // One byte more than the room, for the terminating zero: a text of exactly `room` characters
    // still fits.
    std::vector<char> buffer(room + 1);
    int result = RegQueryText(k, name, buffer.data(), buffer.size());
    if (result != kRegOk) return "<error " + std::to_string(result) + ">";
    return buffer.data();
  }
  // The number of subkeys of a key below Olbrek.
  int Subkeys(const std::string& key) {
    RegKey k;
    std::string path = "SOFTWARE\\DODEZAR\\Olbrek\\" + key;
    // -1 sets a missing table apart from one that is there and has no entries.
    if (OpenRegKey(nullptr, path.c_str(), &k) != kRegOk) return -1;
    // Long enough for the longest name the tests store, a mapping prefix of 259 characters.
    char name[300];
    int i = 0;
    while (EnumRegKey(k, i, name, sizeof name) == kRegOk) ++i;
    return i;
  }
  // Every table's count equals its number of subkeys.
  void ExpectCountsMatch() {
    // Loads the file first, so it can be called straight after the commands. Counts are compared
    // as text, and a missing count therefore shows up as its error text. Member counts inside the
    // groups are not covered; the tests that change members check those themselves.
    LoadStore();
    EXPECT_EQ(Read("Directory Mappings", kMappingCountName, kCountMax),
              std::to_string(Subkeys("Directory Mappings")));
    EXPECT_EQ(Read("Users", kUserCountName, kCountMax), std::to_string(Subkeys("Users")));
    EXPECT_EQ(Read("Groups", kGroupCountName, kCountMax), std::to_string(Subkeys("Groups")));
    EXPECT_EQ(Read("MIME", kMimeCountName, kCountMax), std::to_string(Subkeys("MIME")));
  }

  olbtest::TestDir dir_;
  std::string registry_;
};

TEST_F(OlbcfgTest, InitWritesEverySettingTheServerReads) {
  Init();
  EXPECT_TRUE(fs::is_directory(dir_.path() / "logs"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "cgi-pipes"));
  LoadStore();
  struct Expected {
    const char* key;
    const char* name;
    const char* value;
  };
  // The order has to be that of kSettings, because the loop below takes the key and name from this
  // list but the length limit from the table entry at the same index.
  const Expected settings[] = {
      {"", "DNS Entry", "localhost:8080"},
      {"HTTPD", "Initial Processes", "4"},
      {"HTTPD", "Max Processes", "999"},
      {"HTTPD", "Free Processes", "2"},
      {"HTTPD", "Process Time-To-Live", "60"},
      {"HTTPD", "Time-To-Live Checking", "2"},
      {"HTTPD", "Port", "8080"},
      {"HTTPD", "Reverse DNS lookups", "0"},
      {"HTTPD", "Index File Name", "index.html"},
      {"HTTPD", "Error Path", "www/errors"},
      {"HTTPD", "CGI Pipes", "cgi-pipes"},
      {"HTTPD", "Max Script Output", "1024"},
      {"HTTPD", "Listen Address", "<error -1>"},  // absent: every address
      {"HTTPD", "HTTPS Port", "<error -1>"},  // absent: no HTTPS
      {"HTTPD", "Certificate File", "<error -1>"},
      {"HTTPD", "Key File", "<error -1>"},
      {"HTTPD", "Passwords Over HTTPS Only", "<error -1>"},
      {"Logs", "Log Path", "logs"},
      {"Logs\\HTTPD Common", "Enabled", "1"},
      {"Logs\\HTTPD Common", "File Name", "access.log"},
      {"Logs\\HTTPD Common", "Reverse DNS lookup", "0"},
      {"Logs\\HTTPD Count", "Enabled", "1"},
      {"Logs\\HTTPD Count", "File Name", "count.ini"},
      {"Logs\\HTTPD Count", "Count Files", "1"},
      {"Logs\\HTTPD Count", "Count Connects", "1"},
      {"Logs\\HTTPD Count", "Count KBytes", "1"},
      {"Logs\\HTTPD Reference", "Enabled", "1"},
      {"Logs\\HTTPD Reference", "File Name", "reference.ini"},
  };
  // A setting added to the table fails here until its default is listed. The check is fatal
  // because the loop runs to kSettingCount and would read past a shorter list.
  ASSERT_EQ(std::size(settings), kSettingCount);
  for (size_t i = 0; i < kSettingCount; ++i) {
    SCOPED_TRACE(settings[i].name);
    EXPECT_EQ(Read(settings[i].key, settings[i].name, kSettings[i].maxLength), settings[i].value);
  }
  EXPECT_EQ(Read("Directory Mappings\\/", "Local Directory", kPathMax), "www");
  EXPECT_EQ(Read("Directory Mappings\\/", "Allow Directory Listings", kFlagMax), "1");
  EXPECT_EQ(Read("Directory Mappings\\/", "Scripting", kMappingTextMax), "None");
  EXPECT_EQ(Read("Directory Mappings\\/", "Authorized User", kMappingTextMax), "Anyone");
  EXPECT_EQ(Read("Directory Mappings\\/", "Authorized Location", kMappingTextMax), "Anywhere");
  // The site's sample scripts run as CGI.
  EXPECT_EQ(Read("Directory Mappings\\/cgi-bin", "Local Directory", kPathMax), "www/cgi-bin");
  EXPECT_EQ(Read("Directory Mappings\\/cgi-bin", "Scripting", kMappingTextMax), "CGI");
  EXPECT_EQ(Read("MIME\\html", "MIME Description", kContentTypeMax), "text/html");
  EXPECT_EQ(Read("MIME\\PNG", "MIME Description", kContentTypeMax), "image/png");
  // An extension without a default type has no key at all, rather than a key with an empty
  // description.
  EXPECT_EQ(Read("MIME\\map", "MIME Description", kContentTypeMax), "<no key MIME\\map>");
  EXPECT_EQ(Read("Users", kUserCountName, kCountMax), "0");
  EXPECT_EQ(Read("Groups", kGroupCountName, kCountMax), "0");
  ExpectCountsMatch();
}

TEST_F(OlbcfgTest, InitOptionsAndOverwriteRule) {
  // The slash at the end of the root is dropped before paths are built from it: the results are
  // "site" and "site/errors", not "site//errors".
  Init({"--port", "80", "--root", "site/"});
  LoadStore();
  EXPECT_EQ(Read("", "DNS Entry", kDnsEntryMax), "localhost");  // no port on port 80
  EXPECT_EQ(Read("HTTPD", "Port", kNumberMax), "80");
  EXPECT_EQ(Read("HTTPD", "Error Path", kPathMax), "site/errors");
  EXPECT_EQ(Read("Directory Mappings\\/", "Local Directory", kPathMax), "site");

  std::string before = FileText();
  // Without --force an existing file is never replaced, since it may hold users and mappings.
  RunResult again = Run({"init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(FileText(), before);
  // Each of these comes with --force, so the refusal is due to the port alone and has to happen
  // before the old file is touched. 10000 and 65535 fail because the highest port taken is 9999.
  for (const char* port : {"0", "10000", "65535", "80a", "-1"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Run({"init", "--force", "--port", port}).status, 1);
    EXPECT_EQ(FileText(), before);
  }
  Init({"--force", "--port", "9999"});
  LoadStore();
  EXPECT_EQ(Read("", "DNS Entry", kDnsEntryMax), "localhost:9999");
}

TEST_F(OlbcfgTest, UserPasswordIsStoredAsHashOfUpperCasedText) {
  Init();
  RunResult added = Run({"user", "add", "alice"}, "Secret:1");
  ASSERT_EQ(added.status, 0) << added.err;
  LoadStore();
  // Added in lower case and looked up in capitals: key names in the store ignore case.
  std::string hash = Read("Users\\ALICE", "Password", kPasswordHashMax);
  EXPECT_TRUE(plat::IsPasswordHash(hash.c_str())) << hash;
  EXPECT_EQ(FileText().find("Secret"), std::string::npos) << "no clear password in the file";
  EXPECT_TRUE(plat::VerifyPassword("SECRET:1", hash.c_str()));
  // The comparison itself is exact. The tool capitalises the text before hashing, so whoever
  // verifies must pass it in capitals as well.
  EXPECT_FALSE(plat::VerifyPassword("Secret:1", hash.c_str()));
  EXPECT_FALSE(plat::VerifyPassword("SECRET:2", hash.c_str()));

  EXPECT_EQ(Run({"user", "add", "Alice"}, "other").status, 1) << "names ignore case";
  ASSERT_EQ(Run({"user", "passwd", "alice"}, "changed").status, 0);
  LoadStore();
  EXPECT_TRUE(plat::VerifyPassword("CHANGED", Read("Users\\alice", "Password", 255).c_str()));
  // Changing the password of an unknown user is an error and does not create that user.
  EXPECT_EQ(Run({"user", "passwd", "bob"}, "x").status, 1);
  ExpectCountsMatch();
}

TEST_F(OlbcfgTest, UserNamesAndPasswordsMustFit) {
  Init();
  const std::string name39(39, 'n');
  // Has to live as long as the table of cases, which keeps only a pointer to its characters.
  const std::string password39(39, 'p');
  struct Case {
    std::string name;
    const char* password;
    int status;
  };
  // Both limits are tried on either side: 39 characters are taken and 40 refused, for the name
  // here and for the password after the loop.
  const Case cases[] = {
      {name39, "pw", 0},      {name39 + "x", "pw", 1}, {"carol", password39.c_str(), 0},
      {"dave", nullptr, 1},  // end of input
      {"erin", "", 1},        {"has:colon", "pw", 1},  {"back\\slash", "pw", 1},
      {"tab\tname", "pw", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run({"user", "add", c.name}, c.password).status, c.status);
  }
  EXPECT_EQ(Run({"user", "add", "frank"}, std::string(40, 'p').c_str()).status, 1);
  LoadStore();
  // Of all attempts two succeed, the name of 39 characters and the password of 39, so none of the
  // refused ones left a key or raised the count.
  EXPECT_EQ(Read("Users", kUserCountName, kCountMax), "2");
  EXPECT_EQ(Subkeys("Users"), 2);
}

TEST_F(OlbcfgTest, TablesKeepTheirCounts) {
  Init();
  // Traced for the mappings: init makes two, /docs makes three, the two replacements keep three
  // and the deletion leaves two, / and /docs/. In the group the repeated member in capitals is the
  // same as the first, so two members remain of three names.
  const std::vector<std::vector<std::string>> steps = {
      {"map", "add", "/docs", "www/docs", "--listings"},
      {"map", "add", "/cgi-bin/", "cgi", "--cgi", "--user", "staff", "--location", "c",
       "--replace"},                                       // init mapped /cgi-bin
      {"map", "add", "/docs/", "www/docs2", "--replace"},  // replaces /docs
      {"map", "del", "/cgi-bin"},                          // the other spelling of the prefix
      {"mime", "add", ".md", "text/markdown"},
      {"mime", "add", "HTML", "text/html; charset=utf-8"},  // replaces html
      {"mime", "del", "gz"},
      {"group", "add", "staff", "alice", "bob", "ALICE"},
      {"group", "add", "empty"},
      {"group", "del", "empty"},
  };
  for (const auto& step : steps) {
    // The secret is offered at each step; it only matters to commands that ask for a password.
    RunResult r = Run(step, "pw");
    ASSERT_EQ(r.status, 0) << step[0] << " " << step[1] << ": " << r.err;
  }
  // The user is created after the group that names it: members need not be defined users, and bob
  // never becomes one.
  ASSERT_EQ(Run({"user", "add", "alice"}, "pw").status, 0);
  ExpectCountsMatch();
  EXPECT_EQ(Subkeys("Directory Mappings"), 2);
  EXPECT_EQ(Read("Directory Mappings\\/docs/", "Local Directory", kPathMax), "www/docs2");
  // The first /docs allowed listings. The replacement did not ask for them, so the flag is back at
  // 0: a replaced mapping starts from the default rules instead of inheriting the old ones.
  EXPECT_EQ(Read("Directory Mappings\\/docs/", "Allow Directory Listings", kFlagMax), "0");
  EXPECT_EQ(Read("MIME\\md", "MIME Description", kContentTypeMax), "text/markdown");
  EXPECT_EQ(Read("MIME\\html", "MIME Description", kContentTypeMax), "text/html; charset=utf-8");
  EXPECT_EQ(Read("Groups\\staff", kMemberCountName, kCountMax), "2");
  EXPECT_EQ(Subkeys("Groups\\staff\\Members"), 2);

  // A deleted user leaves the groups too; unknown names are errors.
  ASSERT_EQ(Run({"user", "del", "alice"}).status, 0);
  ExpectCountsMatch();
  // The member count has to drop together with the member key, from 2 to 1, or the table would no
  // longer match its own count.
  EXPECT_EQ(Read("Groups\\staff", kMemberCountName, kCountMax), "1");
  EXPECT_EQ(Subkeys("Groups\\staff\\Members"), 1);
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"user", "del", "alice"},
                                             {"group", "del", "nobody"},
                                             {"map", "del", "/nothing"},
                                             {"mime", "del", "nothing"}}) {
    EXPECT_EQ(Run(bad).status, 1) << bad[0] << " " << bad[1];
  }
}

TEST_F(OlbcfgTest, RefusesValuesTheServerHasNoRoomFor) {
  Init();
  const std::string before = FileText();
  // Many of these exceed a limit by exactly one character and have a partner in the accepted list
  // below: 200 and 199 for the host entry, 300 and 299 for the log path, 15 and 14 for an
  // extension, 127 and 126 for a type. The prefix counts its slash: 1 + 259 is refused, 1 + 258 is
  // taken. The plain init fails because the file exists.
  const std::vector<std::vector<std::string>> refused = {
      {"set", "DNS Entry", std::string(200, 'h')},
      {"set", "HTTPD/Port", "10000"},
      {"set", "HTTPD/Port", "80x"},
      {"set", "HTTPD/Port", "0"},
      {"set", "HTTPD/Port", "-1"},
      {"set", "HTTPD/Port", "+80"},
      {"init", "--port"},
      {"group", "members", "nobody", "add", "alice"},
      {"group", "members", "g"},
      {"set", "HTTPD/Reverse DNS lookups", "yes"},
      {"set", "Logs/HTTPD Common/Enabled", "11"},
      {"set", "HTTPD/Index File Name", std::string(260, 'i')},
      {"set", "Logs/Log Path", std::string(300, 'l')},
      {"set", "HTTPD/No Such Value", "1"},
      {"set", "DNS Entry", "line\r\nbreak"},
      {"mime", "add", std::string(15, 'e'), "text/plain"},
      {"mime", "add", "a.b", "text/plain"},
      {"mime", "add", "txt", std::string(127, 't')},
      {"map", "add", "/x", std::string(260, 'd')},
      {"map", "add", "/" + std::string(259, 'p'), "dir"},
      {"map", "add", "noslash", "dir"},
      {"map", "add", "/x", "dir", "--user", std::string(100, 'u')},
      {"map", "add", "/x", "dir", "--location", "Class E Subnet"},
      {"group", "add", std::string(40, 'g')},
      {"group", "add", "g", std::string(40, 'm')},
      {"init"},
      {"frobnicate"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(Label(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(FileText(), before) << "a refused command leaves the file alone";
  }
  // These run one after another on the same file, so later commands also have to cope with the
  // longest values written by earlier ones. The second entry shows that a setting's path may be
  // written with a backslash and in any case.
  const std::vector<std::vector<std::string>> accepted = {
      {"set", "DNS Entry", std::string(199, 'h')},
      {"set", "httpd\\port", "9999"},
      {"set", "Logs/HTTPD Common/Enabled", "0"},
      {"set", "Logs/Log Path", std::string(299, 'l')},
      {"mime", "add", std::string(14, 'e'), std::string(126, 't')},
      {"map", "add", "/" + std::string(258, 'p'), std::string(259, 'd')},
      {"group", "add", std::string(39, 'g'), std::string(39, 'm')},
  };
  for (const auto& args : accepted) {
    SCOPED_TRACE(Label(args));
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  LoadStore();
  EXPECT_EQ(Read("HTTPD", "Port", kNumberMax), "9999");
  // Reading with the server's own limit shows that a value of the greatest length taken arrives
  // uncut.
  EXPECT_EQ(Read("", "DNS Entry", kDnsEntryMax), std::string(199, 'h'));
  ExpectCountsMatch();
}

TEST_F(OlbcfgTest, WritesLeaveNoTemporaryFileAndKeepOtherKeys) {
  Init();
  // Keys and values olbcfg does not know stay as they were.
  {
    // Binary mode keeps the line ends as written here. The stream is a temporary, so it is flushed
    // and closed at the end of the statement, before the next command reads the file.
    std::ofstream(registry_, std::ios::app | std::ios::binary)
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"Bin\"=hex:01,02\r\n";
  }
  ASSERT_EQ(Run({"set", "HTTPD/Port", "8081"}).status, 0);
  ASSERT_EQ(Run({"user", "add", "zed"}, "pw").status, 0);
  ASSERT_EQ(Run({"mime", "add", "md", "text/markdown"}).status, 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before the comparison. The
  // exact list means that a leftover of any name would fail the test, not just one known suffix.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cgi-pipes", "logs", "olbrek.reg"}));
  EXPECT_NE(FileText().find("\"Bin\"=hex:01,02\r\n"), std::string::npos);
  // It holds password hashes: nobody but its owner may read it.
  auto perms = fs::status(registry_).permissions();
  // The mask covers read, write and execute for the group and for others; none of these bits may
  // be set.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // The file olbcfg writes is the one the parser reads back unchanged.
  std::string text = FileText();
  RegTree tree;
  std::string error;
  ASSERT_EQ(ParseRegFile(text.data(), text.size(), &tree, &error), 0) << error;
  // Formatting the parsed tree gives the same bytes, foreign key included, so a rewrite without a
  // change does not shuffle the file.
  EXPECT_EQ(FormatRegFile(tree), text);
}

TEST_F(OlbcfgTest, MissingOrBrokenRegistryIsReported) {
  // Init is left out on purpose: there is no file yet.
  RunResult r = Run({"show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(registry_ + ": cannot be read"), std::string::npos) << r.err;
  std::ofstream(registry_, std::ios::binary) << "REGEDIT4\r\n[K]\r\nbroken\r\n";
  r = Run({"set", "HTTPD/Port", "80"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(registry_ + ": line 3: "), std::string::npos) << r.err;
}

TEST_F(OlbcfgTest, ShowPrintsTheConfigurationWithoutHashes) {
  Init();
  ASSERT_EQ(Run({"user", "add", "alice"}, "pw").status, 0);
  ASSERT_EQ(Run({"group", "add", "staff", "alice"}).status, 0);
  RunResult r = Run({"show"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* expected : {"localhost:8080", "HTTPD/Port", "Logs/HTTPD Reference/File Name",
                               "alice", "staff", "text/html", "Anywhere"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected;
  }
  // The markers with which crypt's yescrypt and SHA-512 hashes begin; neither may appear in a
  // listing that someone might pass on.
  EXPECT_EQ(r.out.find("$y$"), std::string::npos);
  EXPECT_EQ(r.out.find("$6$"), std::string::npos);

  // Without a command (as the server starts it) the configuration and the usage are shown.
  RunResult bare = Run({});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.out.find("localhost:8080"), std::string::npos);
  EXPECT_NE(bare.out.find("usage: olbcfg"), std::string::npos);
}

// The real program reads the password from standard input.
TEST_F(OlbcfgTest, BinaryReadsPasswordFromStandardInput) {
  ASSERT_TRUE(fs::exists(OLBCFG_BINARY)) << OLBCFG_BINARY << " is missing";
  // Single quotes keep the shell from splitting a path that contains spaces.
  std::string command = std::string("'") + OLBCFG_BINARY + "' --registry '" + registry_ + "'";
  ASSERT_EQ(std::system((command + " init > /dev/null").c_str()), 0);
  // The line break sent by printf ends the input and is not part of the password, as the check
  // against "PIPED PASS" shows.
  ASSERT_EQ(
      std::system(("printf 'Piped pass\\n' | " + command + " user add bob > /dev/null").c_str()),
      0);
  LoadStore();
  EXPECT_TRUE(
      plat::VerifyPassword("PIPED PASS", Read("Users\\bob", "Password", kPasswordHashMax).c_str()));
  // The result of system() is an encoded status, so it is only compared with zero.
  EXPECT_NE(std::system((command + " frobnicate 2> /dev/null").c_str()), 0);
}

TEST_F(OlbcfgTest, ThePortCarriesTheDnsEntryThatInitMadeForIt) {
  Init({"--port", "8080"});
  RunResult r = Run({"set", "HTTPD/Port", "8081"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The entry is still the one init derives from the old port, localhost:8080, so it moves along
  // and the output reports the second change. For port 80 the suffix disappears altogether.
  EXPECT_EQ(r.out, "HTTPD/Port = 8081\nDNS Entry = localhost:8081\n");
  ASSERT_EQ(Run({"set", "HTTPD/Port", "80"}).status, 0);
  LoadStore();
  EXPECT_EQ(Read("", "DNS Entry", kDnsEntryMax), "localhost");
  // A name of the user's own stays, with a note that redirects keep naming it.
  ASSERT_EQ(Run({"set", "DNS Entry", "www.example.com:8080"}).status, 0);
  // The entry no longer matches what init would have made, so the port changes alone. That is a
  // note on standard error and not a failure: the status stays 0.
  r = Run({"set", "HTTPD/Port", "8082"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("note: DNS Entry is \"www.example.com:8080\": redirects keep naming it"),
            std::string::npos)
      << r.err;
  LoadStore();
  EXPECT_EQ(Read("", "DNS Entry", kDnsEntryMax), "www.example.com:8080");
  EXPECT_EQ(Read("HTTPD", "Port", kNumberMax), "8082");
}

TEST_F(OlbcfgTest, GroupsAreAddedOnceAndTheirMembersChangedInPlace) {
  Init();
  ASSERT_EQ(Run({"group", "add", "staff", "alice"}).status, 0);
  // A second add neither merges the new member nor replaces the group; the members command below
  // is the way to change it.
  RunResult r = Run({"group", "add", "staff", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("group staff already exists"), std::string::npos) << r.err;
  r = Run({"group", "members", "staff", "add", "bob", "carol"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One member from the creation plus two added here. Removing one later leaves the two that are
  // checked at the end.
  EXPECT_EQ(r.out, "group staff has 3 member(s)\n");
  // The group is found in a different case, as users are.
  r = Run({"group", "members", "STAFF", "del", "alice"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run({"group", "members", "staff", "del", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("alice is not a member of staff"), std::string::npos) << r.err;
  ExpectCountsMatch();
  EXPECT_EQ(Read("Groups\\staff", kMemberCountName, kCountMax), "2");
  EXPECT_EQ(Subkeys("Groups\\staff\\Members"), 2);
}

TEST_F(OlbcfgTest, MessagesSayWhatIsMissing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // No file exists while these run. The version and help texts therefore have to work without
    // one, and the two init cases fail on their arguments.
    std::string text;  // in standard error (status 1) or output (status 0)
  } cases[] = {
      {{"show"}, 1, "(run 'olbcfg init' to create it)"},
      {{"init", "--port"}, 1, "init: --port needs a value"},
      {{"init", "--root"}, 1, "init: --root needs a value"},
      {{"--version"}, 0, std::string("olbcfg (Olbrek 2.0, commit ") + kBuildCommit + ")\n"},
      {{"--help"}, 0, "group members NAME add|del MEMBER..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Label(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  // Called directly because Run always supplies a file name after --registry. No reader is needed:
  // the command ends before a password could be asked for.
  const char* alone[] = {"olbcfg", "--registry"};
  std::string out, err;
  EXPECT_EQ(RunOlbcfg(2, alone, &out, &err, nullptr), 1);
  EXPECT_EQ(err, "olbcfg: --registry needs a file name\n");
  // A mapping whose folder is not there yet is written, with a note.
  Init({"--root", "site"});
  // The missing folder brings only a note, since it may be created after the mapping.
  RunResult r = Run({"map", "add", "/docs", "nowhere"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("note: the directory nowhere does not exist (yet)"), std::string::npos)
      << r.err;
  // Forced without --root, so the default site folder www is meant, which the fresh test folder
  // does not have.
  EXPECT_NE(Run({"init", "--force"}).err.find("note: the site folder www does not exist yet"),
            std::string::npos);
  LoadStore();
  // Looking for a slash is enough to prove a type is there: the text Read returns for a missing
  // key holds a backslash but no forward slash.
  for (const char* extension : {"mjs", "wasm", "md", "avif", "csv"})
    EXPECT_NE(
        Read(std::string("MIME\\") + extension, "MIME Description", kContentTypeMax).find('/'),
        std::string::npos)
        << extension;
}

// olbcfg refuses a number exactly when the server's loader (or its check, for
// "Max Processes") would, and says which values are taken.
TEST_F(OlbcfgTest, SetRefusesTheNumbersTheServerRefusesWithTheirRange) {
  Init();
  struct Case {
    const char* setting;
    const char* value;
    const char* range;  // in the message, when refused
  };
  // Only plain digits count as a number: signs, blanks, hexadecimal and exponent forms are refused
  // even where their value would be in range, such as "+2". Zero depends on the setting, taken for
  // the initial processes but not for the port.
  const Case cases[] = {
      {"HTTPD/Port", "10000", "from 1 to 9999"},
      {"HTTPD/Port", "54x1", "from 1 to 9999"},
      {"HTTPD/Port", "", "from 1 to 9999"},
      {"HTTPD/Port", "0", "from 1 to 9999"},
      {"HTTPD/Port", "0x10", "from 1 to 9999"},
      {"HTTPD/Port", "-1", "from 1 to 9999"},
      {"HTTPD/Port", " 80", "from 1 to 9999"},
      {"HTTPD/Port", "8081", nullptr},
      {"HTTPD/Max Processes", "0", "from 1 to 9999"},
      {"HTTPD/Max Processes", "12", nullptr},
      {"HTTPD/Initial Processes", "-1", "from 0 to 9999"},
      {"HTTPD/Initial Processes", "0", nullptr},
      {"HTTPD/Free Processes", "10000", "from 0 to 9999"},
      {"HTTPD/Process Time-To-Live", "1e3", "from 0 to 9999"},
      {"HTTPD/Time-To-Live Checking", "+2", "from 0 to 9999"},
      {"HTTPD/Max Script Output", "0", "from 1 to 9999"},
      {"HTTPD/Max Script Output", "10000", "from 1 to 9999"},
      {"HTTPD/Max Script Output", "16", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " \"" + c.value + "\"");
    // Taken anew for each case, because the accepted ones change the file.
    std::string before = FileText();
    RunResult r = Run({"set", c.setting, c.value});
    // Cuts off the key part, "HTTPD/Port" to "Port"; each setting in the list lies below that key.
    std::string name = std::string(c.setting).substr(std::string("HTTPD/").size());
    // The server's own reading of the same text.
    long number = 0;
    RegistryUnload();
    LoadStore();
    bool serverTakes = ParseConfigNumber(c.value, SettingNumberRange(name), &number);
    // The command is compared with the server's parser first and with the expected range
    // afterwards, so a change to one side alone is noticed.
    EXPECT_EQ(r.status == 0, serverTakes);
    if (c.range == nullptr) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Read("HTTPD", name.c_str(), kNumberMax), c.value);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FileText(), before);
    EXPECT_NE(r.err.find(c.range), std::string::npos) << r.err;
    // 10000 is also too long for the field, but the range tells the user more, so it must be given
    // instead of the length.
    EXPECT_EQ(r.err.find("characters long"), std::string::npos) << r.err;
  }
  // The value olbcfg writes is one the server's loader reads back.
  ASSERT_EQ(Run({"set", "HTTPD/Port", "9999"}).status, 0);
  LoadStore();
  RegKey httpd;
  ASSERT_EQ(OpenRegKey(nullptr, "SOFTWARE\\DODEZAR\\Olbrek\\HTTPD", &httpd), kRegOk);
  long port = 0;
  // Goes through the server's reading function with the real port range; 9999 is the highest value
  // in it.
  EXPECT_EQ(ReadRegistryNumber("Port", httpd, kPortRange, &port), 0);
  EXPECT_EQ(port, 9999);
}

// Adding a mapping over one of the same prefix (in either spelling) is refused with the way
// to replace it; --replace replaces it and its rules.
TEST_F(OlbcfgTest, MapAddOverAnExistingPrefixNeedsReplace) {
  Init();
  ASSERT_EQ(Run({"map", "add", "/docs", "www/docs", "--user", "staff", "--location", "C"}).status,
            0);
  const std::string before = FileText();
  // The same prefix with a closing slash or in capitals counts as the same mapping.
  for (const char* prefix : {"/docs", "/docs/", "/DOCS"}) {
    SCOPED_TRACE(prefix);
    RunResult r = Run({"map", "add", prefix, "www/other"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--replace"), std::string::npos) << r.err;
    EXPECT_EQ(FileText(), before);
  }
  // The key takes the spelling of the new command, so afterwards /docs/ exists and /docs does not.
  // The old rules go with it: the user staff gives way to Anyone.
  RunResult r = Run({"map", "add", "/docs/", "www/other", "--replace"});
  ASSERT_EQ(r.status, 0) << r.err;
  LoadStore();
  EXPECT_EQ(Read("Directory Mappings\\/docs/", "Local Directory", kPathMax), "www/other");
  EXPECT_EQ(Read("Directory Mappings\\/docs/", "Authorized User", kMappingTextMax), "Anyone");
  EXPECT_EQ(Read("Directory Mappings\\/docs", "Local Directory", kPathMax),
            "<no key Directory Mappings\\/docs>");
  ExpectCountsMatch();
  // --replace on a new prefix simply adds it.
  EXPECT_EQ(Run({"map", "add", "/new", "www/new", "--replace"}).status, 0);
  ExpectCountsMatch();
}

}  // namespace
}  // namespace olb

namespace olb {
namespace {

// A value of each kind that a start takes: what `set` is tried with for every setting of the
// table, so that a setting added there is settable without more code.
// The HTTPS values must make a pair that loads (the test writes cert.pem and key.pem) on a
// port of its own.
std::string TakenValue(const SettingInfo& s) {
  // These three are picked by name because the value for their kind, a 7 or an x, would not give a
  // port of its own or a file that exists.
  if (EqualsNoCase(s.name, kHttpsPortName)) return "8443";
  if (EqualsNoCase(s.name, kCertificateFileName)) return "cert.pem";
  if (EqualsNoCase(s.name, kKeyFileName)) return "key.pem";
  switch (s.kind) {
    case SettingKind::kNumber:
      // Lies inside the number ranges used here, whether they begin at 0 or at 1.
      return "7";
    case SettingKind::kFlag:
      return "0";
    case SettingKind::kAddress:
      return "127.0.0.1";
    case SettingKind::kText:
      break;
  }
  return "x";
}

TEST_F(OlbcfgTest, SetTakesEveryValueTheServerReads) {
  Init();
  // The files are written beside the registry file and named without a folder in the settings, so
  // they have to be in place before the loop reaches those settings.
  const olbtest::TestCertificate pair = olbtest::MakeTestCertificate();
  dir_.Write("cert.pem", pair.certificatePem);
  dir_.Write("key.pem", pair.keyPem);
  // Replaces the permissions: the private key can then be read by its owner and by nobody else.
  fs::permissions(dir_.path() / "key.pem", fs::perms::owner_read);
  // The file is not reset between settings, so each value has to be accepted together with all
  // those set before it.
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingInfo& s = kSettings[i];
    // A setting of the Olbrek key itself has no slash in front: "DNS Entry", but "HTTPD/Port".
    std::string label = std::string(s.key) + (s.key[0] == '\0' ? "" : "/") + s.name;
    SCOPED_TRACE(label);
    std::string value = TakenValue(s);
    RunResult r = Run({"set", label, value});
    EXPECT_EQ(r.status, 0) << r.err;
    // The exact output allows no second line. For the port this works because DNS Entry is already
    // "x" by then and no longer follows the port.
    EXPECT_EQ(r.out, label + " = " + value + "\n");
    RegistryUnload();
    LoadStore();
    EXPECT_EQ(Read(s.key, s.name, s.maxLength), value);
  }
}

// "Listen Address" is set by the rule of the server's check: empty, or an IPv4 address in
// dotted form that this machine can listen at.
TEST_F(OlbcfgTest, SetTakesTheListenAddressTheServerWouldListenAt) {
  Init();
  struct Case {
    const char* value;
    const char* refusal;  // in the message; null when taken
  };
  // The refused values fail for two different reasons: the text is no address at all, or it is a
  // proper address that this machine does not have. A trailing blank or a number above 255 belongs
  // to the first kind.
  const Case cases[] = {
      {"127.0.0.1", nullptr},
      {"", nullptr},
      {"127.0.0.2", nullptr},  // every loopback address is this machine's
      {"1.2.3", "is not an IPv4 address such as 127.0.0.1"},
      {"localhost", "is not an IPv4 address such as 127.0.0.1"},
      {"127.0.0.1 ", "is not an IPv4 address such as 127.0.0.1"},
      {"127.0.0.256", "is not an IPv4 address such as 127.0.0.1"},
      {"0127.0.0.1.5", "is not an IPv4 address such as 127.0.0.1"},
      {"192.0.2.1", "it is not an address of this machine"},  // a documentation address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    if (!SetListenAddress(c.value, c.refusal)) continue;
    // The server's own loader reads what was written.
    RegistryUnload();
    LoadStore();
    EXPECT_EQ(Read("HTTPD", "Listen Address", kListenAddressMax), c.value);
    // Left as constructed for an empty value, which is what the server's settings must then hold
    // too.
    plat::SocketAddress expected;
    if (c.value[0] != '\0') {
      ASSERT_TRUE(plat::ParseAddress(c.value, &expected));
    }
    // Takes the settings from the store, so the store has to be loaded from the new file first.
    LoadServerSettings();
    EXPECT_EQ(Settings().listenAddress, expected);
  }
  // show says what an absent value means.
  ASSERT_EQ(Run({"init", "--force"}).status, 0);
  RunResult shown = Run({"show"});
  EXPECT_NE(shown.out.find("  HTTPD/Listen Address                  (absent: every address)\n"),
            std::string::npos)
      << shown.out;
}

// IPv6 literals are set by the same rule; the server reads each as the address it listens
// at (a mapped one as its IPv4 address).
TEST_F(OlbcfgTest, SetTakesAnIPv6ListenAddressTheServerWouldListenAt) {
  if (!plat::HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
  Init();
  struct Case {
    const char* value;
    const char* refusal;   // in the message; null when taken
    const char* listened;  // the address the server reads, as text
  };
  // The file keeps the text as typed, while the server's form is shortened: the long spelling of
  // the loopback is stored unchanged and listened at as ::1. Brackets and zone names are refused.
  // The last value has 46 characters, one more than the longest text form of an IPv6 address.
  const Case cases[] = {
      {"::1", nullptr, "::1"},
      {"::", nullptr, "::"},
      {"0:0:0:0:0:0:0:1", nullptr, "::1"},
      {"::ffff:127.0.0.1", nullptr, "127.0.0.1"},
      {"[::1]",
       "is not an IPv4 address such as 127.0.0.1 (four numbers from 0 to 255 joined by "
       "dots), an IPv6 address such as ::1",
       nullptr},
      {"::1%lo", "is not an IPv4 address", nullptr},
      {"::1::", "is not an IPv4 address", nullptr},
      {"2001:db8::1", "it is not an address of this machine", nullptr},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255x", "is not an IPv4 address", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    if (!SetListenAddress(c.value, c.refusal)) continue;
    RegistryUnload();
    LoadStore();
    EXPECT_EQ(Read("HTTPD", "Listen Address", kListenAddressMax), c.value);
    LoadServerSettings();
    char listened[plat::kAddressTextSize];
    plat::FormatAddress(Settings().listenAddress, listened);
    // Reached by accepted values only, so the null entries of the refused cases are never
    // compared.
    EXPECT_STREQ(listened, c.listened);
  }
}

}  // namespace
}  // namespace olb
