// Starting scripts: the scratch files that become their standard handles, the start rule
// and argument vector, the process they run in, and the watchdog with a short limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "content/cgi.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/test_dir.h"

namespace {

namespace fs = std::filesystem;
using olbtest::ReadFileText;

// Starts real processes in a temporary directory and checks how they are set up, what they inherit
// and how they end. Script writes a file with or without the execute bit; Run prepares the three
// standard files, starts an argument vector and lets the watchdog collect the exit code. The
// output is read back here through the handle by explicit offset, up to the end of the file or the
// first failed read. The watchdog test starts its scripts itself, because it needs a short limit
// and the process id while the script is running.
std::string ReadAll(const plat::FileHandle& file) {
  std::string out;
  char block[4096];
  for (uint64_t offset = 0;;) {
    long n = plat::ReadFileAt(file, offset, block, sizeof block);
    if (n <= 0) return out;
    out.append(block, size_t(n));
    offset += uint64_t(n);
  }
}

// True when the process is gone or only a zombie waiting for a parent that is not us.
bool ProcessGone(long pid) {
  std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The program name stands in parentheses and may itself contain ")" or blanks, so the last ")"
  // counts. In "12 (a) b) Z 1" the state letter is two characters after it.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool WaitUntilGone(long pid, int limitMs) {
  // Polls every 10 ms; the check after the loop catches a process that went during the last sleep.
  for (int64_t end = plat::MonotonicMs() + limitMs; plat::MonotonicMs() < end;) {
    if (ProcessGone(pid)) return true;
    plat::SleepMs(10);
  }
  return ProcessGone(pid);
}

class CgiProcessTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  std::string Script(const std::string& name, const std::string& text, bool executable) {
    dir_.Write(name, text);
    fs::permissions(Path(name), executable ? fs::perms(0755) : fs::perms(0644));
    return Path(name);
  }
  // Runs argv with `environment` and the given standard input; the exit code, with the
  // output and error in `out` and `err`.
  int Run(const std::vector<std::string>& args, const std::string& environment,
          const std::string& input, std::string* out, std::string* err = nullptr) {
    plat::FileHandle in, output, error;
    EXPECT_EQ(plat::CreateScratchFile(Path("in").c_str(), &in), 0);
    EXPECT_EQ(plat::WriteFileAll(in, input.data(), input.size()), 0);
    // The script inherits the file position along with the handle, so without the rewind it would
    // start reading behind the input just written.
    EXPECT_EQ(plat::RewindFile(in), 0);
    EXPECT_EQ(plat::CreateScratchFile(Path("out").c_str(), &output), 0);
    EXPECT_EQ(plat::OpenScratchFileForAppend(Path("err").c_str(), &error), 0);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    // exec-style argument vectors end with a null pointer. The pointers refer to the strings in
    // `args`, which outlive the start.
    argv.push_back(nullptr);
    plat::ChildProcess child;
    plat::StandardFiles files = {&in, &output, &error};
    // A failed start gives -1000, which cannot be confused with an exit status (0 to 255) or with
    // 128 plus a signal number.
    if (plat::StartScriptProcess(argv[0], argv.data(), environment.c_str(), dir_.path().c_str(),
                                 files, &child) != 0)
      return -1000;
    int code = -1;
    // The result 0 means that the script ended by itself; 20 s is only a bound for a test that
    // hangs.
    EXPECT_EQ(olb::CgiWatchdog(&child, 20000, &code), 0);
    *out = ReadAll(output);
    if (err) *err = ReadFileText(Path("err"));
    return code;
  }

  olbtest::TestDir dir_;
};

TEST_F(CgiProcessTest, ScratchFilesNeverWriteThroughWhatTheirNameHolds) {
  dir_.Write("victim", "precious");
  struct Planted {
    const char* name;
    void (*plant)(const fs::path& victim, const fs::path& name);
  };
  const Planted planted[] = {
      {"link", [](const fs::path& v, const fs::path& n) { fs::create_symlink(v, n); }},
      {"hard", [](const fs::path& v, const fs::path& n) { fs::create_hard_link(v, n); }},
      {"dangling", [](const fs::path&, const fs::path& n) { fs::create_symlink("/nowhere/x", n); }},
  };
  // Both ways of opening must replace a planted name with a new file: the victim keeps its text,
  // and the name holds only "new" with mode 0600.
  for (bool append : {false, true}) {
    for (const Planted& p : planted) {
      fs::path name = dir_.path() / p.name;
      // The round before left a regular file under this name, and creating a link fails when the
      // name exists.
      fs::remove(name);
      p.plant(dir_.path() / "victim", name);
      plat::FileHandle file;
      int rc = append ? plat::OpenScratchFileForAppend(name.c_str(), &file)
                      : plat::CreateScratchFile(name.c_str(), &file);
      ASSERT_EQ(rc, 0) << p.name;
      ASSERT_EQ(plat::WriteFileAll(file, "new", 3), 0);
      EXPECT_EQ(dir_.Read("victim"), "precious") << p.name;
      EXPECT_FALSE(fs::is_symlink(name)) << p.name;
      EXPECT_EQ(ReadFileText(name), "new") << p.name;
      EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms(0600)) << p.name;
    }
  }
  // A FIFO under the name neither blocks nor is used.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0666), 0);
  // Opening a FIFO for writing normally waits for a reader, and none ever comes here, so a plain
  // open would hang the test.
  plat::FileHandle file;
  ASSERT_EQ(plat::OpenScratchFileForAppend(Path("fifo").c_str(), &file), 0);
  EXPECT_TRUE(fs::is_regular_file(Path("fifo")));
  // A leftover file of our own is appended to, and made owner-only.
  dir_.Write("old", "left ");
  fs::permissions(Path("old"), fs::perms(0666));
  ASSERT_EQ(plat::OpenScratchFileForAppend(Path("old").c_str(), &file), 0);
  ASSERT_EQ(plat::WriteFileAll(file, "over", 4), 0);
  EXPECT_EQ(dir_.Read("old"), "left over");
  EXPECT_EQ(fs::status(Path("old")).permissions() & fs::perms::all, fs::perms(0600));
  // A missing directory is a failure, not a crash.
  EXPECT_EQ(plat::CreateScratchFile(Path("none/x").c_str(), &file), -1);
  EXPECT_EQ(plat::OpenScratchFileForAppend(Path("none/x").c_str(), &file), -1);
}

TEST_F(CgiProcessTest, ScriptGetsOnlyItsEnvironmentFilesAndDefaultSignals) {
  std::string out;
  std::string err;
  // The length is given because the block contains NULs; built from a plain C string, it would
  // stop after "A=1".
  std::string environment("A=1\0B=two words\0", 17);
  environment.push_back('\0');
  EXPECT_EQ(Run({"/usr/bin/env"}, environment, "", &out), 0);
  EXPECT_EQ(out, "A=1\nB=two words\n");

  // The input has a NUL in the middle: all six bytes must pass through cat, while the error text
  // and exit code 3 arrive separately.
  EXPECT_EQ(Run({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, std::string(1, '\0'),
                std::string("in\0put", 6), &out, &err),
            3);
  EXPECT_EQ(out, std::string("in\0put", 6));
  EXPECT_EQ(err, "oops\n");

  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
  // A descriptor without close-on-exec (as another thread might open one) stays behind.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // An ignored signal stays ignored across exec, unlike a handler. Ignoring SIGPIPE here makes the
  // check below fail unless the start resets it.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  // "$$" is the shell's own id, so ls lists the descriptors of the shell and not those it opened
  // itself.
  EXPECT_EQ(Run({"/bin/sh", "-c", "ls /proc/$$/fd; grep '^SigIgn' /proc/$$/status"},
                std::string(1, '\0'), "", &out),
            0);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ::close(leaked);
  // The shell holds 0, 1 and 2 and nothing else; SIGPIPE is back at its default.
  ASSERT_EQ(out.substr(0, 13), "0\n1\n2\nSigIgn:") << out;
  // The checked prefix is 13 characters and a tab follows, so the hexadecimal mask starts at 14.
  // Signal n is bit n-1: SIGPIPE, 13 on Linux, is 0x1000.
  unsigned long long ignored = std::stoull(out.substr(14), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << out;
}

TEST_F(CgiProcessTest, InterpreterLines) {
  struct Case {
    std::string text;
    int result;
    const char* program;
    const char* argument;
  };
  // Everything after the program is one argument, so "python3 -u" stays together; blanks and a
  // carriage return at the end are dropped. A line without a program, or with a 301-character
  // path, is refused.
  const Case cases[] = {
      {"#!/bin/sh\necho", 0, "/bin/sh", ""},
      {"#! /usr/bin/perl -w \nprint", 0, "/usr/bin/perl", "-w"},
      {"#!/usr/bin/env python3 -u\r\nx", 0, "/usr/bin/env", "python3 -u"},
      {"#!/bin/sh", 0, "/bin/sh", ""},
      {"echo hi\n", -1, "", ""},
      {"#!\n", -1, "", ""},
      {"#! \t \n", -1, "", ""},
      {"", -1, "", ""},
      {"#!/" + std::string(300, 'x') + "\n", -1, "", ""},
  };
  for (const Case& c : cases) {
    std::string path = Script("s", c.text, false);
    // Preset to a value no case expects, so a success that leaves an output unwritten shows up.
    std::string program = "unset";
    std::string argument = "unset";
    ASSERT_EQ(plat::FindScriptInterpreter(path.c_str(), &program, &argument), c.result) << c.text;
    if (c.result != 0) continue;
    EXPECT_EQ(program, c.program) << c.text;
    EXPECT_EQ(argument, c.argument) << c.text;
  }
  EXPECT_EQ(plat::FindScriptInterpreter(Path("missing").c_str(), nullptr, nullptr), -1);
}

TEST_F(CgiProcessTest, CommandsAndTheQueryArgument) {
  std::string exec = Script("run.cgi", "#!/bin/sh\n", true);
  std::string plain = Script("plain.pl", "#!/usr/bin/perl -T\n", false);
  std::string exe = Script("tool.ExE", "binary", false);
  std::string bat = Script("job.bat", "@echo off", false);
  std::string none = Script("data.txt", "no interpreter", false);
  struct Case {
    std::string script;
    const char* query;
    std::vector<std::string> argv;
  };
  const std::string metachars = "a b&c|d;e>f<g$(id)`id`\"'\\%^*";
  // A query with "=" adds no argument; any other non-empty query becomes a single argument, not
  // decoded ("word+two%20" stays as it is). An executable file is its own command, a file without
  // the execute bit goes through its interpreter line, and .exe and .bat names need neither.
  const Case cases[] = {
      {exec, "", {exec}},
      {exec, "x=1&y=2", {exec}},
      {exec, "word+two%20", {exec, "word+two%20"}},
      {exec, metachars.c_str(), {exec, metachars}},
      {plain, "q", {"/usr/bin/perl", "-T", plain, "q"}},
      {exe, "", {exe}},
      {bat, "", {bat}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv;
    ASSERT_EQ(olb::BuildCgiCommand(c.script.c_str(), c.query, &argv), 0) << c.script;
    EXPECT_EQ(argv, c.argv) << c.script << " " << c.query;
  }
  std::vector<std::string> argv;
  EXPECT_EQ(olb::BuildCgiCommand(none.c_str(), "", &argv), -1);

  // The metacharacters reach the script as one argument, and nothing else runs.
  std::string echo = Script("echo.sh", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\"\n", false);
  // The file has no execute bit, so the vector begins with /bin/sh. The script prints its argument
  // count first, and printf repeats its format for each argument: one argument gives "1|", the
  // text and "|".
  ASSERT_EQ(olb::BuildCgiCommand(echo.c_str(), metachars.c_str(), &argv), 0);
  std::string out;
  EXPECT_EQ(Run(argv, std::string(1, '\0'), "", &out), 0);
  EXPECT_EQ(out, "1|" + metachars + "|");
}

TEST_F(CgiProcessTest, SplitPath) {
  struct Case {
    const char* path;
    const char* directory;
    const char* file;
  };
  // The cut falls after the last slash or backslash. The directory keeps its separator, so the two
  // parts joined give the path again, and either part may be empty.
  const Case cases[] = {
      {"/srv/cgi/tool.sh", "/srv/cgi/", "tool.sh"},
      {"tool.sh", "", "tool.sh"},
      {"/tool.sh", "/", "tool.sh"},
      {"a\\b\\c.bat", "a\\b\\", "c.bat"},
      {"dir/", "dir/", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string_view directory, file;
    olb::SplitPath(c.path, &directory, &file);
    EXPECT_EQ(directory, c.directory) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
  }
}

TEST_F(CgiProcessTest, WatchdogEndsTheScriptAndEveryChildItLeft) {
  // A script that hangs, with a child of its own that would outlive it.
  std::string hang = Script("hang.sh", "#!/bin/sh\nsleep 30 &\necho $!\nsleep 30\n", true);
  std::string out;
  plat::FileHandle in, output, error;
  ASSERT_EQ(plat::CreateScratchFile(Path("in").c_str(), &in), 0);
  ASSERT_EQ(plat::CreateScratchFile(Path("out").c_str(), &output), 0);
  ASSERT_EQ(plat::CreateScratchFile(Path("err").c_str(), &error), 0);
  const char* argv[] = {hang.c_str(), nullptr};
  plat::ChildProcess child;
  plat::StandardFiles files = {&in, &output, &error};
  ASSERT_EQ(plat::StartScriptProcess(argv[0], argv, std::string(1, '\0').c_str(),
                                     dir_.path().c_str(), files, &child),
            0);
  // Noted before the watchdog runs, because the child is collected by the time it returns.
  long script = long(child.id());
  int64_t start = plat::MonotonicMs();
  int code = 0;
  // The result 1 means that the limit of 300 ms ran out and the script was killed; the code is
  // then 128 + 9 = 137.
  EXPECT_EQ(olb::CgiWatchdog(&child, 300, &code), 1);
  int64_t took = plat::MonotonicMs() - start;
  EXPECT_GE(took, 300);
  EXPECT_LT(took, 10000);
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_FALSE(child.running());  // collected: no zombie left
  EXPECT_TRUE(ProcessGone(script));
  // The script printed "$!", the id of its background sleep, before it hung.
  long grandchild = std::atol(ReadAll(output).c_str());
  ASSERT_GT(grandchild, 0);
  // The grandchild is not ours to collect and may vanish a little later than the script, hence the
  // wait.
  EXPECT_TRUE(WaitUntilGone(grandchild, 5000));

  // A script that ends by itself at once is not waited for, and its children go with it.
  std::string quick = Script("quick.sh", "#!/bin/sh\nsleep 30 &\necho $!\nexit 4\n", true);
  // A new file keeps the first script's id from being read again. `files` points at the variable
  // `output`, so it picks up the new handle.
  ASSERT_EQ(plat::CreateScratchFile(Path("out").c_str(), &output), 0);
  argv[0] = quick.c_str();
  ASSERT_EQ(plat::StartScriptProcess(argv[0], argv, std::string(1, '\0').c_str(),
                                     dir_.path().c_str(), files, &child),
            0);
  start = plat::MonotonicMs();
  EXPECT_EQ(olb::CgiWatchdog(&child, 20000, &code), 0);
  EXPECT_LT(plat::MonotonicMs() - start, 10000);
  EXPECT_EQ(code, 4);
  grandchild = std::atol(ReadAll(output).c_str());
  ASSERT_GT(grandchild, 0);
  // The background sleep would run for 30 s, so its end within 5 s shows that leftover children
  // are killed after a normal exit too.
  EXPECT_TRUE(WaitUntilGone(grandchild, 5000));
}

TEST_F(CgiProcessTest, ProgramsThatCannotStart) {
  std::string out;
  // Each of these failures must reach the caller as a failed start, not as the exit code of a
  // child that could not exec.
  EXPECT_EQ(Run({Path("missing")}, std::string(1, '\0'), "", &out), -1000);
  std::string text = Script("text.cgi", "no interpreter line\n", true);
  EXPECT_EQ(Run({text}, std::string(1, '\0'), "", &out), -1000);  // ENOEXEC, no shell fallback
  std::string lost = Script("lost.cgi", "#!/no/such/interpreter\n", true);
  EXPECT_EQ(Run({lost}, std::string(1, '\0'), "", &out), -1000);
}

}  // namespace
