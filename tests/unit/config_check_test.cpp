// The one configuration check of olbrek --check, olbcfg check and olbcfg edit: a table of
// default configurations broken one way each, and the message each must give, run in one
// process one after the other as the editor does.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config_check.h"
#include "config/config_defaults.h"
#include "config/regfile.h"
#include "config/registry.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_dir.h"

namespace olb {
namespace {


// Builds default configurations in memory, breaks each in one way, writes it out as a registry
// file and compares what ValidateConfiguration says of it with the expected refusals and notes.
// The table's lambdas edit the tree through the helpers, which take key paths relative to the
// Olbrek key, an empty path meaning that key itself. The first test drives the table through one
// file in one directory; the second compares the prefix messages whole, without a file; the third
// covers input that never becomes a configuration. The checks use the process-wide registry, so
// the tests that load it end by unloading it.
RegNode& At(RegTree& tree, const std::string& relative) {
  std::string path = kOlbrekKey;
  if (!relative.empty()) path += "\\" + relative;
  return *RegTreeCreate(tree.root, path);
}
// Serves both to overwrite a value of the default and to add one in a key the default lacks, since
// At makes the key on the way.
void Set(RegTree& tree, const std::string& key, const char* name, const std::string& text) {
  RegTreeSetText(At(tree, key), name, text);
}

// A mapping of `prefix` to the site with no rules, the table's count following.
void AddMapping(RegTree& tree, const std::string& prefix) {
  // Only backslashes separate key levels, so a prefix with its forward slashes, such as /docs/.,
  // stays one key name directly under the mappings key.
  std::string key = std::string(kMappingsKey) + "\\" + prefix;
  Set(tree, key, kLocalDirectory, "www");
  Set(tree, key, kAllowListings, "0");
  Set(tree, key, kScripting, "None");
  Set(tree, key, kAuthorizedUser, "Anyone");
  Set(tree, key, kAuthorizedLocation, "Anywhere");
  // The children are counted after the new key exists. The default has 2 mappings, so the first
  // call writes "3". With the count left at 2 the check would refuse the dropped mapping instead
  // of judging the prefix.
  RegNode& table = At(tree, kMappingsKey);
  RegTreeSetText(table, kMappingCountName, std::to_string(table.children.size()));
}

// One row of the table. An empty list is a demand too: without refusals the check must pass, and
// without notes it must give no note at all. The two are independent, so a row may expect a
// refusal and a note together.
struct Case {
  const char* what;
  std::function<void(RegTree&)> breakIt;
  std::vector<std::string> refusals;  // pieces the one refusal must contain; none: it passes
  std::vector<std::string> notes;     // pieces some note must contain
};

// Each lambda gets a freshly built default and captures nothing, so rows depend neither on their
// order nor on earlier runs. A row that expects a refusal must cause exactly one, so everything
// else it touches has to stay valid.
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
    {"no script output allowed", [](RegTree& t) { Set(t, "HTTPD", "Max Script Output", "0"); },
     {"\"Max Script Output\"=\"0\" is not accepted", "a number from 1 to 9999"}, {}},
    {"a script output limit of five digits",
     [](RegTree& t) { Set(t, "HTTPD", "Max Script Output", "10000"); },
     {"\"Max Script Output\"=\"10000\" is longer than 4 characters"}, {}},
    {"no script output limit: the default",
     [](RegTree& t) { (void)RegTreeDeleteValue(At(t, "HTTPD"), "Max Script Output"); }, {}, {}},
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
       // Only ann becomes a user, while both ann and bob become members. That gives two findings:
       // the member count of 1 against 2 subkeys is refused, and bob, who is no user, earns the
       // note.
       Set(t, "Users\\ann", kPasswordName, "x");
       Set(t, kUsersKey, kUserCountName, "1");
       Set(t, "Groups\\staff", kMemberCountName, "1");
       (void)RegTreeCreate(At(t, "Groups\\staff\\Members"), "ann");
       (void)RegTreeCreate(At(t, "Groups\\staff\\Members"), "bob");
       // The group count, like the user count above, matches the one key added here, so that the
       // member count stays the only wrong number.
       Set(t, kGroupsKey, kGroupCountName, "1");
     },
     {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Groups\\staff] \"Number of Members\"=\"1\" "
      "is not accepted"},
     {"Members\\bob]: member of group staff but not a user"}},
    {"a prefix that no request path can begin with", [](RegTree& t) { AddMapping(t, "//docs"); },
     {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Directory Mappings\\//docs] is not "
      "accepted: the prefix //docs can never match: ",
      "; use /docs"},
     {}},
    {"a prefix with an escape", [](RegTree& t) { AddMapping(t, "/%64ocs"); },
     {"Directory Mappings\\/%64ocs] is not accepted: the prefix /%64ocs can never match a "
      "request for /%64ocs: ",
      "; use /docs"},
     {}},
    {"a prefix with a dot name", [](RegTree& t) { AddMapping(t, "/./docs"); },
     {"Directory Mappings\\/./docs] is not accepted", "; use /docs"}, {}},
    {"a prefix that ends in a dot name", [](RegTree& t) { AddMapping(t, "/docs/."); },
     {"Directory Mappings\\/docs/.] is not accepted", "; use /docs"}, {}},
    {"a prefix with two final slashes", [](RegTree& t) { AddMapping(t, "/docs//"); },
     {"Directory Mappings\\/docs//] is not accepted", "; use /docs"}, {}},
    {"prefixes that requests reach as written",
     [](RegTree& t) {
       // All five go into one configuration, and the count grows from 2 to 7. The percent signs
       // pass because two hexadecimal digits do not follow them: nothing comes after /100%, and
       // "of" follows in /50%off.
       for (const char* prefix : {"/docs/", "/.well-known", "/100%", "/50%off", "/a b"})
         AddMapping(t, prefix);
     },
     {},
     {}},
    {"HTTPS with its pair, the files relative to the run directory",
     [](RegTree& t) {
       // The port has to fit four characters and differ from the plain one, which is 8080 in the
       // default. The two paths name files that the test writes before the loop.
       Set(t, "HTTPD", kHttpsPortName, "8443");
       Set(t, "HTTPD", kCertificateFileName, "tls/cert.pem");
       Set(t, "HTTPD", kKeyFileName, "tls/key.pem");
     },
     {},
     {}},
    {"an HTTPS port alone",
     [](RegTree& t) { Set(t, "HTTPD", kHttpsPortName, "8443"); },
     {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] \"HTTPS Port\"=\"8443\": HTTPS "
      "needs \"HTTPS Port\", \"Certificate File\" and \"Key File\" together; \"Certificate "
      "File\" and \"Key File\" are missing"},
     {}},
    {"a pair without its port",
     [](RegTree& t) {
       // Two of the three settings are present; the refusal quotes the certificate's value and
       // names the port as what is missing.
       Set(t, "HTTPD", kCertificateFileName, "tls/cert.pem");
       Set(t, "HTTPD", kKeyFileName, "tls/key.pem");
     },
     {"\"Certificate File\"=\"tls/cert.pem\": HTTPS needs", "; \"HTTPS Port\" is missing"},
     {}},
    {"the HTTPS port is the plain one",
     [](RegTree& t) {
       // All three settings are given, so the rule that they come together is met and only the
       // clash of ports is left to refuse.
       Set(t, "HTTPD", kHttpsPortName, "8080");
       Set(t, "HTTPD", kCertificateFileName, "tls/cert.pem");
       Set(t, "HTTPD", kKeyFileName, "tls/key.pem");
     },
     {"\"HTTPS Port\"=\"8080\" is not accepted: it is the \"Port\" of plain HTTP too; HTTPS "
      "needs a port of its own"},
     {}},
    {"an HTTPS port of five digits",
     [](RegTree& t) { Set(t, "HTTPD", kHttpsPortName, "10443"); },
     {"\"HTTPS Port\"=\"10443\" is longer than 4 characters"},
     {}},
    {"an HTTPS port of 0",
     [](RegTree& t) { Set(t, "HTTPD", kHttpsPortName, "0"); },
     {"\"HTTPS Port\"=\"0\" is not accepted", "a number from 1 to 9999"},
     {}},
    {"an empty HTTPS port", [](RegTree& t) { Set(t, "HTTPD", kHttpsPortName, ""); },
     {"\"HTTPS Port\"=\"\" is not accepted", "a number from 1 to 9999"}, {}},
    {"a password rule that does not fit its flag",
     [](RegTree& t) { Set(t, "HTTPD", kPasswordsOverHttpsName, "yes"); },
     {"\"Passwords Over HTTPS Only\"=\"yes\" is longer than 2 characters"},
     {}},
    {"a mapping for a user nobody defined, and a folder that is missing",
     [](RegTree& t) {
       // Neither value stops the configuration from passing; each yields a note. The test never
       // creates a folder called gone.
       Set(t, "Directory Mappings\\/", kAuthorizedUser, "nobody");
       Set(t, "Directory Mappings\\/", kLocalDirectory, "gone");
     },
     {},
     {"\"Authorized User\"=\"nobody\": neither a user nor a group",
      "\"Local Directory\"=\"gone\": no such folder"}},
};

// One directory serves every row. What the unbroken default refers to is put in place first, then
// each row rewrites only olbrek.reg.
TEST(ConfigCheck, EachBrokenConfigurationIsRefusedWithItsReason) {
  olbtest::TestDir dir;
  // Writing these files also creates the folders that the mappings name. A missing folder would
  // add a note, and the rows that expect none would fail.
  dir.Write("www/index.html", "x");
  dir.Write("www/cgi-bin/t.sh", "x");
  const olbtest::TestCertificate pair = olbtest::MakeTestCertificate();
  dir.Write("tls/cert.pem", pair.certificatePem);
  dir.Write("tls/key.pem", pair.keyPem);
  // This replaces the whole mode, leaving read access to the owner alone. It has to follow the
  // write that creates the file, and nothing writes the key again afterwards.
  std::filesystem::permissions(dir.path() / "tls/key.pem", std::filesystem::perms::owner_read);
  // Each case twice: the editor checks the same file again after an edit.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.what);
      // A new tree for each row keeps one row's damage out of the next.
      RegTree tree;
      DefaultSite site;
      // The root is relative, as are the certificate paths in the table, so the directory passed
      // to ValidateConfiguration is what they are resolved against.
      site.root = "www";
      BuildDefaultConfiguration(site, &tree);
      c.breakIt(tree);
      // The file name is the same for every row, so a result kept from the previous content of
      // that path would show up as a failure here.
      dir.Write("olbrek.reg", FormatRegFile(tree));
      std::string file = dir.Path("olbrek.reg");
      ConfigCheckResult result = ValidateConfiguration(file.c_str(), dir.path().string());
      if (c.refusals.empty()) {
        EXPECT_TRUE(result.passed()) << (result.refusals.empty() ? "" : result.refusals[0]);
      } else {
        // This must be an ASSERT, because the lines below read element 0.
        ASSERT_EQ(result.refusals.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // refusal begins with the file's path.
        EXPECT_EQ(result.refusals[0].rfind(file + ": ", 0), 0u) << result.refusals[0];
        for (const std::string& piece : c.refusals)
          EXPECT_NE(result.refusals[0].find(piece), std::string::npos)
              << result.refusals[0] << "\nlacks: " << piece;
      }
      // Each piece may be found in a different note, as in the last row with its two. Further
      // notes do not fail a row that lists some.
      for (const std::string& piece : c.notes) {
        bool found = false;
        for (const std::string& note : result.notes) found = found || note.find(piece) != std::string::npos;
        EXPECT_TRUE(found) << "no note with: " << piece;
      }
      if (c.notes.empty()) {
        // The streamed element is evaluated only when the expectation fails, and then the list is
        // not empty.
        EXPECT_TRUE(result.notes.empty()) << result.notes[0];
      }
    }
  }
  RegistryUnload();
}

// Each spelling of a prefix that a decoded, normalised request path can never take is told
// with the spelling it would take; the spellings requests reach pass.
TEST(ConfigCheck, MappingPrefixesThatNoRequestReaches) {
  // The three shared texts carry the reasons; a row adds the prefix in front and, where there is
  // one, the spelling to use.
  const std::string kDecoded =
      ": the server decodes the request path before it compares it, and never the prefix";
  const std::string kSlashes =
      " can never match: a request path never holds two slashes in a row (the server reads "
      "them as one); use ";
  const std::string kDots =
      " can never match: clients resolve the names \".\" and \"..\" before they send a path; use ";
  struct Spelling {
    std::string name;
    std::string problem;  // "" when requests reach it
  };
  // Suggestions are fully normalised: %64 is the letter d, so /%64ocs gives /docs, and the final
  // slash of /docs// goes as well. Escaped slashes and backslashes both become slashes. In
  // /%2E/docs the escape decodes to a dot name, which is then dropped, yet the message given is
  // the one on decoding. A control character gets no suggestion. /docs.. passes because only a
  // whole name of dots is resolved, and /a%4 because one digit makes no escape.
  const Spelling kSpellings[] = {
      {"/", ""},
      {"/docs", ""},
      {"/docs/", ""},
      {"/Docs/Img", ""},
      {"/.well-known", ""},
      {"/docs..", ""},
      {"/100%", ""},
      {"/50%off", ""},  // no escape: a request reaches it as /50%25off
      {"/a%4", ""},
      {"docs", ""},  // no slash first: taken as the loader reads it
      {"//docs", "the prefix //docs" + kSlashes + "/docs"},
      {"/docs//", "the prefix /docs//" + kSlashes + "/docs"},
      {"/docs//img", "the prefix /docs//img" + kSlashes + "/docs/img"},
      {"//", "the prefix //" + kSlashes + "/"},
      {"/%64ocs", "the prefix /%64ocs can never match a request for /%64ocs" + kDecoded +
                      "; use /docs"},
      {"/%44OCS/", "the prefix /%44OCS/ can never match a request for /%44OCS/" + kDecoded +
                       "; use /DOCS"},
      {"/a%2Fb", "the prefix /a%2Fb can never match a request for /a%2Fb" + kDecoded +
                     "; use /a/b"},
      {"/a%5cb", "the prefix /a%5cb can never match a request for /a%5cb" + kDecoded +
                     "; use /a/b"},
      {"/%2E/docs", "the prefix /%2E/docs can never match a request for /%2E/docs" + kDecoded +
                        "; use /docs"},
      {"/./docs", "the prefix /./docs" + kDots + "/docs"},
      {"/docs/.", "the prefix /docs/." + kDots + "/docs"},
      {"/docs/./", "the prefix /docs/./" + kDots + "/docs"},
      {"/x/../docs", "the prefix /x/../docs" + kDots + "/docs"},
      {"/..", "the prefix /.." + kDots + "/"},
      {"/a%0a", "the prefix /a%0a can never match" + kDecoded +
                    ", and an escape in this one stands for a control character"},
  };
  for (const Spelling& s : kSpellings) {
    SCOPED_TRACE(s.name);
    // Compares the complete message, unlike the table above, which looks for pieces.
    EXPECT_EQ(MappingPrefixProblem(s.name), s.problem);
  }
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
