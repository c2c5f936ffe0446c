// Real programs that talk to CGI programs through the server: git's smart HTTP (clone,
// fetch and push through git http-backend), Mercurial's pull through its CGI script, and a
// PHP form run by php-cgi from its "#!" line. Each step of a client is bounded in time;
// programs that are not installed skip their test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

namespace fs = std::filesystem;

// The longest any one client step may take.
constexpr int kStepLimitSeconds = 120;

class CgiClients : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    fs::create_directories(dir.path() / "pipes");
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "repos");
  }
  void Script(const std::string& name, const std::string& text) {
    dir.Write("scripts/" + name, text);
    fs::permissions(dir.path() / "scripts" / name, fs::perms(0755));
  }
  void Start() {
    RegistryBuilder reg(server.port());
    reg.AddMapping("/cgi", "scripts", false, "CGI");
    ASSERT_TRUE(server.Start(reg));
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.port()) + path;
  }
  std::string Path(const std::string& relative) const { return (dir.path() / relative).string(); }
  // Runs `commands` with /bin/sh in the test directory, with a home of its own and no
  // user or system configuration, within the step limit; what they print goes to
  // step.log, which a failure shows. True when they succeeded.
  bool Shell(const std::string& commands) {
    const std::string prelude = "cd '" + dir.path().string() + "' && export HOME='" +
                                Path("home") +
                                "' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t "
                                "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t HGRCPATH=/dev/null "
                                "HGUSER=t HGPLAIN=1 && set -e\n";
    dir.Write("step.sh", prelude + commands + "\n");
    const std::string limit = std::to_string(kStepLimitSeconds);
    const std::string log = Path("step.log");
    const std::string run = "/bin/sh '" + Path("step.sh") + "' >'" + log + "' 2>&1";
    const char* argv[] = {"/usr/bin/timeout", limit.c_str(), "/bin/sh", "-c", run.c_str(), nullptr};
    int code = -1;
    bool ok = plat::RunProgramAndWait(argv[0], argv, &code) == 0 && code == 0;
    if (!ok) ADD_FAILURE() << "step failed (" << code << "):\n" << commands << "\n" << dir.Read("step.log");
    return ok;
  }
  std::string Output(const std::string& commands) {
    if (!Shell(commands + " > out.txt")) return "";
    return dir.Read("out.txt");
  }

  TestDir dir;
  TestServer server{dir};
};

bool Installed(const char* program) { return fs::exists(program); }

// The smart HTTP protocol through git http-backend: a mirror of a repository with 41
// branches and a fetch with 120 local commits send requests large enough for git to
// compress (Content-Encoding: gzip); a push of 3 MiB is larger than git's default buffer
// and goes as a chunked body.
TEST_F(CgiClients, GitCloneFetchAndPushThroughHttpBackend) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  if (!Installed("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  Script("git.sh", "#!/bin/sh\nGIT_PROJECT_ROOT='" + Path("repos") +
                       "' GIT_HTTP_EXPORT_ALL=1 exec /usr/bin/git http-backend\n");
  ASSERT_TRUE(Shell(
      "git init -q -b main src && cd src && echo 0 > f && git add f && git commit -qm c0\n"
      "i=1; while [ $i -le 41 ]; do git branch b$i; git checkout -q b$i; echo $i > f;"
      " git commit -qam c$i; i=$((i+1)); done; git checkout -q main\n"
      "cd .. && git clone -q --bare src repos/a.git\n"
      "git -C repos/a.git config http.receivepack true"));
  Start();

  ASSERT_TRUE(Shell("git clone -q --mirror " + Url("/cgi/git.sh/a.git") + " mirror.git"));
  EXPECT_EQ(Output("git -C mirror.git for-each-ref --format='%(refname)' refs/heads | wc -l"),
            "42\n");  // main and b1 to b41
  EXPECT_EQ(Output("git -C mirror.git rev-parse b41"), Output("git -C src rev-parse b41"));

  // A clone with 120 commits of its own fetches a new commit: its "have" lines take
  // several kilobytes.
  ASSERT_TRUE(Shell(
      "git clone -q " + Url("/cgi/git.sh/a.git") + " work\n"
      "cd work && git checkout -q -b local && i=1; while [ $i -le 120 ]; do"
      " echo $i > l; git add l; git commit -qm l$i; i=$((i+1)); done\n"
      "cd ../src && echo new > f && git commit -qam new && git push -q ../repos/a.git main"));
  ASSERT_TRUE(Shell("git -C work fetch -q origin"));
  EXPECT_EQ(Output("git -C work rev-parse origin/main"), Output("git -C src rev-parse main"));

  // 3 MiB that do not compress, with git's default buffer of 1 MiB.
  ASSERT_TRUE(Shell("cd work && head -c 3145728 /dev/urandom > big && git add big &&"
                    " git commit -qm big && git push -q origin local:pushed"));
  EXPECT_EQ(Output("git -C repos/a.git rev-parse pushed"), Output("git -C work rev-parse local"));
  EXPECT_EQ(Output("git -C repos/a.git cat-file -s pushed:big"), "3145728\n");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// Mercurial's discovery sends the client's heads in X-HgArg headers of up to 1024 bytes
// each: a clone with 60 heads fills several.
TEST_F(CgiClients, MercurialPullIntoACloneWithSixtyHeads) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  if (!Installed("/usr/bin/hg") || !Installed("/usr/bin/python3"))
    GTEST_SKIP() << "Mercurial is not installed";
  Script("hg.cgi", "#!/usr/bin/python3\n"
                   "from mercurial import demandimport; demandimport.enable()\n"
                   "from mercurial.hgweb import hgweb, wsgicgi\n"
                   "wsgicgi.launch(hgweb(b'" + Path("repos/r") + "'))\n");
  ASSERT_TRUE(Shell("hg init repos/r && cd repos/r && echo 0 > f && hg add -q f && hg commit -qm c0"));
  Start();
  ASSERT_TRUE(Shell(
      "hg clone -q " + Url("/cgi/hg.cgi") + " work && cd work\n"
      "i=1; while [ $i -le 60 ]; do hg update -q -r 0; echo $i > h$i; hg add -q h$i;"
      " hg commit -qm h$i; i=$((i+1)); done\n"
      "cd ../repos/r && echo new > f && hg commit -qm new"));
  ASSERT_TRUE(Shell("hg -R work pull -q " + Url("/cgi/hg.cgi")));
  EXPECT_EQ(Output("hg -R work log -r tip --template '{desc}'"), "new");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

// A PHP file whose first line names php-cgi runs as it is, without a wrapper script.
TEST_F(CgiClients, PhpFormRunByItsFirstLine) {
  OLB_LINUX_ONLY("shell scripts run by their execute bit and #! line");
  if (!Installed("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
  Script("form.php",
         "#!/usr/bin/php-cgi -dcgi.force_redirect=0\n"
         "<?php $name = $_POST['name'] ?? $_GET['name'] ?? 'nobody'; ?>\n"
         "<form method=\"post\"><input name=\"name\"></form>\n"
         "<p>Hello, <?= htmlspecialchars($name) ?>!</p>\n");
  Start();
  std::string posted = Exchange(server.port(),
                                "POST /cgi/form.php HTTP/1.0\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: 17\r\n\r\nname=%3Cb%3EBob+S",
                                20000);
  EXPECT_EQ(StatusLine(posted), "HTTP/1.0 200 OK") << posted;
  EXPECT_EQ(Body(posted),
            "<form method=\"post\"><input name=\"name\"></form>\n<p>Hello, &lt;b&gt;Bob S!</p>\n");
  std::string got = Exchange(server.port(), "GET /cgi/form.php?name=Ann HTTP/1.0\r\n\r\n", 20000);
  EXPECT_EQ(Body(got), "<form method=\"post\"><input name=\"name\"></form>\n<p>Hello, Ann!</p>\n");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

}  // namespace
}  // namespace olbtest
