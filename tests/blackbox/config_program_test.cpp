// The real olbcfg and olbrek on the command line: `olbcfg check` exit codes, `olbcfg edit`
// with an editor replaced by a script, `olbrek --serve DIR --port P` answering on loopback,
// and the version and help texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/version.h"
#include "config/config_defaults.h"
#include "config/regfile.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

constexpr int kStartLimitMs = 10000;
constexpr int kPollStepMs = 20;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` through the shell in the test directory, standard input from `input`.
Ran RunIn(const TestDir& dir, const std::string& command, const std::string& input = "") {
  dir.Write("input.txt", input);
  std::string line = "cd '" + dir.path().string() + "' && (" + command +
                     ") < input.txt > out.txt 2> err.txt; echo $? > status.txt";
  Ran ran;
  if (std::system(line.c_str()) != 0) return ran;
  ran.status = std::atoi(dir.Read("status.txt").c_str());
  ran.out = ConsoleText(dir.Read("out.txt"));
  ran.err = ConsoleText(dir.Read("err.txt"));
  return ran;
}

// The line number of the first line of `text` that holds `piece`, as messages give it.
std::string LineOf(const std::string& text, const std::string& piece) {
  size_t at = text.find(piece);
  if (at == std::string::npos) return "?";
  size_t line = 1;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n' ? 1 : 0;
  return "line " + std::to_string(line) + ": ";
}

std::string Olbcfg() { return ShellWords(ConfigProgramCommand()); }
std::string Olbrek() { return ShellWords(ServerCommand()); }

class ConfigProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Windows build keeps its configuration in the system's registry unless a file is
    // named; the smoke test under Wine tries olbcfg.exe there.
    OLB_LINUX_ONLY("the configuration file as the place olbcfg works on by default");
    dir_.Write("www/index.html", "<p>home</p>");
    dir_.Write("www/cgi-bin/t.sh", "#!/bin/sh\n");
    ASSERT_EQ(RunIn(dir_, Olbcfg() + " init --port 8079").status, 0);
    original_ = dir_.Read("olbrek.reg");
  }
  // `olbcfg edit` with EDITOR set to a script of `body` (the file is "$1").
  Ran Edit(const std::string& body, const std::string& answers = "") {
    dir_.Write("editor.sh", "#!/bin/sh\n" + body + "\n");
    (void)RunIn(dir_, "chmod +x editor.sh");
    return RunIn(dir_, "env -u VISUAL EDITOR=./editor.sh " + Olbcfg() + " edit", answers);
  }
  TestDir dir_;
  std::string original_;
};

TEST_F(ConfigProgram, CheckExitsZeroForAGoodFileAndOneWithTheReasonForABadOne) {
  Ran good = RunIn(dir_, Olbcfg() + " check");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out, "olbrek.reg: OK\n");
  struct Broken {
    const char* from;
    const char* to;
    const char* reason;  // after "olbcfg: broken.reg: line N: "
  };
  const Broken kBroken[] = {
      {"\"Port\"=\"8079\"", "\"Port\"=\"80x\"",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] \"Port\"=\"80x\" is not accepted: "
       "a number from 1 to 9999 in decimal digits is needed\n"},
      {"\"Authorized Location\"=\"Anywhere\"", "\"Authorized Location\"=\"Class Z\"",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Directory Mappings\\/] "
       "\"Authorized Location\"=\"Class Z\" is not accepted: the server would read it as "
       "\"Anywhere\""},
  };
  for (const Broken& b : kBroken) {
    std::string text = original_;
    text.replace(text.find(b.from), std::string(b.from).size(), b.to);
    dir_.Write("broken.reg", text);
    Ran bad = RunIn(dir_, Olbcfg() + " check --registry broken.reg");
    EXPECT_EQ(bad.status, 1);
    std::string reason = "olbcfg: broken.reg: " + LineOf(text, b.to) + b.reason;
    EXPECT_EQ(bad.err.rfind(reason, 0), 0u) << bad.err << "\nwanted: " << reason;
    EXPECT_EQ(bad.out, "");
    // The server's own check says the same.
    Ran server = RunIn(dir_, Olbrek() + " --check --registry broken.reg");
    EXPECT_EQ(server.status, 1);
    EXPECT_EQ(server.err.rfind("olbrek: broken.reg: " + LineOf(text, b.to) + b.reason, 0), 0u)
        << server.err;
  }
  Ran missing = RunIn(dir_, Olbcfg() + " --registry none.reg check");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("none.reg: cannot be read"), std::string::npos) << missing.err;
}

TEST_F(ConfigProgram, EditWritesAnEditThatPassesTheCheck) {
  Ran ran = Edit("sed -i 's/index.html/start.html/' \"$1\"");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "wrote olbrek.reg\n");
  EXPECT_NE(dir_.Read("olbrek.reg").find("\"Index File Name\"=\"start.html\""), std::string::npos);
  EXPECT_FALSE(dir_.Exists("olbrek.reg.editing"));
}

TEST_F(ConfigProgram, EditOfABrokenValueWritesNothingWhenDiscarded) {
  Ran ran = Edit("sed -i 's/\"Port\"=\"8079\"/\"Port\"=\"80x\"/' \"$1\"", "d\n");
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("olbcfg: olbrek.reg: " + LineOf(original_, "\"Port\"")),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("\"Port\"=\"80x\" is not accepted"), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("Edit again or discard the changes? (e/d) "), std::string::npos);
  EXPECT_NE(ran.err.find("nothing was written"), std::string::npos) << ran.err;
  EXPECT_EQ(dir_.Read("olbrek.reg"), original_);
  EXPECT_FALSE(dir_.Exists("olbrek.reg.editing"));
}

TEST_F(ConfigProgram, EditAgainGivesTheEditorTheBrokenCopyToMend) {
  // The first run breaks the port, the second mends it to another.
  Ran ran = Edit(
      "if [ -e once ]; then sed -i 's/\"Port\"=\"80x\"/\"Port\"=\"8078\"/' \"$1\"; "
      "else touch once; sed -i 's/\"Port\"=\"8079\"/\"Port\"=\"80x\"/' \"$1\"; fi",
      "e\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(dir_.Read("olbrek.reg").find("\"Port\"=\"8078\""), std::string::npos);
}

TEST_F(ConfigProgram, EditWritesNothingWhenTheEditorFails) {
  Ran ran = Edit("sed -i 's/index.html/start.html/' \"$1\"; exit 3");
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("the editor ended with status 3; nothing was written to olbrek.reg"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(dir_.Read("olbrek.reg"), original_);
  EXPECT_FALSE(dir_.Exists("olbrek.reg.editing"));
}

TEST_F(ConfigProgram, EditWritesTheEditedFileWhenTheFileWasRemovedMeanwhile) {
  Ran ran = Edit("rm olbrek.reg; sed -i 's/index.html/start.html/' \"$1\"");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("olbrek.reg was removed while it was edited"), std::string::npos);
  EXPECT_NE(dir_.Read("olbrek.reg").find("start.html"), std::string::npos);
}

TEST(ServeFolder, ServesAFileAndAListingWithoutARegistryFile) {
  TestDir dir;
  dir.Write("site/a.txt", "folder file\n");
  uint16_t port = FreePort();
  std::string portText = std::to_string(port);
  std::vector<std::string> words = ServerCommand();
  words.insert(words.end(), {"--serve", "site", "--port", portText, "--headless"});
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  plat::ChildProcess child;
  ASSERT_EQ(plat::SpawnProcess(argv[0], argv.data(), dir.path().c_str(),
                               dir.Path("stdout.txt").c_str(), dir.Path("stderr.txt").c_str(),
                               &child),
            0);
  int64_t deadline = plat::MonotonicMs() + kStartLimitMs;
  while (dir.Read("stdout.txt").find("serving on port") == std::string::npos &&
         plat::MonotonicMs() < deadline)
    plat::SleepMs(kPollStepMs);
  EXPECT_EQ(ConsoleText(dir.Read("stdout.txt")).rfind("Olbrek 2.0 serving on port " + portText + " as http://localhost:" + portText + "/", 0), 0u)
      << dir.Read("stdout.txt") << dir.Read("stderr.txt");
  std::string file = Exchange(port, "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(file.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 12), "folder file\n");
  std::string listing = Exchange(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(listing.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << listing;
  EXPECT_NE(listing.find("<A HREF=\"a.txt\">a.txt</A>"), std::string::npos) << listing;
  // Under Wine a console program is asked to stop with a Ctrl-C.
  ASSERT_EQ(plat::ControlProcess(child, UnderWine() ? plat::ChildControl::kBreak
                                                    : plat::ChildControl::kStop),
            0);
  EXPECT_EQ(AwaitServerStop(&child, port), 0);
  EXPECT_FALSE(dir.Exists("olbrek.reg"));
}

TEST(ServeFolder, RefusesAMissingFolderAndABadPort) {
  TestDir dir;
  dir.Write("site/a.txt", "x");
  struct Refused {
    const char* arguments;
    const char* message;
  };
  const Refused kRefused[] = {
      {"--serve nowhere", "olbrek: --serve \"nowhere\": no such folder\n"},
      {"--serve site --port 0", "olbrek: --port \"0\": a number from 1 to 9999"},
      {"--serve site --port 99999", "olbrek: --port \"99999\": a number from 1 to 9999"},
      {"--port 8080", "usage: olbrek"},
  };
  for (const Refused& r : kRefused) {
    Ran ran = RunIn(dir, Olbrek() + " --headless " + r.arguments);
    EXPECT_EQ(ran.status, 2) << r.arguments;
    EXPECT_EQ(ran.err.rfind(r.message, 0), 0u) << r.arguments << ": " << ran.err;
  }
}

// A password set with the configuration program is stored in the scheme every build checks,
// and the server lets that user in with it (in any letter case) and no other.
TEST(PasswordScheme, AUserAddedByTheConfigurationProgramLogsIn) {
  TestDir dir;
  ASSERT_EQ(RunIn(dir, Olbcfg() + " --registry made.reg init --port 8079").status, 0);
  Ran added = RunIn(dir, Olbcfg() + " --registry made.reg user add alice", "Wonderland 2\n");
  ASSERT_EQ(added.status, 0) << added.err;
  std::string made = dir.Read("made.reg");
  olb::RegTree tree;
  std::string error;
  ASSERT_EQ(olb::ParseRegFile(made.data(), made.size(), &tree, &error), 0) << error;
  const olb::RegNode* alice =
      olb::RegTreeFind(tree.root, std::string(olb::kOlbrekKey) + "\\Users\\alice");
  ASSERT_NE(alice, nullptr) << made;
  const olb::RegValue* password = olb::RegTreeValue(*alice, "Password");
  ASSERT_NE(password, nullptr) << made;
  EXPECT_EQ(password->data.rfind("$olbkdf$scrypt$", 0), 0u) << password->data;

  dir.Write("www/private/index.html", "members only");
  TestServer server(dir);
  RegistryBuilder reg(server.port());
  reg.AddUser("alice", password->data);
  reg.AddMapping("/private", "www/private", false, "None", "alice");
  ASSERT_TRUE(server.Start(reg)) << server.Stderr();
  auto get = [&](const std::string& credentials) {
    return Exchange(server.port(), "GET /private/index.html HTTP/1.0\r\nAuthorization: Basic " +
                                       credentials + "\r\n\r\n");
  };
  struct Attempt {
    const char* credentials;
    const char* status;
  };
  const Attempt kAttempts[] = {
      {"YWxpY2U6d29uZGVybGFuZCAy", "HTTP/1.0 200 OK\r\n"},            // alice:wonderland 2
      {"QUxJQ0U6V29uZGVybGFuZCAy", "HTTP/1.0 200 OK\r\n"},            // ALICE:Wonderland 2
      {"YWxpY2U6d29uZGVybGFuZA==", "HTTP/1.0 401 Access Denied\r\n"},  // alice:wonderland
      {"YWxpY2U6", "HTTP/1.0 401 Access Denied\r\n"},                  // alice:
  };
  for (const Attempt& a : kAttempts) {
    std::string answer = get(a.credentials);
    EXPECT_EQ(answer.rfind(a.status, 0), 0u) << a.credentials << ": " << answer;
  }
  std::string page = get("YWxpY2U6d29uZGVybGFuZCAy");
  EXPECT_EQ(page.substr(page.size() - 12), "members only");
  EXPECT_EQ(server.Stop(), 0);
}

TEST(ProgramTexts, VersionAndHelp) {
  TestDir dir;
  struct Text {
    std::string command;
    std::string begins;
  };
  // The release and the commit the programs were built from, from the build's one source.
  const std::string commit = olb::kBuildCommit;
  const Text kTexts[] = {
      {Olbrek() + " --version", "Olbrek 2.0 (commit " + commit + ")\n"},
      {Olbcfg() + " --version", "olbcfg (Olbrek 2.0, commit " + commit + ")\n"},
      {Olbrek() + " --help", "usage: olbrek [--registry FILE] [--headless]\n"
                             "       olbrek --serve DIR [--port N] [--headless]\n"},
      {Olbcfg() + " --help", "usage: olbcfg [--registry FILE] COMMAND ...\n"},
  };
  for (const Text& t : kTexts) {
    Ran ran = RunIn(dir, t.command);
    EXPECT_EQ(ran.status, 0) << t.command;
    EXPECT_EQ(ran.out.rfind(t.begins, 0), 0u) << t.command << ": " << ran.out;
  }
  // A commit id in hexadecimal (edited sources say so), or "unknown" outside a checkout.
  EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{7,40}(-modified)?|unknown"))) << commit;
  Ran help = RunIn(dir, Olbcfg() + " --help");
  EXPECT_NE(help.out.find("  check "), std::string::npos);
  EXPECT_NE(help.out.find("  edit "), std::string::npos);
}

}  // namespace
}  // namespace olbtest

namespace olbtest {
namespace {

// `cmake --install` of this build puts both programs, both manual pages and the example
// service unit under the prefix.
TEST(Install, ProgramsManualPagesAndServiceUnit) {
  OLB_LINUX_ONLY("the installation of the Linux build");
  TestDir dir;
  std::string build = std::filesystem::path(OLBREK_BINARY).parent_path().string();
  Ran ran = RunIn(dir, "cmake --install '" + build + "' --prefix '" + dir.Path("prefix") + "'");
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const char* installed :
       {"prefix/bin/olbrek", "prefix/bin/olbcfg", "prefix/share/man/man1/olbrek.1",
        "prefix/share/man/man1/olbcfg.1", "prefix/share/doc/Olbrek/examples/olbrek.service"})
    EXPECT_TRUE(dir.Exists(installed)) << installed;
  EXPECT_NE(dir.Read("prefix/share/doc/Olbrek/examples/olbrek.service").find("olbrek --headless"),
            std::string::npos);
}

// The manual of olbcfg describes every value the server reads.
TEST(Install, TheManualNamesEverySetting) {
  std::string manual = ReadFileText(std::filesystem::path(OLBREK_SOURCE_DIR) / "man/olbcfg.1");
  for (size_t i = 0; i < olb::kSettingCount; ++i)
    EXPECT_NE(manual.find(olb::kSettings[i].name), std::string::npos) << olb::kSettings[i].name;
  for (const char* name : {olb::kMappingCountName, olb::kUserCountName, olb::kGroupCountName,
                           olb::kMemberCountName, olb::kMimeCountName, olb::kLocalDirectory,
                           olb::kAllowListings, olb::kScripting, olb::kAuthorizedUser,
                           olb::kAuthorizedLocation, olb::kMimeDescription, olb::kListenAddressName})
    EXPECT_NE(manual.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace olbtest
