// olbcfg edit: the configuration opened in the user's editor as a working copy; the copy is
// checked as the server would check it and written over the file only when it passes.
#include "tools/olbcfg/command_context.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "config/config_check.h"
#include "config/registry.h"
#include "platform/files.h"
#include "platform/process.h"

namespace olb::olbcfg {
namespace {

// The working copy lies beside the file, so that relative names in its messages and the
// final rename stay on the same file system. The system registry's copy is a file of the
// user's temporary folder.
constexpr const char* kWorkingCopySuffix = ".editing";
constexpr const char* kRegistryWorkingCopy = "olbrek-registry.reg";
constexpr const char* kEditorVariables[] = {"VISUAL", "EDITOR"};
// The last is the editor every Windows system has.
constexpr const char* kFallbackEditors[] = {"editor", "nano", "vi", "notepad"};
// A typing slip is asked again; end of input or this many slips discard.
constexpr int kMaxAnswers = 5;

// The words of an editor setting ("code --wait"): split at blanks, no quoting.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == '\0' || *p == ' ' || *p == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word.push_back(*p);
    }
  }
  return words;
}

// The editor to run, or why none runs.
struct Editor {
  std::vector<std::string> words;  // the program and its arguments; empty when none
  std::string problem;
};

// $VISUAL, else $EDITOR: the editor the user chose. One whose program is not found is refused
// rather than replaced by another the user did not choose. Neither set: the first of the
// usual editors that is installed.
Editor FindEditor() {
  for (const char* variable : kEditorVariables) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    std::vector<std::string> words = Words(value);
    if (words.empty()) continue;
    if (plat::ProgramFound(words[0].c_str())) return {words, std::string()};
    return {{},
            std::string(variable) + " is \"" + Printable(value) + "\", but no program " +
                Printable(words[0]) + " is found: set " + variable +
                " to an installed editor (nothing was changed)"};
  }
  for (const char* name : kFallbackEditors)
    if (plat::ProgramFound(name)) return {{name}, std::string()};
  return {{}, "no editor found: set VISUAL or EDITOR (nothing was changed)"};
}

// Removes the working copy when the edit ends, unless it is all that is left of the edit.
class WorkingCopy {
 public:
  explicit WorkingCopy(std::string path) : path_(std::move(path)) {}
  ~WorkingCopy() {
    if (!keep_) (void)plat::RemoveFile(path_.c_str());
  }
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

std::string WorkingCopyPath(const std::string& store) {
  if (!IsNativeStore(store.c_str())) return store + kWorkingCopySuffix;
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder.clear();  // the current folder then
  return (folder / kRegistryWorkingCopy).string();
}

enum class Choice { kEditAgain, kDiscard };

Choice AskEditAgain(Context& c) {
  for (int i = 0; i < kMaxAnswers; ++i) {
    std::string answer;
    if (!c.ask || c.ask("Edit again or discard the changes? (e/d) ", &answer) != 0)
      return Choice::kDiscard;
    if (answer == "e" || answer == "E") return Choice::kEditAgain;
    if (answer == "d" || answer == "D") return Choice::kDiscard;
  }
  return Choice::kDiscard;
}

}  // namespace

int CommandEdit(Context& c) {
  if (!c.args.empty()) return Fail(c, "edit takes no arguments");
  const std::string shown = ConfigStoreShown(c.registry);
  std::string original;
  std::string error;
  if (ReadConfigText(c.registry, &original, &error) != 0) return Fail(c, error + kInitHint);
  Editor found = FindEditor();
  if (found.words.empty()) return Fail(c, found.problem);
  const std::vector<std::string>& editor = found.words;
  WorkingCopy copy(WorkingCopyPath(c.registry));
  if (plat::WriteFileAtomic(copy.path().c_str(), original.data(), original.size()) != 0)
    return Fail(c, copy.path() + ": cannot be written (nothing was changed)");

  std::vector<const char*> argv;
  for (const std::string& word : editor) argv.push_back(word.c_str());
  argv.push_back(copy.path().c_str());
  argv.push_back(nullptr);
  std::string edited;
  while (true) {
    if (c.ask) (void)c.ask(std::string(), nullptr);  // what was said goes out before the editor
    int exitCode = 0;
    if (plat::RunInteractiveProgram(argv.data(), &exitCode) != 0)
      return Fail(c, "the editor " + editor[0] + " could not be started; nothing was written");
    if (exitCode != 0)
      return Fail(c, "the editor ended with status " + std::to_string(exitCode) +
                         "; nothing was written to " + shown);
    ConfigCheckResult result =
        ValidateConfiguration(copy.path().c_str(), RunDirectoryOf(c.registry));
    ReportCheck(c, result, copy.path(), shown);
    if (result.passed()) {
      if (plat::ReadWholeFile(copy.path().c_str(), &edited) != 0)
        return Fail(c, copy.path() + ": cannot be read; nothing was written to " + shown);
      std::string problem = ConfigTextProblem(c.registry, edited);
      if (problem.empty()) break;
      Fail(c, shown + ": " + problem);
    }
    if (AskEditAgain(c) == Choice::kDiscard)
      return Fail(c, "the changes were discarded; nothing was written to " + shown);
  }

  bool removed = !ConfigStoreExists(c.registry);
  if (!removed && edited == original) {
    c.out->append(shown + ": no change\n");
    return 0;
  }
  if (WriteConfigText(c.registry, edited, &error) != 0) {
    copy.Keep();
    return Fail(c, error + "; the edited configuration stays in " + copy.path());
  }
  if (removed)
    Note(c, shown + " was removed while it was edited; the edited configuration was "
                    "written in its place");
  c.out->append("wrote " + shown + "\n");
  return 0;
}

}  // namespace olb::olbcfg
