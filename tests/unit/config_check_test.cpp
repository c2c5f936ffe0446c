// The one configuration check of olbrek --check, olbcfg check and olbcfg edit: a table of
// default configurations broken one way each, and the message each must give, run in one
// process one after the other as the editor does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config_check.h"
#include "config/config_defaults.h"
#include "config/regfile.h"
#include "config/registry.h"
#include "tests/support/test_dir.h"

namespace olb {
namespace {


RegNode& At(RegTree& tree, const std::string& relative) {
  std::string path = kOlbrekKey;
  if (!relative.empty()) path += "\\" + relative;
  return *RegTreeCreate(tree.root, path);
}
void Set(RegTree& tree, const std::string& key, const char* name, const std::string& text) {
  RegTreeSetText(At(tree, key), name, text);
}

struct Case {
  const char* what;
  std::function<void(RegTree&)> breakIt;
  std::vector<std::string> refusals;  // pieces the one refusal must contain; none: it passes
  std::vector<std::string> notes;     // pieces some note must contain
};

const Case kCases[] = {
    {"the default passes", [](RegTree&) {}, {}, {}},
    {"a number with a letter",
     [](RegTree& t) { Set(t, "HTTPD", "Free Processes", "2x"); },
     {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] \"Free Processes\"=\"2x\"",
      "a number from 0 to 9999"},
     {}},
    {"a port of five digits", [](RegTree& t) { Set(t, "HTTPD", "Port", "65535"); },
     {"\"Port\"=\"65535\" is longer than 4 characters"}, {}},
    {"a flag that does not fit its buffer",
     [](RegTree& t) { Set(t, "Logs\\HTTPD Common", "Enabled", "yes"); },
     {"\"Enabled\"=\"yes\" is longer than 2 characters"}, {}},
    {"a DNS entry longer than its buffer",
     [](RegTree& t) { Set(t, "", "DNS Entry", std::string(200, 'h')); },
     {"\"DNS Entry\"", "is longer than 199 characters"}, {}},
    {"no processes at all", [](RegTree& t) { Set(t, "HTTPD", "Max Processes", "0"); },
     {"\"Max Processes\"=\"0\" is not accepted: a server without processes serves nothing"}, {}},
    {"a missing setting",
     [](RegTree& t) { (void)RegTreeDeleteValue(At(t, "HTTPD"), "Index File Name"); },
     {"has no value \"Index File Name\""}, {}},
    {"a count above the subkeys",
     [](RegTree& t) { Set(t, kMappingsKey, kMappingCountName, "3"); },
     {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Directory Mappings] has 2 subkeys, "
      "fewer than its count says"},
     {}},
    {"a count below the subkeys drops a mapping",
     [](RegTree& t) { Set(t, kMappingsKey, kMappingCountName, "1"); },
     {"\"Number of Directories\"=\"1\" is not accepted", "ignore /cgi-bin",
      "the count must be 2"},
     {}},
    {"a count of 0 drops every mapping",
     [](RegTree& t) { Set(t, kMappingsKey, kMappingCountName, "0"); },
     {"\"Number of Directories\"=\"0\" is not accepted", "ignore /, /cgi-bin",
      "the count must be 2"},
     {}},
    {"a count below the MIME types", [](RegTree& t) { Set(t, kMimeKey, kMimeCountName, "3"); },
     {"\"MIME Types\"=\"3\" is not accepted"}, {}},
    {"an unknown location class",
     [](RegTree& t) { Set(t, "Directory Mappings\\/", kAuthorizedLocation, "Class E Subnet"); },
     {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Directory Mappings\\/] "
      "\"Authorized Location\"=\"Class E Subnet\" is not accepted",
      "\"Anywhere\", \"Class A Subnet\""},
     {}},
    {"an unknown scripting kind",
     [](RegTree& t) { Set(t, "Directory Mappings\\/cgi-bin", kScripting, "CGl"); },
     {"\"Scripting\"=\"CGl\" is not accepted", "\"None\" or \"CGI\" is needed"}, {}},
    {"a group whose member count leaves one out",
     [](RegTree& t) {
       Set(t, "Users\\ann", kPasswordName, "x");
       Set(t, kUsersKey, kUserCountName, "1");
       Set(t, "Groups\\staff", kMemberCountName, "1");
       (void)RegTreeCreate(At(t, "Groups\\staff\\Members"), "ann");
       (void)RegTreeCreate(At(t, "Groups\\staff\\Members"), "bob");
       Set(t, kGroupsKey, kGroupCountName, "1");
     },
     {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Groups\\staff] \"Number of Members\"=\"1\" "
      "is not accepted"},
     {"Members\\bob]: member of group staff but not a user"}},
    {"a mapping for a user nobody defined, and a folder that is missing",
     [](RegTree& t) {
       Set(t, "Directory Mappings\\/", kAuthorizedUser, "nobody");
       Set(t, "Directory Mappings\\/", kLocalDirectory, "gone");
     },
     {},
     {"\"Authorized User\"=\"nobody\": neither a user nor a group",
      "\"Local Directory\"=\"gone\": no such folder"}},
};

TEST(ConfigCheck, EachBrokenConfigurationIsRefusedWithItsReason) {
  olbtest::TestDir dir;
  dir.Write("www/index.html", "x");
  dir.Write("www/cgi-bin/t.sh", "x");
  // Each case twice: the editor checks the same file again after an edit.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      RegTree tree;
      DefaultSite site;
      site.root = "www";
      BuildDefaultConfiguration(site, &tree);
      c.breakIt(tree);
      dir.Write("olbrek.reg", FormatRegFile(tree));
      std::string file = dir.Path("olbrek.reg");
      ConfigCheckResult result = ValidateConfiguration(file.c_str(), dir.path().string());
      if (c.refusals.empty()) {
        EXPECT_TRUE(result.passed()) << (result.refusals.empty() ? "" : result.refusals[0]);
      } else {
        ASSERT_EQ(result.refusals.size(), 1u);
        EXPECT_EQ(result.refusals[0].rfind(file + ": ", 0), 0u) << result.refusals[0];
        for (const std::string& piece : c.refusals)
          EXPECT_NE(result.refusals[0].find(piece), std::string::npos)
              << result.refusals[0] << "\nlacks: " << piece;
      }
      for (const std::string& piece : c.notes) {
        bool found = false;
        for (const std::string& note : result.notes) found = found || note.find(piece) != std::string::npos;
        EXPECT_TRUE(found) << "no note with: " << piece;
      }
      if (c.notes.empty()) {
        EXPECT_TRUE(result.notes.empty()) << result.notes[0];
      }
    }
  }
  RegistryUnload();
}

TEST(ConfigCheck, AFileThatIsMissingOrNotARegistryFileIsRefused) {
  olbtest::TestDir dir;
  std::string missing = dir.Path("none.reg");
  ConfigCheckResult result = ValidateConfiguration(missing.c_str(), std::string());
  ASSERT_EQ(result.refusals.size(), 1u);
  EXPECT_NE(result.refusals[0].find(missing + ": cannot be read"), std::string::npos);
  dir.Write("bad.reg", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\r\n");
  std::string bad = dir.Path("bad.reg");
  result = ValidateConfiguration(bad.c_str(), std::string());
  ASSERT_EQ(result.refusals.size(), 1u);
  EXPECT_NE(result.refusals[0].find(bad + ": line 3"), std::string::npos) << result.refusals[0];
  RegistryUnload();
}

}  // namespace
}  // namespace olb
