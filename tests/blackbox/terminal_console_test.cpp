// The terminal console of the real server, driven in a detached tmux session of a fixed
// size: keys sent with send-keys, the screen read with capture-pane.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "tests/support/registry_builder.h"
#include "tests/support/eventually.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

// The default time limit for everything polled here. A condition that holds early ends its wait
// early, so a longer limit costs time just in tests that fail.
constexpr int kWaitMs = 5000;
constexpr int kStepMs = 20;
// 1 MiB, far more than a captured screen needs, so that a command that goes on writing cannot fill
// the test's memory.
constexpr size_t kOutputLimit = 1 << 20;

// Runs a shell command; its standard output (at most kOutputLimit bytes).
std::string RunShell(const std::string& command, int* status = nullptr) {
  // The command goes through the shell, so redirections and quotes in it count. Its error output
  // is not collected. When popen fails, the result is empty and `status` is left untouched, which
  // is why callers set it to -1 beforehand.
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0 && out.size() < kOutputLimit)
    out.append(buf, n);
  // pclose waits for the command to end. What it returns is a wait status and not the plain exit
  // code: 0 means a normal exit with 0, while exit code 1 arrives as 256 on Linux. Compare it with
  // 0 and nothing else.
  int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// Asks the shell whether it finds a tmux command. The -1 stays in place if no shell could be
// started, so that case counts as not available too.
bool TmuxAvailable() {
  int status = -1;
  RunShell("command -v tmux >/dev/null 2>&1", &status);
  return status == 0;
}

// Polls `done` every kStepMs for at most `timeoutMs`.
bool Eventually(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  return olbtest::Eventually(done, timeoutMs, kStepMs);
}

// Splits at newlines and keeps empty lines, so that an index into the result is a row of the
// screen: "a\n\nb\n" gives "a", "" and "b". A newline at the very end adds no empty line after it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // For a last line without a newline `end` is the size of the text, so `start` moves past it
    // and the loop ends.
    start = end + 1;
  }
  return lines;
}

// The server in a tmux session of its own (its own tmux server, by socket name), started
// through a small script that records its process id, its exit status and the terminal's
// settings before and after.
class TmuxConsole {
 public:
  // The port is chosen here and not in Start, because the caller needs port() to build the
  // registry that Start takes. The directory is kept by reference: declare the TestDir before the
  // console, so that it is still there when the destructor reads from it.
  explicit TmuxConsole(const TestDir& dir) : dir_(dir), port_(FreePort()) {
    // One tmux server per test, by a socket name no other test run picks.
    std::random_device random;
    socket_ = "olbtest-" + std::to_string(random()) + "-" + std::to_string(random());
  }
  // Runs on a failed ASSERT as well, since that returns from the test body. The server is killed
  // by its process id first, so a server that ignores the loss of its terminal does not outlive
  // the test. Then the tmux server goes, and with it the script's long sleep.
  ~TmuxConsole() {
    int64_t pid = ServerPid();
    if (pid > 0 && Alive(pid)) {
      // The server is a child of the script's shell and not of the test, so the object is made
      // from the recorded id just to send the signal.
      plat::ChildProcess server(pid);
      (void)plat::ControlProcess(server, plat::ChildControl::kKill);
      server.Forget();
    }
    // The session may be gone already, as in the hang-up test, or never have been started; the
    // complaint of tmux about that is hidden.
    RunShell(Tmux() + " kill-server 2>/dev/null");
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "---- screen:\n%s\n---- ERROR.TXT:\n%s\n", last_.c_str(),
                   dir_.Read("ERROR.TXT").c_str());
  }

  uint16_t port() const { return port_; }
  // The start of each tmux command here. Without TMUX in the environment the tests also run from
  // inside a tmux session, with /dev/null as configuration the user's own key bindings and options
  // do not apply, and the socket name leads to this test's own tmux server.
  std::string Tmux() const { return "env -u TMUX tmux -f /dev/null -L " + socket_; }

  // Starts the server on a terminal of `columns` by `rows`; true once the title shows the
  // port (or, with `expectTitle` false, once the server's process id is known).
  bool Start(const RegistryBuilder& registry, int columns = 80, int rows = 24,
             const std::string& environment = "", bool expectTitle = true) {
    // All files are in place before the session starts, because the script reads the registry at
    // once. A test that needs a configure.sh writes it before it calls Start.
    MakeSite(dir_);
    dir_.Write("olbrek.reg", registry.Text());
    // The inner shell writes its own process id and then becomes the server through exec, which
    // keeps the id, so server.pid names the server itself. `environment` stands in front of that
    // shell as "TERM=dumb" or "env PATH=...", hence the full path /bin/sh. No core file is left by
    // the crash test. The final sleep keeps the pane open, so the screen can still be read after
    // the server has ended.
    std::string script =
        "cd '" + dir_.path().string() + "'\n" + "ulimit -c 0\nstty -g > stty.before\n" +
        environment +
        " /bin/sh -c 'echo $$ > server.pid; exec \"$@\"' server '" OLBREK_BINARY
        "' --registry olbrek.reg --config-program ./configure.sh " +
        arguments_ +
        "\necho $? > exit.txt\nstty -g > stty.after\necho shell again\nexec sleep 600\n";
    dir_.Write("run.sh", script);
    // The session is detached, so tmux returns at once and a status of 0 says no more than that
    // the session exists. The waits below find out whether the script and the server came up.
    int status = -1;
    RunShell(Tmux() + " new-session -d -x " + std::to_string(columns) + " -y " +
                 std::to_string(rows) + " -s olb 'sh " + dir_.Path("run.sh") + "'",
             &status);
    if (status != 0) return false;
    // The id is written just before the exec, so having it does not mean that the server is ready.
    // A test that passes `expectTitle` as false has to wait for its own sign on the screen.
    if (!Eventually([&] { return ServerPid() > 0; })) return false;
    if (!expectTitle) return true;
    return WaitScreen([&](const std::string& s) {
      return s.find("port " + std::to_string(port_)) != std::string::npos;
    });
  }
  // Call it before Start, which copies the arguments into the script; later additions have no
  // effect on the running server.
  void AddArguments(const std::string& arguments) { arguments_ += " " + arguments; }

  // Reads the visible part of the pane as plain text. The copy in `last_` is what the destructor
  // prints after a failure, when the session no longer exists.
  std::string Screen() {
    last_ = RunShell(Tmux() + " capture-pane -p -t olb");
    return last_;
  }
  std::vector<std::string> ScreenLines() { return Lines(Screen()); }
  // Takes a new capture for each try. A Screen() call after it captures again and can show a later
  // state than the one that satisfied `done`.
  bool WaitScreen(const std::function<bool(const std::string&)>& done, int timeoutMs = kWaitMs) {
    return Eventually([&] { return done(Screen()); }, timeoutMs);
  }
  bool WaitText(const std::string& text, int timeoutMs = kWaitMs) {
    return WaitScreen([&](const std::string& s) { return s.find(text) != std::string::npos; },
                      timeoutMs);
  }
  bool WaitNoText(const std::string& text) {
    return WaitScreen([&](const std::string& s) { return s.find(text) == std::string::npos; });
  }
  // The text reaches tmux as separate words: "m Up Enter" is three keys, and a word that is no key
  // name, such as "hello", is typed letter by letter. The call does not wait until the server has
  // handled the keys, so follow it with one of the waits.
  void Keys(const std::string& keys) { RunShell(Tmux() + " send-keys -t olb " + keys); }
  // What tmux says of the pane: "#{alternate_on}" and the like.
  std::string Display(const std::string& format) {
    std::string out = RunShell(Tmux() + " display-message -p -t olb '" + format + "'");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Gives -1 until the script has written the id. The file stays after the server has ended, so a
  // positive result does not mean that it runs; Alive tells that.
  int64_t ServerPid() const {
    std::string text = dir_.Read("server.pid");
    return text.empty() ? -1 : std::atoll(text.c_str());
  }
  static bool Alive(int64_t pid) {
    // A zombie is no longer running: its status line says so.
    std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
    // An empty text stands for a process whose /proc entry is gone.
    return !status.empty() && status.find("State:\tZ") == std::string::npos;
  }
  // The server's exit status once it has ended, or -1 after the wait.
  int WaitExit(int timeoutMs = kWaitMs) {
    // The shell creates exit.txt before echo writes into it. Without the check for content, an
    // empty file would be read as exit status 0, a false success.
    if (!Eventually([&] { return dir_.Exists("exit.txt") && !dir_.Read("exit.txt").empty(); },
                    timeoutMs))
      return -1;
    return std::atoi(dir_.Read("exit.txt").c_str());
  }
  // True means that the signal was sent, not that it took effect; the tests wait for its result
  // with WaitExit or WaitText.
  bool Signal(plat::ChildControl control) {
    plat::ChildProcess server(ServerPid());
    bool sent = plat::ControlProcess(server, control) == 0;
    server.Forget();
    return sent;
  }

 private:
  const TestDir& dir_;
  uint16_t port_;
  std::string socket_;
  std::string arguments_;
  std::string last_;
};

std::string Get(uint16_t port, const std::string& path) {
  return Exchange(port, "GET " + path + " HTTP/1.0\r\n\r\n", 3000);
}

// Opens a new connection each time, so it shows that the server still accepts clients while a box
// or a menu is on its screen.
bool Serving(uint16_t port) {
  return StatusLine(Get(port, "/x.txt")) == "HTTP/1.0 200 OK";
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test body.
#define REQUIRE_TMUX() \
  if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed"

TEST(TerminalConsole, TitleStatusLineAndTheActiveCount) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  std::vector<std::string> lines = console.ScreenLines();
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0].substr(0, 11), " Olbrek 2.0");
  EXPECT_NE(lines[0].find("port " + std::to_string(console.port())), std::string::npos);
  // The whole row is compared. Its 77 characters fit the 80 columns, so nothing of it is cut off.
  EXPECT_EQ(lines[23],
            "Olbrek: 0 Processes Active | F1/h Help  c Config  a About  s Shutdown  m Menu");
  // A client that holds its connection is counted until it is answered.
  Client client;
  ASSERT_TRUE(client.Connect(console.port()));
  // The empty line that ends the header is held back, so the server has to keep waiting and the
  // connection stays active. Sending it below lets the count return to 0.
  ASSERT_TRUE(client.Send("GET /x.txt HTTP/1.0\r\n"));
  EXPECT_TRUE(console.WaitText("Olbrek: 1 Processes Active"));
  ASSERT_TRUE(client.Send("\r\n"));
  EXPECT_EQ(StatusLine(client.ReadResponse(3000)), "HTTP/1.0 200 OK");
  EXPECT_TRUE(console.WaitText("Olbrek: 0 Processes Active"));
  EXPECT_TRUE(console.Signal(plat::ChildControl::kStop));  // SIGTERM: no question asked
  EXPECT_EQ(console.WaitExit(), 0);
  // A run without errors leaves just the separator that the shutdown writes.
  EXPECT_EQ(dir.Read("ERROR.TXT"), "-\r\n");
}

TEST(TerminalConsole, ActivityLinesNewestFirst) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  console.AddArguments("--activity-delay-ms 10");
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  for (const char* path : {"/x.txt", "/page.html", "/nothere"}) {
    (void)Get(console.port(), path);
    // Waiting for each line before the next request fixes the order of the lines; otherwise the
    // check of newest first would depend on timing. The space after the path makes sure that the
    // path ends there.
    ASSERT_TRUE(console.WaitText(std::string(path) + " ")) << path;
  }
  std::vector<std::string> lines = console.ScreenLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[1].find("/nothere"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(" 404"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("/page.html"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("/x.txt"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], "");
}

TEST(TerminalConsole, MenuOpensAndEscDoesNothing) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  console.Keys("m");
  ASSERT_TRUE(console.WaitText("| Control Console |"));
  std::string screen = console.Screen();
  // The items are padded to the 17 columns of the title " Control Console ", so the right border
  // is checked along with the text.
  for (const char* item :
       {"| Configuration   |", "| Help            |", "| About           |", "| Shutdown        |"})
    EXPECT_NE(screen.find(item), std::string::npos) << item;
  console.Keys("Escape");
  EXPECT_TRUE(console.WaitNoText("Control Console"));
  EXPECT_TRUE(Serving(console.port()));
  // "+-" is the corner of a box, so its absence shows that neither the menu nor any other box is
  // left.
  EXPECT_EQ(console.Screen().find("+-"), std::string::npos);  // no box opened either
  EXPECT_TRUE(TmuxConsole::Alive(console.ServerPid()));
}

TEST(TerminalConsole, ShutdownAnsweredNoKeepsServingAndYesEndsAndRestoresTheTerminal) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  const std::string question = "Are you sure you want to shut down Olbrek Server?";
  // The Shutdown key, the menu's Shutdown and Ctrl-C all ask; No and Esc keep serving.
  for (const char* keys : {"s", "m Up Enter", "C-c"}) {
    // "Up" in a menu just opened has to land on its last item, Shutdown, as "Down" lands on the
    // first one, Configuration, in the test of refused configurations.
    console.Keys(keys);
    ASSERT_TRUE(console.WaitText(question)) << keys;
    EXPECT_NE(console.Screen().find("+- Olbrek Server -"), std::string::npos);
    EXPECT_NE(console.Screen().find("[ Yes ]  [ No ]"), std::string::npos);
    // The first round answers with the letter of No and the other two with Esc, so both ways to
    // refuse are covered.
    console.Keys(std::string(keys) == "s" ? "n" : "Escape");
    ASSERT_TRUE(console.WaitNoText(question)) << keys;
    EXPECT_TRUE(Serving(console.port())) << keys;
  }
  // The break signal from elsewhere asks too.
  ASSERT_TRUE(console.Signal(plat::ChildControl::kBreak));
  ASSERT_TRUE(console.WaitText(question));
  console.Keys("y");
  EXPECT_EQ(console.WaitExit(), 0);
  EXPECT_EQ(dir.Read("ERROR.TXT"), "-\r\n");
  // The script prints this after it has written stty.after. WaitExit returns as soon as exit.txt
  // is filled, which is earlier, so comparing the two stty files without this wait could read an
  // unfinished one.
  ASSERT_TRUE(console.WaitText("shell again"));
  // 0 means that the server has left the alternate screen, and the cursor flag of 1 that the
  // cursor is visible again.
  EXPECT_EQ(console.Display("#{alternate_on}"), "0");
  EXPECT_EQ(console.Display("#{cursor_flag}"), "1");
  EXPECT_EQ(dir.Read("stty.after"), dir.Read("stty.before"));
  EXPECT_EQ(console.Screen().find("Olbrek: 0 Processes Active"), std::string::npos);
}

TEST(TerminalConsole, AboutBoxClosesWithEachOfItsKeys) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  // Enter presses OK, "o" and "c" are the letters of the two buttons, and "Tab Enter" moves on to
  // Cancel and presses it.
  for (const char* key : {"Enter", "Escape", "o", "c", "Tab Enter"}) {
    console.Keys("a");
    ASSERT_TRUE(console.WaitText("About Olbrek 2.0")) << key;
    std::string screen = console.Screen();
    EXPECT_NE(screen.find("| Olbrek 2.0 "), std::string::npos);
    EXPECT_NE(screen.find("| Web Server for the desktop and the terminal "), std::string::npos);
    EXPECT_NE(screen.find("[ OK ]  [ Cancel ]"), std::string::npos);
    console.Keys(key);
    EXPECT_TRUE(console.WaitNoText("About Olbrek 2.0")) << key;
  }
  // "c" closed the box and started nothing: no configuration program was looked for.
  EXPECT_EQ(console.Screen().find("not found"), std::string::npos);
  EXPECT_TRUE(Serving(console.port()));
}

TEST(TerminalConsole, ConfigurationRunsTheProgramThenReloadsOnTheNewPort) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  // The two ports must differ, or the old port would pass for the new one and the test would prove
  // nothing.
  uint16_t newPort = FreePort();
  while (newPort == console.port()) newPort = FreePort();
  // Stands in for the configuration program. It insists on being called with --registry and the
  // file, swaps the port in that file, and records the name of its terminal; without a terminal on
  // its input, tty would write a message that does not begin with "/dev/".
  dir.Write("configure.sh",
            "#!/bin/sh\n"
            "[ \"$1\" = --registry ] || exit 2\n"
            "sed -i 's/\"Port\"=\"" +
                std::to_string(console.port()) + "\"/\"Port\"=\"" + std::to_string(newPort) +
                "\"/' \"$2\"\n"
                "tty > configured.txt\n");
  // The file needs the execute permission, since the server starts it as a program.
  std::filesystem::permissions(dir.Path("configure.sh"), std::filesystem::perms::owner_all);
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  console.Keys("c");
  EXPECT_TRUE(Eventually([&] { return Serving(newPort); }));
  EXPECT_TRUE(console.WaitText("port " + std::to_string(newPort)));
  // The program had the terminal.
  EXPECT_EQ(dir.Read("configured.txt").rfind("/dev/", 0), 0u) << dir.Read("configured.txt");
  // The old port must no longer answer. An empty reply or any other text that does not begin with
  // "HTTP" passes.
  EXPECT_NE(Get(console.port(), "/x.txt").substr(0, 4), "HTTP");
  EXPECT_EQ(console.ScreenLines().at(0).substr(0, 11), " Olbrek 2.0");
  // The administrator's reload still works on the console, without the program.
  std::filesystem::remove(dir.Path("configured.txt"));
  dir.Write("olbrek.reg", RegistryBuilder(console.port()).Text());
  ASSERT_TRUE(console.Signal(plat::ChildControl::kReload));
  EXPECT_TRUE(Eventually([&] { return Serving(console.port()); }));
  EXPECT_TRUE(console.WaitText("port " + std::to_string(console.port())));
  // The file was removed before the signal, so it could be here again only if the reload had run
  // the program.
  EXPECT_FALSE(dir.Exists("configured.txt"));
}

TEST(TerminalConsole, TheConfigurationProgramHasTheTerminalAndItsBreakKeyToItself) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  // The program stops at `read`, which leaves time to send keys while it has the terminal. It
  // writes answer.txt only after a line has arrived, so the file tells whether it got past that
  // point.
  dir.Write("configure.sh",
            "#!/bin/sh\necho waiting-for-an-answer\nread answer\n"
            "echo \"$answer\" > answer.txt\n");
  std::filesystem::permissions(dir.Path("configure.sh"), std::filesystem::perms::owner_all);
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  console.Keys("c");
  ASSERT_TRUE(console.WaitText("waiting-for-an-answer"));
  // Ctrl-C ends the program, not the server, and asks nothing of it.
  console.Keys("C-c");
  ASSERT_TRUE(console.WaitText(" Olbrek 2.0"));
  // That a question does not appear cannot be waited for, so this gives a late one time to show
  // up.
  plat::SleepMs(300);
  EXPECT_EQ(console.Screen().find("Are you sure"), std::string::npos);
  EXPECT_FALSE(dir.Exists("answer.txt"));
  EXPECT_TRUE(Serving(console.port()));
  console.Keys("c");
  ASSERT_TRUE(console.WaitText("waiting-for-an-answer"));
  // The word is typed as five letters, and Enter completes the line that `read` waits for.
  console.Keys("hello Enter");
  EXPECT_TRUE(Eventually([&] { return dir.Read("answer.txt") == "hello\n"; }));
  ASSERT_TRUE(console.WaitText(" Olbrek 2.0"));
  EXPECT_TRUE(Serving(console.port()));
}

TEST(TerminalConsole, RefusedOrMissingConfigurationKeepsTheOldOneWithABox) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  // Puts a value in place of any port number that the registry reader refuses, so the program
  // itself succeeds and the reload after it fails.
  dir.Write("configure.sh", "#!/bin/sh\nsed -i 's/\"Port\"=\"[0-9]*\"/\"Port\"=\"80x\"/' \"$2\"\n");
  std::filesystem::permissions(dir.Path("configure.sh"), std::filesystem::perms::owner_all);
  RegistryBuilder registry(console.port());
  ASSERT_TRUE(console.Start(registry));
  console.Keys("m Down Enter");  // the menu's Configuration
  ASSERT_TRUE(console.WaitText("| Configuration not reloaded: olbrek.reg: line "));
  EXPECT_TRUE(Serving(console.port()));
  console.Keys("Enter");
  EXPECT_TRUE(console.WaitNoText("+- Olbrek Server -"));
  // Without the program: its box, and the server goes on with the configuration it has.
  dir.Write("olbrek.reg", registry.Text());
  std::filesystem::remove(dir.Path("configure.sh"));
  console.Keys("c");
  ASSERT_TRUE(console.WaitText("| Olbrek Configuration program not found!"));
  EXPECT_TRUE(Serving(console.port()));
  // A box left open does not hold up the request to end.
  EXPECT_TRUE(console.Signal(plat::ChildControl::kStop));
  EXPECT_EQ(console.WaitExit(), 0);
  // The missing program shows a box but adds no line here. The 12 is the place of the Port value
  // in the text that RegistryBuilder writes, so a change of that layout changes this expectation.
  EXPECT_EQ(dir.Read("ERROR.TXT"),
            "Error: Configuration not reloaded, the previous one stays: olbrek.reg: line 12: "
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] \"Port\"=\"80x\" is not "
            "accepted: a number from 1 to 9999 in decimal digits is needed\r\n"
            "-\r\n-\r\n");  // the reload's separator, then the shutdown's
}

TEST(TerminalConsole, TooSmallThenResizedAndAHangUpEndsTheServer) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  // In 20 by 5 the title cannot be waited for, so Start returns once the process id is known. The
  // message of 18 characters still fits the width.
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port()), 20, 5, "", false));
  ASSERT_TRUE(console.WaitText("Terminal too small"));
  EXPECT_TRUE(Eventually([&] { return Serving(console.port()); }));
  // A storm of sizes, then one that fits.
  for (int i = 0; i < 20; ++i)
    RunShell(console.Tmux() + " resize-window -t olb -x " + std::to_string(10 + 13 * i) + " -y " +
             std::to_string(3 + i));
  // The sizes before this one ran from 10 by 3 to 257 by 22, without a wait between them, so the
  // server can still be busy with an earlier size when this one arrives.
  RunShell(console.Tmux() + " resize-window -t olb -x 80 -y 24");
  // The first and the last row are checked in the same capture, so a screen that was redrawn only
  // in part or for another size does not pass.
  EXPECT_TRUE(console.WaitScreen([](const std::string& s) {
    std::vector<std::string> lines = Lines(s);
    return lines.size() == 24 && lines[0].rfind(" Olbrek 2.0", 0) == 0 &&
           lines[23].rfind("Olbrek: 0 Processes Active", 0) == 0;
  }));
  EXPECT_TRUE(Serving(console.port()));
  // The terminal goes away: the server ends by itself, cleanly.
  int64_t pid = console.ServerPid();
  RunShell(console.Tmux() + " kill-server");
  // The script loses its terminal along with the server and may not get to write exit.txt, so the
  // test watches the process itself and then the separator in ERROR.TXT.
  EXPECT_TRUE(Eventually([&] { return !TmuxConsole::Alive(pid); }));
  EXPECT_TRUE(Eventually([&] { return dir.Read("ERROR.TXT") == "-\r\n"; }));
}

TEST(TerminalConsole, CriticalErrorBoxWaitsForItsKeyThenTheTerminalIsRestored) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  RegistryBuilder registry(console.port());
  // Without a port the server cannot start, which leads to the critical error. For the same reason
  // no title is expected from Start.
  registry.Remove("HTTPD", "Port");
  ASSERT_TRUE(console.Start(registry, 80, 24, "", false));
  ASSERT_TRUE(console.WaitText("| Critical Error: Registry has been corrupted."));
  EXPECT_NE(console.Screen().find("| Olbrek will be shut down."), std::string::npos);
  // Time in which a server that does not wait for the key would have ended.
  plat::SleepMs(200);
  EXPECT_TRUE(TmuxConsole::Alive(console.ServerPid()));  // it waits for the key
  console.Keys("Enter");
  EXPECT_EQ(console.WaitExit(), 1);
  // Given back, the terminal shows what the box said.
  ASSERT_TRUE(console.WaitText("shell again"));
  // The box went away with the alternate screen, so this line has to be on the normal screen,
  // where the user finds it after the end.
  EXPECT_NE(console.Screen().find("[Olbrek Server] Critical Error: Registry has been corrupted."),
            std::string::npos);
  EXPECT_EQ(console.Display("#{alternate_on}"), "0");
  EXPECT_EQ(dir.Read("stty.after"), dir.Read("stty.before"));
}

TEST(TerminalConsole, CrashRestoresTheTerminal) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  // Makes the 0 expected after the crash meaningful: it would also be 0 if the full screen had
  // never been opened.
  ASSERT_EQ(console.Display("#{alternate_on}"), "1");  // the full screen is up
  RunShell("kill -SEGV " + std::to_string(console.ServerPid()));
  // A shell reports a process ended by a signal as 128 plus the signal's number, and SIGSEGV is
  // 11, which gives 139. So restoring the terminal must not turn the crash into an ordinary exit.
  EXPECT_EQ(console.WaitExit(), 128 + 11);
  ASSERT_TRUE(console.WaitText("shell again"));
  EXPECT_EQ(console.Display("#{alternate_on}"), "0");
  EXPECT_EQ(console.Display("#{cursor_flag}"), "1");
  EXPECT_EQ(dir.Read("stty.after"), dir.Read("stty.before"));
}

TEST(TerminalConsole, HelpOpensTheManualOrTheHelpScreen) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  {
    // A manual program that records what it was asked for.
    TestDir dir;
    TmuxConsole console(dir);
    // With PATH set to this folder alone, this is the one `man` the server can find there. The
    // script needs no PATH itself: its shell has a full path and echo is built into it.
    dir.Write("bin/man", "#!/bin/sh\necho \"$@\" > man-args.txt\n");
    std::filesystem::permissions(dir.Path("bin/man"), std::filesystem::perms::owner_all);
    ASSERT_TRUE(
        console.Start(RegistryBuilder(console.port()), 80, 24, "env PATH=" + dir.Path("bin")));
    console.Keys("F1");
    EXPECT_TRUE(Eventually([&] { return dir.Read("man-args.txt") == "olbrek\n"; }));
    EXPECT_TRUE(console.WaitText(" Olbrek 2.0"));
    // With a manual program at hand, the built-in help screen must not open as well.
    EXPECT_EQ(console.Screen().find("Keys of the console:"), std::string::npos);
  }
  {
    // No manual program: the help screen, closed by Esc.
    TestDir dir;
    TmuxConsole console(dir);
    // PATH names a folder that was not created, so no manual program can be found even where one
    // is installed.
    ASSERT_TRUE(console.Start(RegistryBuilder(console.port()), 80, 24,
                              "env PATH=" + dir.Path("nothing-here")));
    console.Keys("h");
    ASSERT_TRUE(console.WaitText("Keys of the console:"));
    console.Keys("Escape");
    EXPECT_TRUE(console.WaitNoText("Keys of the console:"));
    EXPECT_TRUE(Serving(console.port()));
  }
}

// The programs the console hands its terminal to, each replaced by a script that says it
// has the terminal and waits for a line typed there: the configuration program (`c`) and
// the manual (F1). `ignoresEnd` makes it deaf to the request to end.
struct TerminalProgramCase {
  const char* name;
  const char* key;
  bool manual;  // installed as bin/man, found on PATH; else the configuration program
  bool ignoresEnd;
};
constexpr TerminalProgramCase kTerminalPrograms[] = {
    {"configuration", "c", false, false},
    {"manual", "F1", true, false},
    {"configuration deaf to the request to end", "c", false, true},
    {"manual deaf to the request to end", "F1", true, true},
};

// Starts the console with the case's program in place; true once the program has the
// terminal.
bool StartWithProgramOnTerminal(TmuxConsole* console, const TestDir& dir,
                                const TerminalProgramCase& c) {
  std::string script = std::string("#!/bin/sh\n") + (c.ignoresEnd ? "trap '' TERM\n" : "") +
                       "echo $$ > program.pid\necho program-has-the-terminal\n"
                       "read answer\necho \"$answer\" > answer.txt\n";
  std::string path = c.manual ? "bin/man" : "configure.sh";
  dir.Write(path, script);
  std::filesystem::permissions(dir.Path(path), std::filesystem::perms::owner_all);
  std::string environment = c.manual ? "env PATH=" + dir.Path("bin") : "";
  if (!console->Start(RegistryBuilder(console->port()), 80, 24, environment)) return false;
  console->Keys(c.key);
  return console->WaitText("program-has-the-terminal") &&
         Eventually([&] { return !dir.Read("program.pid").empty(); });
}

TEST(TerminalConsole, ServesWhileAProgramHasTheTerminalAndShowsTheRequestsAfter) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  for (const TerminalProgramCase& c : kTerminalPrograms) {
    if (c.ignoresEnd) continue;
    SCOPED_TRACE(c.name);
    TestDir dir;
    TmuxConsole console(dir);
    console.AddArguments("--activity-delay-ms 10");
    ASSERT_TRUE(StartWithProgramOnTerminal(&console, dir, c));
    // Requests are answered while the program waits for its line.
    struct Asked {
      const char* path;
      const char* status;
    };
    for (const Asked& asked :
         {Asked{"/x.txt", "HTTP/1.0 200 OK"},
          Asked{"/nothere", "HTTP/1.0 404 Could not find the requested element"}})
      EXPECT_EQ(StatusLine(Get(console.port(), asked.path)), asked.status) << asked.path;
    // The console draws nothing over the program meanwhile.
    plat::SleepMs(300);
    EXPECT_EQ(console.Screen().find("Olbrek 2.0"), std::string::npos);
    EXPECT_NE(console.Screen().find("program-has-the-terminal"), std::string::npos);
    // The program reads what is typed; then the console comes back with the requests that
    // were answered meanwhile, newest on top.
    console.Keys("done Enter");
    EXPECT_TRUE(Eventually([&] { return dir.Read("answer.txt") == "done\n"; }));
    ASSERT_TRUE(console.WaitText(" Olbrek 2.0"));
    ASSERT_TRUE(console.WaitText("/nothere "));
    std::vector<std::string> lines = console.ScreenLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[1].find("/nothere"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("/x.txt"), std::string::npos) << lines[2];
    // A manual that ended well leaves no help screen.
    EXPECT_EQ(console.Screen().find("Keys of the console:"), std::string::npos);
    EXPECT_TRUE(Serving(console.port()));
    // The keys are the console's again.
    console.Keys("a");
    EXPECT_TRUE(console.WaitText("About Olbrek 2.0"));
    console.Keys("Escape");
    EXPECT_TRUE(console.Signal(plat::ChildControl::kStop));
    EXPECT_EQ(console.WaitExit(), 0);
    EXPECT_EQ(dir.Read("ERROR.TXT"), c.manual ? "-\r\n" : "-\r\n-\r\n");  // the reload's
  }
}

TEST(TerminalConsole, RequestToEndWhileAProgramHasTheTerminalEndsItAndTheServer) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  // The request to end, and the break signal sent from elsewhere (nobody could answer the
  // question while the program has the terminal).
  for (plat::ChildControl request : {plat::ChildControl::kStop, plat::ChildControl::kBreak}) {
    for (const TerminalProgramCase& c : kTerminalPrograms) {
      SCOPED_TRACE(std::string(c.name) +
                   (request == plat::ChildControl::kStop ? ", SIGTERM" : ", SIGINT"));
      TestDir dir;
      TmuxConsole console(dir);
      ASSERT_TRUE(StartWithProgramOnTerminal(&console, dir, c));
      int64_t program = std::atoll(dir.Read("program.pid").c_str());
      ASSERT_TRUE(console.Signal(request));
      // A program deaf to the request is killed after a bound; the wait here is longer.
      EXPECT_EQ(console.WaitExit(), 0);
      EXPECT_FALSE(TmuxConsole::Alive(program));
      EXPECT_FALSE(dir.Exists("answer.txt"));
      EXPECT_EQ(dir.Read("ERROR.TXT"), "-\r\n");  // ended without a reload
      ASSERT_TRUE(console.WaitText("shell again"));
      EXPECT_EQ(console.Display("#{alternate_on}"), "0");
      EXPECT_EQ(console.Display("#{cursor_flag}"), "1");
      EXPECT_EQ(dir.Read("stty.after"), dir.Read("stty.before"));
    }
  }
}

TEST(TerminalConsole, TheConfigurationProgramAsksOnTheTerminalWhenStandardErrorIsAFile) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  uint16_t newPort = FreePort();
  while (newPort == console.port()) newPort = FreePort();
  // The real configuration program, with an editor that breaks the port at its first run
  // and sets a good one at its second.
  dir.Write("configure.sh", "#!/bin/sh\nexec '" OLBCFG_BINARY "' \"$@\"\n");
  dir.Write("editor.sh", "#!/bin/sh\nif [ -e once ]; then sed -i 's/\"Port\"=\"80x\"/\"Port\"=\"" +
                             std::to_string(newPort) +
                             "\"/' \"$1\"; else touch once; "
                             "sed -i 's/\"Port\"=\"[0-9]*\"/\"Port\"=\"80x\"/' \"$1\"; fi\n");
  for (const char* script : {"configure.sh", "editor.sh"})
    std::filesystem::permissions(dir.Path(script), std::filesystem::perms::owner_all);
  console.AddArguments("2> server-stderr.txt");
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port()), 80, 24,
                            "env VISUAL= EDITOR=" + dir.Path("editor.sh")));
  console.Keys("c");
  // The question and the reason for it are on the terminal, not in the file.
  ASSERT_TRUE(console.WaitText("Edit again or discard the changes? (e/d)"));
  EXPECT_NE(console.Screen().find("\"Port\"=\"80x\" is not accepted"), std::string::npos);
  EXPECT_TRUE(Serving(console.port()));
  console.Keys("e Enter");
  EXPECT_TRUE(Eventually([&] { return Serving(newPort); }));
  EXPECT_TRUE(console.WaitText("port " + std::to_string(newPort)));
  std::string written = dir.Read("server-stderr.txt");
  EXPECT_EQ(written.find("Edit again"), std::string::npos) << written;
  // What the program said still reaches its standard error as well.
  EXPECT_NE(written.find("\"Port\"=\"80x\" is not accepted"), std::string::npos) << written;
  EXPECT_TRUE(console.Signal(plat::ChildControl::kStop));
  EXPECT_EQ(console.WaitExit(), 0);
}

TEST(TerminalConsole, PasswordPromptsReachTheTerminalWhenStandardErrorIsAFile) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  dir.Write("configure.sh", "#!/bin/sh\nexec '" OLBCFG_BINARY "' \"$@\" user add bob\n");
  std::filesystem::permissions(dir.Path("configure.sh"), std::filesystem::perms::owner_all);
  console.AddArguments("2> server-stderr.txt");
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  console.Keys("c");
  ASSERT_TRUE(console.WaitText("Password for bob:"));
  console.Keys("Secret Enter");
  ASSERT_TRUE(console.WaitText("Again:"));
  console.Keys("Secret Enter");
  // Written, and the reload read it.
  ASSERT_TRUE(console.WaitText(" Olbrek 2.0"));
  EXPECT_TRUE(
      Eventually([&] { return dir.Read("olbrek.reg").find("\\bob]") != std::string::npos; }));
  EXPECT_EQ(console.Screen().find("Secret"), std::string::npos);  // typed without echo
  std::string written = dir.Read("server-stderr.txt");
  EXPECT_EQ(written.find("Password for"), std::string::npos) << written;
  EXPECT_EQ(written.find("Again"), std::string::npos) << written;
  EXPECT_TRUE(Serving(console.port()));
  EXPECT_TRUE(console.Signal(plat::ChildControl::kStop));
  EXPECT_EQ(console.WaitExit(), 0);
}

TEST(TerminalConsole, RandomKeysLeaveTheServerServingAndTheScreenWhole) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port())));
  // Keys that neither end the server nor start another program, at random, in batches.
  const char* keys[] = {"m", "Escape", "Up", "Down", "Left", "Right", "Tab",   "PageUp", "PageDown",
                        "a", "o",      "n",  "q",    "x",    "Z",     "Space", "F2",     "Home"};
  // The fixed seed gives the same keys in each run, so a failure can be repeated. Taking the
  // remainder rather than a library distribution keeps the sequence the same with another standard
  // library.
  std::mt19937 random(20261214);
  for (int batch = 0; batch < 20; ++batch) {
    std::string sequence;
    for (int i = 0; i < 30; ++i)
      sequence += std::string(" ") + keys[random() % (sizeof keys / sizeof keys[0])];
    // Each batch sends 30 keys in one tmux command, 600 in all. The request after it mixes new
    // activity lines and a changing count into the redrawing.
    console.Keys(sequence);
    (void)Get(console.port(), "/x.txt");
  }
  // The last random key can leave a menu or a box open; Esc closes them, so that the bare screen
  // can be expected below.
  console.Keys("Escape Escape Escape");
  EXPECT_TRUE(console.WaitScreen([](const std::string& s) {
    std::vector<std::string> lines = Lines(s);
    return lines.size() == 24 && lines[0].rfind(" Olbrek 2.0", 0) == 0 &&
           lines[23].rfind("Olbrek: 0 Processes Active", 0) == 0 &&
           s.find("+-") == std::string::npos;
  }));
  EXPECT_TRUE(Serving(console.port()));
  EXPECT_TRUE(console.Signal(plat::ChildControl::kStop));
  EXPECT_EQ(console.WaitExit(), 0);
  EXPECT_EQ(dir.Read("ERROR.TXT"), "-\r\n");
}

TEST(TerminalConsole, DumbTerminalFallsBackToHeadless) {
  OLB_LINUX_ONLY("the terminal console (the window takes its place on Windows)");
  REQUIRE_TMUX();
  TestDir dir;
  TmuxConsole console(dir);
  // TERM is set in the script, in front of the server's shell, because tmux gives its panes a TERM
  // of its own. No title is drawn in this mode, so the wait is for the plain text line instead.
  ASSERT_TRUE(console.Start(RegistryBuilder(console.port()), 80, 24, "TERM=dumb", false));
  ASSERT_TRUE(console.WaitText("serving on port " + std::to_string(console.port())));
  EXPECT_NE(console.Screen().find("olbrek: the console cannot be drawn (TERM=dumb"),
            std::string::npos);
  (void)Get(console.port(), "/x.txt");
  // Without the full screen, the activity still has to appear as ordinary output.
  EXPECT_TRUE(console.WaitText("/x.txt"));
  EXPECT_TRUE(console.Signal(plat::ChildControl::kStop));
  EXPECT_EQ(console.WaitExit(), 0);
}

}  // namespace
}  // namespace olbtest
