// olbcfg repair on a registry file: each broken configuration gets the default for exactly
// the values the server refuses or misses, keeps every other value (passwords, mappings,
// the settings it takes), passes the server's check afterwards, and says what it changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config_check.h"
#include "config/regfile.h"
#include "config/registry.h"
#include "tests/support/test_dir.h"
#include "tools/olbcfg/commands.h"

namespace olb {
namespace {

namespace fs = std::filesystem;

// Runs the repair command in-process on a registry file that other olbcfg commands have just
// built, after damaging one or more of its lines. The fixture keeps the text of the working file,
// and each scenario derives a broken copy from it, writes that over the file and runs repair
// through a wrapper that collects status, output and errors. Results are judged on parsed values
// rather than raw text where repair may move lines, and byte for byte where the file has to stay
// untouched.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Every value of a file as "key" -> "name=data", in a fixed order: values that moved inside
// their key compare equal.
using Values = std::map<std::string, std::string>;

// Walks the tree depth first. Child keys are joined with a backslash, except at the top, where the
// path is still empty, so a port ends up as kRoot + "\HTTPD|Port". A key without values leaves no
// entry of its own.
void Flatten(const RegNode& node, const std::string& path, Values* out) {
  for (const RegValue& v : node.values) (*out)[path + "|" + v.name] = v.data;
  for (const auto& child : node.children)
    Flatten(*child, path.empty() ? child->name : path + "\\" + child->name, out);
}

class OlbcfgRepairTest : public ::testing::Test {
 protected:
  // Port 8081 differs from the default 8080, so a default that was derived from the kept port can
  // be told from a fixed one. The text is read last, so that it holds the user, the group and the
  // mapping too.
  void SetUp() override {
    registry_ = dir_.Path("olbrek.reg");
    ASSERT_EQ(Run({"init", "--port", "8081"}).status, 0);
    ASSERT_EQ(Run({"user", "add", "alice"}, "wonderland").status, 0);
    ASSERT_EQ(Run({"group", "add", "staff", "alice"}).status, 0);
    ASSERT_EQ(Run({"map", "add", "/private", "www", "--user", "staff"}).status, 0);
    original_ = dir_.Read("olbrek.reg");
  }
  void TearDown() override { RegistryUnload(); }

  RunResult Run(std::vector<std::string> args, const char* secret = nullptr) {
    // The arguments are a copy, so the program name and file option can be put in front. That has
    // to happen before the pointers below are taken, because inserting may move the strings.
    args.insert(args.begin(), {"olbcfg", "--registry", registry_});
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    RunResult r;
    // Stands in for the password prompt: without a secret it reports failure, as at the end of
    // input.
    SecretReader reader = [secret](const char*, std::string* out) {
      if (secret == nullptr) return -1;
      *out = secret;
      return 0;
    };
    r.status = RunOlbcfg(static_cast<int>(argv.size()), argv.data(), &r.out, &r.err, reader);
    return r;
  }
  static Values ValuesOf(const std::string& text) {
    RegTree tree;
    std::string error;
    // A non-fatal check, because gtest's fatal ones can't be used in a function that returns a
    // value.
    EXPECT_EQ(ParseRegFile(text.data(), text.size(), &tree, &error), 0) << error;
    Values values;
    Flatten(tree.root, "", &values);
    return values;
  }

  olbtest::TestDir dir_;
  std::string registry_;
  std::string original_;
};

const std::string kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";

// Replaces the one line that begins with `start` by `line` ("" removes it).
std::string ReplaceLine(const std::string& text, const std::string& start,
                        const std::string& line) {
  // Searching for the line break as well ties the match to the beginning of a line; the first
  // match counts. The line found must itself end in a line break.
  size_t at = text.find("\r\n" + start);
  EXPECT_NE(at, std::string::npos) << start;
  if (at == std::string::npos) return text;
  size_t end = text.find("\r\n", at + 2);
  // A replacement keeps the old line's break, a removal takes it along. In "A\r\nB\r\nC" with
  // start "B", at is 1 and end is 4: removing gives "A\r\nC", replacing by "X" gives
  // "A\r\nX\r\nC".
  return text.substr(0, at + 2) + line + (line.empty() ? text.substr(end + 2) : text.substr(end));
}

TEST_F(OlbcfgRepairTest, RefusedOrMissingValuesGetTheirDefaultAndEveryOtherValueStays) {
  struct Change {
    std::string key;  // as Flatten names it
    std::string name;
    const char* now;  // nullptr: the value is left out
  };
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> breakIt;
    // Differences from the unbroken file, not from the broken one. An empty list means that repair
    // has to bring back exactly the original values.
    std::vector<Change> changes;
    std::string said;  // the lines before "wrote ..."
  } cases[] = {
      {"a port of five digits",
       [](const std::string& t) { return ReplaceLine(t, "\"Port\"=", "\"Port\"=\"65535\""); },
       {{kRoot + "\\HTTPD", "Port", "8080"}},
       "repaired [" + kRoot + "\\HTTPD] \"Port\": \"65535\" refused, now \"8080\"\n"},
      {"a mistyped number and a flag of three characters",
       [](const std::string& t) {
         return ReplaceLine(ReplaceLine(t, "\"Free Processes\"=", "\"Free Processes\"=\"2x\""),
                            "\"Reverse DNS lookups\"=", "\"Reverse DNS lookups\"=\"yes\"");
       },
       {{kRoot + "\\HTTPD", "Free Processes", "2"},
        {kRoot + "\\HTTPD", "Reverse DNS lookups", "0"}},
       "repaired [" + kRoot +
           "\\HTTPD] \"Free Processes\": \"2x\" refused, now \"2\"\n"
           "repaired [" +
           kRoot + "\\HTTPD] \"Reverse DNS lookups\": \"yes\" refused, now \"0\"\n"},
      // The loaders take 0; the check refuses it, and so does repair.
      {"no processes",
       [](const std::string& t) {
         return ReplaceLine(t, "\"Max Processes\"=", "\"Max Processes\"=\"0\"");
       },
       {{kRoot + "\\HTTPD", "Max Processes", "999"}},
       "repaired [" + kRoot + "\\HTTPD] \"Max Processes\": \"0\" refused, now \"999\"\n"},
      // The defaults that follow the site follow the port the file keeps.
      {"missing DNS Entry and Log Path",
       [](const std::string& t) {
         // Both lines are removed. The port line is still there with 8081, so the host entry must
         // come back with that port and not with 8080.
         return ReplaceLine(ReplaceLine(t, "\"DNS Entry\"=", ""), "\"Log Path\"=", "");
       },
       {{kRoot, "DNS Entry", "localhost:8081"}, {kRoot + "\\Logs", "Log Path", "logs"}},
       "repaired [" + kRoot +
           "] \"DNS Entry\": missing, now \"localhost:8081\"\n"
           "repaired [" +
           kRoot + "\\Logs] \"Log Path\": missing, now \"logs\"\n"},
      {"a listening address that is none",
       [](const std::string& t) {
         // init writes no listening address, so the port line is replaced by itself plus a second
         // line. Leaving the bad value out then restores the original set.
         return ReplaceLine(t,
                            "\"Port\"=", "\"Port\"=\"8081\"\r\n\"Listen Address\"=\"localhost\"");
       },
       {},
       "repaired [" + kRoot + "\\HTTPD] \"Listen Address\": \"localhost\" refused, now left out\n"},
      {"counts above and below the subkeys",
       [](const std::string& t) {
         // There are three mappings: the two that init makes and /private from SetUp. The count 9
         // is therefore too high, while 3 is too low for the 28 MIME types.
         return ReplaceLine(
             ReplaceLine(t, "\"Number of Directories\"=", "\"Number of Directories\"=\"9\""),
             "\"MIME Types\"=", "\"MIME Types\"=\"3\"");
       },
       {},
       "repaired [" + kRoot +
           "\\Directory Mappings] \"Number of Directories\": \"9\" refused, now \"3\"\n"
           "repaired [" +
           kRoot + "\\MIME] \"MIME Types\": \"3\" refused, now \"28\"\n"},
      {"a group's member count",
       [](const std::string& t) {
         return ReplaceLine(t, "\"Number of Members\"=", "\"Number of Members\"=\"\"");
       },
       {},
       "repaired [" + kRoot + "\\Groups\\staff] \"Number of Members\": \"\" refused, now \"1\"\n"},
  };
  const Values before = ValuesOf(original_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string broken = c.breakIt(original_);
    dir_.Write("olbrek.reg", broken);
    // Proves that the damage is really refused; otherwise a case could pass without repair having
    // had anything to do.
    ASSERT_FALSE(ValidateConfiguration(registry_.c_str(), dir_.path().string()).passed());
    RunResult r = Run({"repair"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Each repaired value takes one line of the expected text, so its line breaks give the number
    // in the summary: two for the mistyped number and flag.
    EXPECT_EQ(r.out, c.said + "wrote " + registry_ + ": " +
                         std::to_string(std::count(c.said.begin(), c.said.end(), '\n')) +
                         " values repaired, every other value kept\n");
    Values expected = before;
    for (const Change& change : c.changes) {
      std::string at = change.key + "|" + change.name;
      if (change.now == nullptr)
        expected.erase(at);
      else
        expected[at] = change.now;
    }
    // Comparing the whole map also catches a value that was lost or added by the way, such as a
    // password hash.
    EXPECT_EQ(ValuesOf(dir_.Read("olbrek.reg")), expected);
    ConfigCheckResult check = ValidateConfiguration(registry_.c_str(), dir_.path().string());
    EXPECT_TRUE(check.passed()) << (check.refusals.empty() ? "" : check.refusals[0]);
    EXPECT_FALSE(fs::exists(registry_ + ".repairing"));
  }
}

TEST_F(OlbcfgRepairTest, AWorkingConfigurationIsNotWritten) {
  RunResult r = Run({"repair"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, registry_ + ": nothing to repair\n");
  EXPECT_EQ(dir_.Read("olbrek.reg"), original_);
}

TEST_F(OlbcfgRepairTest, MissingTablesAreTheDefaultOnesAndAnUnreadableFileIsKept) {
  // No users key at all: the empty table. Its mapping rule then names a group nobody defined.
  std::string noUsers = original_;
  size_t at = noUsers.find("\r\n[" + kRoot + "\\Users]");
  size_t end = noUsers.find("\r\n[" + kRoot + "\\Users\\alice]");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // The search starts inside the header of the user's own key, so it finds the blank line after
  // that key. Erasing up to there takes out the table and its one user together.
  size_t next = noUsers.find("\r\n\r\n[", end + 2);
  noUsers.erase(at, next - at);
  dir_.Write("olbrek.reg", noUsers);
  RunResult r = Run({"repair"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 is a prefix test: this must be the first line of the output, and others
  // may follow.
  EXPECT_EQ(r.out.rfind("repaired [" + kRoot + "\\Users]: missing, now the default table\n", 0), 0u)
      << r.out;
  Values values = ValuesOf(dir_.Read("olbrek.reg"));
  EXPECT_EQ(values[kRoot + "\\Users|Number of Users"], "0");
  // The group and the mapping keep their references although the user is gone; repair does not
  // prune them.
  EXPECT_EQ(values[kRoot + "\\Groups\\staff|Number of Members"], "1");
  EXPECT_EQ(values[kRoot + "\\Directory Mappings\\/private|Authorized User"], "staff");

  // A file that is no registry file: kept beside, the defaults written.
  const std::string junk = "not a registry file\r\n";
  dir_.Write("olbrek.reg", junk);
  r = Run({"repair"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir_.Read("olbrek.reg.unreadable"), junk);
  EXPECT_NE(r.out.find("; kept as " + registry_ + ".unreadable, defaults written\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(ValidateConfiguration(registry_.c_str(), dir_.path().string()).passed());
}

TEST_F(OlbcfgRepairTest, WhatItCannotMendIsNamedAndNothingIsWritten) {
  // A mapping whose scripting kind the server does not know: no default fits a rule of the
  // user's, so the file stays as it is.
  std::string broken = ReplaceLine(original_, "\"Scripting\"=\"CGI\"", "\"Scripting\"=\"Perl\"");
  // The port alone could be mended. Breaking it as well shows that repair is all or nothing: the
  // comparison with the broken text below includes this zero.
  broken = ReplaceLine(broken, "\"Port\"=", "\"Port\"=\"0\"");
  dir_.Write("olbrek.reg", broken);
  RunResult r = Run({"repair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(registry_ + ": line "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"Scripting\"=\"Perl\" is not accepted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(registry_ + " was not changed"), std::string::npos) << r.err;
  // Messages must name the user's file, not the temporary one that repair works on.
  EXPECT_EQ(r.err.find(".repairing"), std::string::npos) << r.err;
  EXPECT_EQ(dir_.Read("olbrek.reg"), broken);

  fs::remove(registry_);
  r = Run({"repair"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "olbcfg: " + registry_ + " does not exist (run 'olbcfg init' to create it)\n");
  // The file is still absent here, yet the usage message is the whole error text, so the arguments
  // are judged first.
  EXPECT_EQ(Run({"repair", "extra"}).err, "olbcfg: usage: repair\n");
}

}  // namespace
}  // namespace olb
