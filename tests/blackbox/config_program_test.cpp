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
#include "tests/support/shell_run.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

// Runs the two built programs as child processes and judges them by exit status, printed text and
// the files they leave behind. Most cases go through one helper that runs a shell command inside a
// test directory and keeps its streams in files there. The fixture has init write a fresh
// configuration and keeps its text, so later tests can damage a copy or prove that the file is
// unchanged. The serving case starts the server directly instead, waits for its ready line, talks
// to it over loopback and then stops it.
constexpr int kStartLimitMs = 10000;
constexpr int kPollStepMs = 20;

// The line number of the first line of `text` that holds `piece`, as messages give it.
std::string LineOf(const std::string& text, const std::string& piece) {
  size_t at = text.find(piece);
  if (at == std::string::npos) return "?";
  size_t line = 1;
  for (size_t i = 0; i < at; ++i) line += text[i] == '\n' ? 1 : 0;
  return "line " + std::to_string(line) + ": ";
}

std::string Olbcfg() { return ShellWords(ConfigProgramCommand()); }
// The port the configurations here name. A check binds it, so it is one no other test takes.
const std::string& TestPort() {
  static const std::string port = std::to_string(FreePort());
  return port;
}
std::string Olbrek() { return ShellWords(ServerCommand()); }

class ConfigProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Windows build keeps its configuration in the system's registry unless a file is
    // named; the smoke test under Wine tries olbcfg.exe there.
    OLB_LINUX_ONLY("the configuration file as the place olbcfg works on by default");
    dir_.Write("www/index.html", "<p>home</p>");
    dir_.Write("www/cgi-bin/t.sh", "#!/bin/sh\n");
    ASSERT_EQ(RunIn(dir_, Olbcfg() + " init --port " + TestPort()).status, 0);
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
    std::string from;
    const char* to;
    const char* reason;  // after "olbcfg: broken.reg: line N: "
  };
  const Broken kBroken[] = {
      {"\"Port\"=\"" + TestPort() + "\"", "\"Port\"=\"80x\"",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] \"Port\"=\"80x\" is not accepted: "
       "a number from 1 to 9999 in decimal digits is needed\n"},
      {"\"Max Script Output\"=\"1024\"", "\"Max Script Output\"=\"0\"",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] \"Max Script Output\"=\"0\" is not "
       "accepted: a number from 1 to 9999 in decimal digits is needed\n"},
      {"\"Authorized Location\"=\"Anywhere\"", "\"Authorized Location\"=\"Class Z\"",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Directory Mappings\\/] "
       "\"Authorized Location\"=\"Class Z\" is not accepted: the server would read it as "
       "\"Anywhere\""},
  };
  for (const Broken& b : kBroken) {
    std::string text = original_;
    text.replace(text.find(b.from), b.from.size(), b.to);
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

// The script output limit is set with olbcfg and refused by both programs as the server's
// loader refuses it.
TEST_F(ConfigProgram, MaxScriptOutputIsSetAndCheckedAsTheServerReadsIt) {
  Ran set = RunIn(dir_, Olbcfg() + " set 'HTTPD/Max Script Output' 16");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "HTTPD/Max Script Output = 16\n");
  EXPECT_NE(dir_.Read("olbrek.reg").find("\"Max Script Output\"=\"16\"\r\n"), std::string::npos);
  EXPECT_EQ(RunIn(dir_, Olbrek() + " --check").status, 0);
  for (const char* refused : {"0", "10000", "1k", "-1"}) {
    std::string before = dir_.Read("olbrek.reg");
    Ran bad = RunIn(dir_, Olbcfg() + " set 'HTTPD/Max Script Output' '" + refused + "'");
    EXPECT_EQ(bad.status, 1) << refused;
    EXPECT_NE(bad.err.find("the server takes a number from 1 to 9999"), std::string::npos)
        << bad.err;
    EXPECT_EQ(dir_.Read("olbrek.reg"), before) << refused;
  }
  // A configuration written before the limit existed still passes: the default applies.
  std::string text = dir_.Read("olbrek.reg");
  text.erase(text.find("\"Max Script Output\""), std::string("\"Max Script Output\"=\"16\"\r\n").size());
  dir_.Write("older.reg", text);
  Ran older = RunIn(dir_, Olbrek() + " --check --registry older.reg");
  EXPECT_EQ(older.status, 0) << older.err;
}

TEST_F(ConfigProgram, EditWritesAnEditThatPassesTheCheck) {
  Ran ran = Edit("sed -i 's/index.html/start.html/' \"$1\"");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "wrote olbrek.reg\n");
  EXPECT_NE(dir_.Read("olbrek.reg").find("\"Index File Name\"=\"start.html\""), std::string::npos);
  // The editor works on a copy under this name, which must be gone after a successful edit as well
  // as after a discarded or failed one.
  EXPECT_FALSE(dir_.Exists("olbrek.reg.editing"));
}

TEST_F(ConfigProgram, EditOfABrokenValueWritesNothingWhenDiscarded) {
  Ran ran = Edit("sed -i 's/\"Port\"=\"" + TestPort() + "\"/\"Port\"=\"80x\"/' \"$1\"", "d\n");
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
      "else touch once; sed -i 's/\"Port\"=\"" + TestPort() + "\"/\"Port\"=\"80x\"/' \"$1\"; fi",
      "e\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(dir_.Read("olbrek.reg").find("\"Port\"=\"8078\""), std::string::npos);
}

TEST_F(ConfigProgram, EditWritesNothingWhenTheEditorFails) {
  // The change itself is valid, so the exit status of 3 is the only reason for not writing it.
  Ran ran = Edit("sed -i 's/index.html/start.html/' \"$1\"; exit 3");
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("the editor ended with status 3; nothing was written to olbrek.reg"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(dir_.Read("olbrek.reg"), original_);
  EXPECT_FALSE(dir_.Exists("olbrek.reg.editing"));
}

TEST_F(ConfigProgram, EditWritesTheEditedFileWhenTheFileWasRemovedMeanwhile) {
  // The script deletes the configuration but still edits its copy. The edit must bring the file
  // back with the new content, and the removal is a notice on standard error, not a failure.
  Ran ran = Edit("rm olbrek.reg; sed -i 's/index.html/start.html/' \"$1\"");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.err.find("olbrek.reg was removed while it was edited"), std::string::npos);
  EXPECT_NE(dir_.Read("olbrek.reg").find("start.html"), std::string::npos);
}

// The editor the user chose is the one that runs: one whose program is not found is refused
// with its name, never replaced by an editor found elsewhere.
TEST_F(ConfigProgram, EditRefusesAnEditorThatIsNotFound) {
  // An installed "editor" that would run in its place, if any did.
  dir_.Write("bin/editor", "#!/bin/sh\ntouch ran-the-fallback\n");
  dir_.Write("editor.sh", "#!/bin/sh\nsed -i 's/index.html/start.html/' \"$1\"\n");
  (void)RunIn(dir_, "chmod +x bin/editor editor.sh");
  struct Chosen {
    std::string variables;
    std::string refusal;
  };
  const Chosen kChosen[] = {
      {"env -u VISUAL EDITOR=no-such-editor",
       "olbcfg: EDITOR is \"no-such-editor\", but no program no-such-editor is found: set "
       "EDITOR to an installed editor (nothing was changed)\n"},
      {"env VISUAL='./gone.sh --wait' EDITOR=./editor.sh",
       "olbcfg: VISUAL is \"./gone.sh --wait\", but no program ./gone.sh is found: set VISUAL "
       "to an installed editor (nothing was changed)\n"},
  };
  for (const Chosen& c : kChosen) {
    Ran ran = RunIn(dir_, "PATH=\"$PWD/bin:$PATH\" " + c.variables + " " + Olbcfg() + " edit");
    EXPECT_EQ(ran.status, 1) << c.variables;
    EXPECT_EQ(ran.err, c.refusal);
    EXPECT_FALSE(dir_.Exists("ran-the-fallback")) << c.variables;
    EXPECT_EQ(dir_.Read("olbrek.reg"), original_);
  }
  // An empty VISUAL is no choice: EDITOR runs.
  Ran ran = RunIn(dir_, "PATH=\"$PWD/bin:$PATH\" env VISUAL= EDITOR=./editor.sh " + Olbcfg() +
                            " edit");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(dir_.Read("olbrek.reg").find("start.html"), std::string::npos);
}

// A configuration file that is a symbolic link stays one: olbcfg writes the file it leads to.
TEST_F(ConfigProgram, WritesThroughASymbolicLink) {
  ASSERT_EQ(RunIn(dir_, "mkdir etc && mv olbrek.reg etc/real.reg && ln -s etc/real.reg link.reg "
                        "&& ln -s link.reg olbrek.reg")
                .status,
            0);
  Ran edited = Edit("sed -i 's/index.html/start.html/' \"$1\"");
  EXPECT_EQ(edited.status, 0) << edited.err;
  Ran set = RunIn(dir_, Olbcfg() + " set HTTPD/Port 8078");
  EXPECT_EQ(set.status, 0) << set.err;
  for (const char* link : {"olbrek.reg", "link.reg"})
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / link)) << link;
  std::string real = dir_.Read("etc/real.reg");
  EXPECT_NE(real.find("\"Index File Name\"=\"start.html\""), std::string::npos) << real;
  EXPECT_NE(real.find("\"Port\"=\"8078\""), std::string::npos) << real;
  EXPECT_FALSE(dir_.Exists("olbrek.reg.editing"));
}

// `relative` in `dir` as this system writes a folder: under Wine a drive letter and
// backslashes (the drive Z: is the Linux root there).
std::string SystemFolder(const TestDir& dir, const std::string& relative) {
  std::string path = dir.Path(relative);
  if (!UnderWine()) return path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return "Z:" + path;
}

// The value of `name` in `key` (below the Olbrek key) of the registry file `text`.
std::string ValueIn(const std::string& text, const std::string& key, const char* name) {
  olb::RegTree tree;
  std::string error;
  if (olb::ParseRegFile(text.data(), text.size(), &tree, &error) != 0) return "<" + error + ">";
  const olb::RegNode* node = olb::RegTreeFind(tree.root, std::string(olb::kOlbrekKey) + "\\" + key);
  const olb::RegValue* value = node == nullptr ? nullptr : olb::RegTreeValue(*node, name);
  return value == nullptr ? "<missing>" : value->data;
}

// Folder values are the system's own paths: the Windows build takes drive letters,
// backslashes and blanks; folder names of the Linux build hold no backslash.
TEST(ConfigFolders, FolderValuesAreTheSystemsOwnPaths) {
  TestDir dir;
  dir.Write("my site/index.html", "home");
  dir.Write("my docs/a.txt", "a");
  const std::string site = SystemFolder(dir, "my site");
  const std::string docs = SystemFolder(dir, "my docs");
  const std::string cfg = Olbcfg() + " --registry t.reg ";
  Ran init = RunIn(dir, cfg + "init --port " + TestPort() + " --root '" + site + "'");
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "wrote t.reg: port " + TestPort() + ", site " + site +
                          ", DNS Entry localhost:" + TestPort() + "\n");
  Ran mapped = RunIn(dir, cfg + "map add /docs '" + docs + "'");
  EXPECT_EQ(mapped.status, 0) << mapped.err;
  EXPECT_EQ(mapped.out, "mapped /docs to " + docs + "\n");
  EXPECT_EQ(mapped.err, "");
  std::string text = dir.Read("t.reg");
  EXPECT_EQ(ValueIn(text, "Directory Mappings\\/", "Local Directory"), site);
  EXPECT_EQ(ValueIn(text, "Directory Mappings\\/docs", "Local Directory"), docs);
  EXPECT_EQ(ValueIn(text, "HTTPD", "Error Path"),
            site + (UnderWine() ? "\\" : "/") + "errors");
  // The server finds the folders as they were written.
  Ran check = RunIn(dir, Olbrek() + " --check --registry t.reg");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err.find("/docs] \"Local Directory\""), std::string::npos) << check.err;
  EXPECT_EQ(check.err.find("/] \"Local Directory\""), std::string::npos) << check.err;

  Ran windowsPath = RunIn(dir, cfg + "map add /w 'C:\\sites\\docs'");
  if (UnderWine()) {
    EXPECT_EQ(windowsPath.status, 0) << windowsPath.err;
    EXPECT_EQ(windowsPath.out, "mapped /w to C:\\sites\\docs\n");
  } else {
    EXPECT_EQ(windowsPath.status, 1);
    EXPECT_EQ(windowsPath.err, "olbcfg: directory \"C:\\sites\\docs\" contains a backslash\n");
  }
  // A prefix is a key name on both: a backslash would separate keys.
  Ran prefix = RunIn(dir, cfg + "map add '\\docs2' '" + docs + "'");
  EXPECT_EQ(prefix.status, 1);
  EXPECT_EQ(prefix.err, "olbcfg: prefix \"\\docs2\" contains a backslash\n");
}

// "Listen Address" is set by the rule the server's check applies, and the server's check
// takes what was set.
TEST(ConfigSettings, SetListenAddressAsTheServerChecksIt) {
  TestDir dir;
  dir.Write("www/index.html", "home");
  const std::string cfg = Olbcfg() + " --registry t.reg ";
  ASSERT_EQ(RunIn(dir, cfg + "init --port " + TestPort()).status, 0);
  Ran set = RunIn(dir, cfg + "set 'HTTPD/Listen Address' 127.0.0.1");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "HTTPD/Listen Address = 127.0.0.1\n");
  EXPECT_EQ(ValueIn(dir.Read("t.reg"), "HTTPD", "Listen Address"), "127.0.0.1");
  Ran check = RunIn(dir, Olbrek() + " --check --registry t.reg");
  EXPECT_EQ(check.status, 0) << check.err;
  std::string before = dir.Read("t.reg");
  struct Refused {
    const char* value;
    const char* message;
  };
  const Refused kRefused[] = {
      {"127.1",
       "olbcfg: Listen Address \"127.1\" is not an IPv4 address such as 127.0.0.1 "
       "(four numbers from 0 to 255 joined by dots), an IPv6 address such as ::1 (:: "
       "for every address of both families), or empty for every address\n"},
      {"192.0.2.1", "olbcfg: Listen Address \"192.0.2.1\" cannot be listened at ("},
  };
  for (const Refused& r : kRefused) {
    Ran ran = RunIn(dir, cfg + "set 'HTTPD/Listen Address' " + r.value);
    EXPECT_EQ(ran.status, 1) << r.value;
    EXPECT_EQ(ran.err.rfind(r.message, 0), 0u) << ran.err;
    EXPECT_EQ(dir.Read("t.reg"), before);
  }
}

// A prefix that no decoded, normalised request path can begin with is refused by map add
// and by both checks, with the spelling that requests reach.
TEST(ConfigMappings, PrefixesThatNoRequestReachesAreRefused) {
  TestDir dir;
  dir.Write("www/index.html", "home");
  const std::string cfg = Olbcfg() + " --registry t.reg ";
  ASSERT_EQ(RunIn(dir, cfg + "init --port " + TestPort()).status, 0);
  ASSERT_EQ(RunIn(dir, cfg + "map add /docs www --user staff").status, 0);
  const std::string before = dir.Read("t.reg");
  const std::string kSlashes =
      " can never match: a request path never holds two slashes in a row (the server reads "
      "them as one); use /docs\n";
  const std::string kDots =
      " can never match: clients resolve the names \".\" and \"..\" before they send a path; "
      "use /docs\n";
  struct Refused {
    const char* prefix;
    std::string message;  // after "olbcfg: the prefix PREFIX"
  };
  const Refused kRefused[] = {
      {"//docs", kSlashes},
      {"/docs//", kSlashes},
      {"/%64ocs", " can never match a request for /%64ocs: the server decodes the request path "
                  "before it compares it, and never the prefix; use /docs\n"},
      {"/./docs", kDots},
      {"/docs/.", kDots},
  };
  for (const Refused& r : kRefused) {
    Ran ran = RunIn(dir, cfg + "map add '" + r.prefix + "' www");
    EXPECT_EQ(ran.status, 1) << r.prefix;
    EXPECT_EQ(ran.err, std::string("olbcfg: the prefix ") + r.prefix + r.message);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(dir.Read("t.reg"), before);
  }
  // A file written by hand with such a prefix: both checks refuse it, naming the key.
  std::string text = before;
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Directory Mappings\\/docs]";
  const std::string bad = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Directory Mappings\\//docs]";
  ASSERT_NE(text.find(key), std::string::npos) << text;
  text.replace(text.find(key), key.size(), bad);
  dir.Write("bad.reg", text);
  const std::string reason = "bad.reg: " + LineOf(text, bad) + bad +
                             " is not accepted: the prefix //docs" + kSlashes;
  Ran check = RunIn(dir, Olbcfg() + " check --registry bad.reg");
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err.rfind("olbcfg: " + reason, 0), 0u) << check.err;
  Ran server = RunIn(dir, Olbrek() + " --check --registry bad.reg");
  EXPECT_EQ(server.status, 1);
  EXPECT_EQ(server.err.rfind("olbrek: " + reason, 0), 0u) << server.err;
  // The spellings requests reach are taken.
  for (const char* prefix : {"/docs2/", "/.well-known", "/100%"}) {
    Ran ran = RunIn(dir, cfg + "map add '" + std::string(prefix) + "' www");
    EXPECT_EQ(ran.status, 0) << prefix << ": " << ran.err;
  }
  Ran good = RunIn(dir, Olbcfg() + " check --registry t.reg");
  EXPECT_EQ(good.status, 0) << good.err;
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
  // The list must end in a null pointer. Its entries point into the strings of words, so that
  // vector must not change before the spawn.
  argv.push_back(nullptr);
  plat::ChildProcess child;
  ASSERT_EQ(plat::SpawnProcess(argv[0], argv.data(), dir.path().c_str(),
                               dir.Path("stdout.txt").c_str(), dir.Path("stderr.txt").c_str(),
                               &child),
            0);
  // The ready line is awaited in the child's output file. When the time runs out the loop just
  // ends, and the next expectation fails and shows both output streams.
  int64_t deadline = plat::MonotonicMs() + kStartLimitMs;
  while (dir.Read("stdout.txt").find("serving on port") == std::string::npos &&
         plat::MonotonicMs() < deadline)
    plat::SleepMs(kPollStepMs);
  EXPECT_EQ(ConsoleText(dir.Read("stdout.txt")).rfind("Olbrek 2.0 serving on port " + portText + " as http://localhost:" + portText + "/", 0), 0u)
      << dir.Read("stdout.txt") << dir.Read("stderr.txt");
  std::string file = Exchange(port, "GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(file.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << file;
  // The body "folder file\n" is 12 characters long, so the last 12 of the answer are compared.
  EXPECT_EQ(file.substr(file.size() - 12), "folder file\n");
  // The folder holds no index file, so its root answers with a listing.
  std::string listing = Exchange(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(listing.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << listing;
  EXPECT_NE(listing.find("<A HREF=\"a.txt\">a.txt</A>"), std::string::npos) << listing;
  // Under Wine a console program is asked to stop with a Ctrl-C.
  ASSERT_EQ(plat::ControlProcess(child, UnderWine() ? plat::ChildControl::kBreak
                                                    : plat::ChildControl::kStop),
            0);
  EXPECT_EQ(AwaitServerStop(&child, port), 0);
  // Serving a folder must not leave a configuration file behind.
  EXPECT_FALSE(dir.Exists("olbrek.reg"));
}

TEST(ServeFolder, RefusesWhatItCannotServe) {
  TestDir dir;
  dir.Write("site/a.txt", "x");
  struct Refused {
    std::string arguments;
    std::string message;
  };
  const char* kWithRegistry =
      "olbrek: --serve serves a folder with a configuration of its own, kept in memory: "
      "--registry cannot be given with it\n";
  const char* kRoot = "\": the root of the file system is not served, since every file of this "
                      "machine would be open to the network; name the site's own folder\n";
  const std::string kRootPath = UnderWine() ? "Z:\\" : "/tmp/..";
  const Refused kRefused[] = {
      {"--serve nowhere", "olbrek: --serve \"nowhere\": no such folder\n"},
      {"--serve site --port 0", "olbrek: --port \"0\": a number from 1 to 9999"},
      {"--serve site --port 99999", "olbrek: --port \"99999\": a number from 1 to 9999"},
      {"--port 8080", "usage: olbrek"},
      {"--serve site --registry other.reg", kWithRegistry},
      {"--registry other.reg --serve site --port 8079", kWithRegistry},
      {"--serve /", std::string("olbrek: --serve \"/") + kRoot},
      {"--serve '" + kRootPath + "'", "olbrek: --serve \"" + kRootPath + kRoot},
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
  ASSERT_EQ(RunIn(dir, Olbcfg() + " --registry made.reg init --port " + TestPort()).status, 0);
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
                             "       olbrek --serve DIR [--port N] [--https [--https-port N]] "
                             "[--headless]\n"},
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
  // The prefix given here overrides the configured one, so the files land in the test directory.
  // The build directory is taken to be the one that holds the server program.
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
  // The loop follows the settings table, so a setting added there without a word in the manual
  // fails here.
  for (size_t i = 0; i < olb::kSettingCount; ++i)
    EXPECT_NE(manual.find(olb::kSettings[i].name), std::string::npos) << olb::kSettings[i].name;
  // These names are listed by hand, so a further one is checked only once it is added here.
  for (const char* name : {olb::kMappingCountName, olb::kUserCountName, olb::kGroupCountName,
                           olb::kMemberCountName, olb::kMimeCountName, olb::kLocalDirectory,
                           olb::kAllowListings, olb::kScripting, olb::kAuthorizedUser,
                           olb::kAuthorizedLocation, olb::kMimeDescription, olb::kListenAddressName})
    EXPECT_NE(manual.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace olbtest
