// olbcfg's command line: the options, the usage text, and the dispatch to the commands.
#include "tools/olbcfg/commands.h"

#include <cstdio>
#include <string_view>

#include "base/version.h"
#include "config/registry.h"
#include "platform/console.h"
#include "platform/native_registry.h"
#include "platform/password.h"
#include "tools/olbcfg/command_context.h"

namespace olb {
namespace {

using namespace olbcfg;


constexpr const char* kUsageHead = "usage: olbcfg [--registry FILE] COMMAND ...\n";
constexpr const char* kFileDefault =
    "The registry file defaults to olbrek.reg in the current directory.\n";
constexpr const char* kNativeDefault =
    "Without --registry the configuration is the system registry's key\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek.\n";
constexpr const char* kUsageCommands =
    "Commands:\n"
    "  init [--port N] [--root DIR] [--listen ADDR] [--force]\n"
    "                                           write a complete default configuration;\n"
    "                                           --listen 127.0.0.1: only this machine\n"
    "  show                                     print the configuration\n"
    "  set KEY VALUE                            set one server setting, for example\n"
    "                                           HTTPD/Port, Logs/HTTPD Common/Enabled, DNS Entry\n"
    "  user add NAME | user passwd NAME         the password is read from the terminal\n"
    "  user del NAME                            or from standard input\n"
    "  group add NAME [MEMBER...] | group del NAME\n"
    "  group members NAME add|del MEMBER...\n"
    "  map add PREFIX DIR [--listings] [--cgi] [--user NAME] [--location CLASS] [--replace]\n"
    "  map del PREFIX                           CLASS: Anywhere, A, B, C or D;\n"
    "                                           --replace replaces an existing mapping\n"
    "  mime add EXT TYPE | mime del EXT\n"
    "  cert --self-signed [--host NAME]... [--days N]\n"
    "                                           write a self-signed certificate and key and\n"
    "                                           set the HTTPS values to use them\n"
    "  check                                    check the file as the server would; exit\n"
    "                                           status 1 with the reasons when it is refused\n"
    "  edit                                     edit the file in $VISUAL or $EDITOR; only a\n"
    "                                           file that passes the check is written\n"
    "                                           (the default on a terminal)\n"
    "  repair                                   keep every value the server takes, write\n"
    "                                           the default for each one missing or refused\n"
    "  --help | --version\n";
// Counts the terminating null, so one read takes at most 255 characters, the newline among them.
constexpr size_t kAnswerMax = 256;

std::string Usage() {
  return std::string(kUsageHead) + (plat::HasNativeRegistry() ? kNativeDefault : kFileDefault) +
         kUsageCommands;
}

// The answers of an interactive edit: what was said so far goes out first; the question
// goes to the terminal the answer is typed on (with what was said, when standard error is
// not that terminal), never only into a file that standard error was sent to. Without a
// terminal to type on, the question goes to standard error and the answer comes from
// standard input.
int AskOnConsole(std::string* out, std::string* err, const std::string& question,
                 std::string* answer) {
  std::fputs(out->c_str(), stdout);
  std::fputs(err->c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::string said;
  said.swap(*err);
  out->clear();
  if (answer == nullptr) return 0;
  int asked = plat::AskOnTerminal(plat::ErrorOutputIsTerminal() ? question : said + question,
                                  answer);
  if (asked != 1) return asked;
  std::fputs(question.c_str(), stderr);
  std::fflush(stderr);
  char line[kAnswerMax];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return -1;
  answer->assign(line);
  while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
  return 0;
}

}  // namespace

int RunOlbcfg(int argc, const char* const* argv, std::string* out, std::string* err,
              const SecretReader& readSecret) {
  Context c;
  c.out = out;
  c.err = err;
  c.readSecret = readSecret ? readSecret : SecretReader(plat::ReadSecretLine);
  c.confirmSecret = !readSecret && plat::ConsoleIsTerminal();
  c.ask = [out, err](const std::string& question, std::string* answer) {
    return AskOnConsole(out, err, question, answer);
  };
  // Where the system has a registry of its own, the configuration lives there unless a file
  // is named.
  if (plat::HasNativeRegistry()) c.registry = kNativeStoreName;
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).rfind("--", 0) == 0; ++i) {
    std::string_view option = argv[i];
    if (option == "--help") {
      out->append(Usage());
      return 0;
    }
    if (option == "--version") {
      out->append(std::string("olbcfg (Olbrek ") + kReleaseVersion + ", commit " + kBuildCommit +
                  ")\n");
      return 0;
    }
    if (option == "--registry" && i + 1 >= argc) return Fail(c, "--registry needs a file name");
    if (option != "--registry")
      return Fail(c, "unknown option \"" + std::string(option) + "\"\n" + Usage());
    c.registry = argv[++i];
    if (c.registry.empty()) return Fail(c, "--registry needs a file name");
  }
  if (i >= argc) {
    // Started without a command (as the server does for its Configuration item): on a
    // terminal, the editor; otherwise the configuration and how to change it.
    if (plat::ConsoleIsTerminal()) return CommandEdit(c);
    int status = CommandShow(c);
    (status == 0 ? out : err)->append(std::string("\n") + Usage());
    return status;
  }
  std::string command = argv[i++];
  std::string action;
  bool hasAction = command == "user" || command == "group" || command == "map" || command == "mime";
  if (hasAction) {
    if (i >= argc) return Fail(c, command + " needs a subcommand\n" + Usage());
    action = argv[i++];
  }
  for (; i < argc; ++i) c.args.emplace_back(argv[i]);

  if (command == "help") {
    out->append(Usage());
    return 0;
  }
  if (command == "init") return CommandInit(c);
  if (command == "show") return CommandShow(c);
  if (command == "set") return CommandSet(c);
  if (command == "user") return CommandUser(c, action);
  if (command == "group") return CommandGroup(c, action);
  if (command == "map") return CommandMap(c, action);
  if (command == "mime") return CommandMime(c, action);
  if (command == "check") return CommandCheck(c);
  if (command == "cert") return CommandCert(c);
  if (command == "edit") return CommandEdit(c);
  if (command == "repair") return CommandRepair(c);
  return Fail(c, "unknown command \"" + command + "\"\n" + Usage());
}

}  // namespace olb
