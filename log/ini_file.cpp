// The INI reader and writer of the count and reference logs (layout, matching and name
// escaping are described in ini_file.h).
#include "log/ini_file.h"

#include <utility>

#include "base/text.h"
#include "platform/syserror.h"

namespace olb {
namespace {

// Parses INI text into sections of raw lines with an index of folded names, changes single lines
// in that copy, and writes the text back with comments and unknown lines kept. IniFile ties such a
// copy to a path: Refresh loads it when the file's size or time differs, SetString edits memory,
// and Save or Saved ends the round. For files shared by threads, AcquireSharedIniFile hands out
// one object per path text, and SettleSharedIniFile lets one caller write on behalf of the others.
// Refresh comes before reads and edits, since it may replace the copy.
constexpr std::string_view kLineEnd = "\r\n";
constexpr char kEscape = '%';
constexpr const char* kHexDigits = "0123456789ABCDEF";

bool IsIniBlank(char c) {
  return c == ' ' || c == '\t';
}

// The result is a view into the caller's buffer, so it lives only as long as that text. A text of
// blanks alone gives an empty view.
std::string_view Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsIniBlank(text[begin])) ++begin;
  while (end > begin && IsIniBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The lookup form of a stored name: decoded and upper-cased.
std::string FoldStoredName(std::string_view stored) {
  // Decoding comes before upper-casing so that an escaped letter folds too: "%61b" becomes "ab",
  // then "AB". In the other order the decoded "a" would stay lower case and never match.
  std::string name = UnescapeIniName(stored);
  for (char& c : name) c = AsciiUpper(c);
  return name;
}
// For names given by callers, which are plain text: a "%41" here stays three characters and is not
// decoded, unlike in FoldStoredName.
std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = AsciiUpper(c);
  return folded;
}

// The name inside a header line "[name]" (the line is already trimmed and starts with "[").
std::string_view HeaderName(std::string_view trimmed) {
  std::string_view inner = trimmed.substr(1);
  // The first "]" ends the name, which is sound because EscapeIniName stores a "]" inside a name
  // as "%5D". Without a closing bracket the rest of the line is the name.
  size_t close = inner.find(']');
  if (close != std::string_view::npos) inner = inner.substr(0, close);
  return Trim(inner);
}

enum class LineKind { kOther, kSection, kKey };

// Classifies a raw line; for a key line `name` receives the stored key text (trimmed) and
// `value` the trimmed text after the first "=", for a section line `name` the stored name.
LineKind ClassifyLine(std::string_view line, std::string_view* name, std::string_view* value) {
  std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == ';') return LineKind::kOther;
  if (trimmed.front() == '[') {
    *name = HeaderName(trimmed);
    return LineKind::kSection;
  }
  // Splitting at the first "=" leaves later ones in the value: "a=b=c" gives the name "a" and the
  // value "b=c". A name's own "=" is stored as "%3D", so it cannot split here.
  size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return LineKind::kOther;
  *name = Trim(trimmed.substr(0, equals));
  *value = Trim(trimmed.substr(equals + 1));
  return LineKind::kKey;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

const IniSection* FindSection(const IniDocument& document, std::string_view section) {
  auto it = document.sectionIndex.find(FoldName(section));
  return it == document.sectionIndex.end() ? nullptr : &document.sections[it->second];
}

}  // namespace

std::string EscapeIniName(std::string_view name) {
  std::string stored;
  stored.reserve(name.size() + 8);
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Blanks need escaping only at the ends, where Trim would remove them on reading: " a b"
    // becomes "%20a b". A ";" matters only in front, where it would turn the line into a comment,
    // and "%" itself is escaped so that decoding gives back the exact name.
    bool atEdge = (i == 0 || i + 1 == name.size());
    bool escape = c == kEscape || c == '=' || c == '[' || c == ']' || c == '\r' || c == '\n' ||
                  (i == 0 && c == ';') || (atEdge && IsIniBlank(c));
    if (escape) {
      unsigned char byte = static_cast<unsigned char>(c);
      stored += kEscape;
      stored += kHexDigits[byte >> 4];
      stored += kHexDigits[byte & 0x0F];
    } else {
      stored += c;
    }
  }
  return stored;
}

std::string UnescapeIniName(std::string_view stored) {
  std::string name;
  name.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so hand-written names such as
    // "50%" still load.
    if (stored[i] == kEscape && i + 2 < stored.size() && HexValue(stored[i + 1]) >= 0 &&
        HexValue(stored[i + 2]) >= 0) {
      name += char(HexValue(stored[i + 1]) * 16 + HexValue(stored[i + 2]));
      i += 2;
    } else {
      name += stored[i];
    }
  }
  return name;
}

void ParseIniText(std::string_view text, IniDocument* out) {
  out->sections.clear();
  out->sectionIndex.clear();
  // Index 0 is always this headerless section. SerializeIni and the key test below rely on it.
  out->sections.emplace_back();  // the lines before the first header
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = (end == std::string_view::npos) ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = next;

    std::string_view name;
    std::string_view value;
    LineKind kind = ClassifyLine(line, &name, &value);
    if (kind == LineKind::kSection) {
      out->sections.emplace_back();
      // The raw line is kept, with its spacing and anything after the bracket, so that a rewrite
      // gives it back unchanged.
      out->sections.back().header.assign(line);
      // emplace keeps an existing entry, so of two sections with the same folded name the first is
      // the one found. The later one keeps its lines for the rewrite, but look-ups do not reach
      // it. Keys within a section follow the same rule.
      out->sectionIndex.emplace(FoldStoredName(name), out->sections.size() - 1);
      continue;
    }
    IniSection& section = out->sections.back();
    // Keys before the first header belong to no section and are never found.
    if (kind == LineKind::kKey && out->sections.size() > 1)
      section.keys.emplace(FoldStoredName(name), section.lines.size());
    section.lines.emplace_back(line);
  }
}

// Line ends come out as CR LF whatever the parsed text used, and a last line without one gains it.
std::string SerializeIni(const IniDocument& document) {
  size_t total = 0;
  for (const IniSection& section : document.sections) {
    total += section.header.size() + kLineEnd.size();
    for (const std::string& line : section.lines) total += line.size() + kLineEnd.size();
  }
  std::string text;
  text.reserve(total);
  for (size_t i = 0; i < document.sections.size(); ++i) {
    const IniSection& section = document.sections[i];
    if (i > 0) {
      text += section.header;
      text += kLineEnd;
    }
    for (const std::string& line : section.lines) {
      text += line;
      text += kLineEnd;
    }
  }
  return text;
}

bool IniHasKey(const IniDocument& document, std::string_view section, std::string_view key) {
  const IniSection* found = FindSection(document, section);
  return found != nullptr && found->keys.count(FoldName(key)) != 0;
}

// Counts indexed keys: a key repeated within a section counts once, and keys before the first
// header do not count.
size_t IniKeyCount(const IniDocument& document) {
  size_t count = 0;
  for (const IniSection& section : document.sections) count += section.keys.size();
  return count;
}

// The default applies only when the key is absent; a stored "key=" gives an empty text. One
// matching pair of quotes is taken off a stored value, so "'a b'" yields "a b", while a lone quote
// is kept. The default is copied with its quotes.
size_t IniGetString(const IniDocument& document, std::string_view section, std::string_view key,
                    std::string_view defaultValue, char* out, size_t size) {
  std::string_view result = defaultValue;
  if (const IniSection* found = FindSection(document, section)) {
    auto it = found->keys.find(FoldName(key));
    if (it != found->keys.end()) {
      std::string_view name;
      std::string_view value;
      if (ClassifyLine(found->lines[it->second], &name, &value) == LineKind::kKey) {
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        result = value;
      }
    }
  }
  CopyText(out, size, result);
  return strnlen(out, size);
}

int IniSetString(IniDocument& document, std::string_view section, std::string_view key,
                 std::string_view value) {
  // Values are stored without escaping, so a line break would split the record into two lines. It
  // is refused before anything in the document changes.
  if (HasLineBreak(value)) return -1;
  // A document that was never parsed lacks the headerless section. Without it the new section
  // would land at index 0, and SerializeIni would leave out its header.
  if (document.sections.empty()) document.sections.emplace_back();
  std::string storedKey = EscapeIniName(key);
  std::string foldedKey = FoldName(key);

  auto found = document.sectionIndex.find(FoldName(section));
  if (found == document.sectionIndex.end()) {
    IniSection added;
    added.header = "[";
    added.header += EscapeIniName(section);
    added.header += ']';
    added.lines.push_back(storedKey + "=" + std::string(value));
    added.keys.emplace(std::move(foldedKey), 0);
    document.sections.push_back(std::move(added));
    document.sectionIndex.emplace(FoldName(section), document.sections.size() - 1);
    return 0;
  }

  IniSection& target = document.sections[found->second];
  auto line = target.keys.find(foldedKey);
  if (line != target.keys.end()) {
    // The key keeps the spelling the file gave it.
    std::string_view name;
    std::string_view oldValue;
    ClassifyLine(target.lines[line->second], &name, &oldValue);
    // The name is a view into the line about to be replaced, so the new text is built in a
    // separate string first.
    std::string replaced(name);
    replaced += '=';
    replaced += value;
    target.lines[line->second] = std::move(replaced);
    return 0;
  }

  // After the last non-blank line of the section: only blank lines follow that position,
  // so no key's index moves.
  size_t position = target.lines.size();
  while (position > 0 && Trim(target.lines[position - 1]).empty()) --position;
  // With the lines "a=1", "", "" the position is 1: the new key goes right under "a=1" and the
  // blank lines still separate it from the next header.
  target.lines.insert(target.lines.begin() + ptrdiff_t(position),
                      storedKey + "=" + std::string(value));
  target.keys.emplace(std::move(foldedKey), position);
  return 0;
}

void IniFile::SetPath(std::string path) {
  path_ = std::move(path);
  Forget();
}

// Clearing the loaded flag makes the next Refresh read the file even when its size and time are
// unchanged. Edits not yet saved are lost.
void IniFile::Forget() {
  document_ = IniDocument();
  loaded_ = false;
}

bool IniFile::SameAsRecorded(bool exists, const plat::FileInfo& info) const {
  if (exists != fileExisted_) return false;
  if (!exists) return true;
  return info.size == fileInfo_.size && info.modifiedUnix == fileInfo_.modifiedUnix;
}

// Takes the stamp of the file just written, so the next Refresh does not read back this object's
// own write. When the stamp cannot be had, the copy counts as not loaded and is read again.
void IniFile::Record() {
  plat::FileInfo info;
  if (plat::GetFileInfo(path_.c_str(), &info) != 0) {
    loaded_ = false;
    return;
  }
  fileExisted_ = true;
  fileInfo_ = info;
}

void IniFile::Refresh() {
  plat::FileInfo info;
  // The stamp is taken before the content is read. A change that arrives in between then leaves an
  // older stamp on record, and the next Refresh can notice it.
  bool exists = !path_.empty() && plat::GetFileInfo(path_.c_str(), &info) == 0;
  if (loaded_ && SameAsRecorded(exists, info)) return;
  std::string text;
  if (!exists || plat::ReadWholeFile(path_.c_str(), &text) != 0) text.clear();
  ParseIniText(text, &document_);
  loaded_ = true;
  fileExisted_ = exists;
  fileInfo_ = exists ? info : plat::FileInfo();
}

size_t IniFile::GetString(std::string_view section, std::string_view key,
                          std::string_view defaultValue, char* out, size_t size) const {
  return IniGetString(document_, section, key, defaultValue, out, size);
}

int IniFile::SetString(std::string_view section, std::string_view key, std::string_view value) {
  return IniSetString(document_, section, key, value);
}

std::string IniFile::Text() const {
  return SerializeIni(document_);
}

// After a failed write the copy holds edits the disk does not have, so it is dropped and the next
// Refresh starts from the file.
void IniFile::Saved(bool written) {
  if (written)
    Record();
  else
    Forget();
}

int IniFile::Save() {
  std::string text = Text();
  bool written =
      !path_.empty() && plat::ReplaceFileContent(path_.c_str(), text.data(), text.size()) == 0;
  Saved(written);
  return written ? 0 : -1;
}

// The caller holds the lock through `hold`, and holds it again on return, though it is released
// during waits and writes. Returns once `update` is settled, meaning written or lost with a failed
// write. One write covers the updates applied before it: if 8 and 9 arrive while 7 is being
// written, a single further write takes both.
void SettleSharedIniFile(SharedIniFile& shared, std::unique_lock<std::mutex>& hold,
                         uint64_t update) {
  for (;;) {
    if (shared.settledUpdates >= update) {
      // Updates left by callers that did not wait go out with the next write: a running
      // write's writer or a waiting caller makes it; when neither will, this caller does.
      bool unwritten = shared.lastUnwaited > shared.settledUpdates;
      bool someoneWillWrite = shared.writing || shared.highestWaited > shared.settledUpdates;
      if (!unwritten || someoneWillWrite) return;
      update = shared.lastUnwaited;
    }
    if (shared.writing) {
      // Tells a caller about to leave that someone waits for a later update and will write it, so
      // that caller need not stay.
      if (update > shared.highestWaited) shared.highestWaited = update;
      shared.settled.wait(hold);
      continue;
    }
    shared.writing = true;
    // The number and the text are taken under the same lock, so `upTo` names exactly the updates
    // the text contains. Later ones may be applied while the lock is released for the slow write.
    uint64_t upTo = shared.appliedUpdates;
    std::string text = shared.file.Text();
    std::string path = shared.file.path();
    hold.unlock();
    bool written =
        !path.empty() && plat::ReplaceFileContent(path.c_str(), text.data(), text.size()) == 0;
    // The error is read before the lock is taken again, as a later call may change it. The
    // `writing` flag keeps other callers of this function out of this part meanwhile.
    if (!path.empty()) shared.watch.Note(path.c_str(), written, plat::LastSystemError());
    hold.lock();
    shared.writing = false;
    shared.file.Saved(written);
    // A failed write drops the copy, and with it every update applied so far.
    shared.settledUpdates = written ? upTo : shared.appliedUpdates;
    // All waiters wake because they wait for different numbers; each checks its own again, and one
    // of those still unsettled becomes the next writer.
    shared.settled.notify_all();
  }
}

std::shared_ptr<SharedIniFile> AcquireSharedIniFile(const std::string& path) {
  static std::mutex registryLock;
  static std::unordered_map<std::string, std::weak_ptr<SharedIniFile>> registry;
  // Held to the end, so two threads cannot create separate objects for one path, and nobody
  // receives the object before the recovery below has finished.
  std::lock_guard<std::mutex> hold(registryLock);
  std::weak_ptr<SharedIniFile>& slot = registry[path];
  std::shared_ptr<SharedIniFile> shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<SharedIniFile>();
    shared->file.SetPath(path);
    slot = shared;
    // No one in this process writes the file now: a run that ended in the middle of a
    // write may have left the file missing beside its newest copy, which takes its place,
    // or a half-written spare beside it, which goes.
    if (!path.empty()) (void)plat::RecoverReplacedFile(path.c_str());
  }
  // Entries whose users have all gone are dropped now and then, so the map stays small.
  for (auto it = registry.begin(); it != registry.end();) {
    // The entry just handed out cannot be expired here, because `shared` still holds it.
    if (it->second.expired())
      it = registry.erase(it);
    else
      ++it;
  }
  return shared;
}

size_t ReadProfileString(const char* path, std::string_view section, std::string_view key,
                         std::string_view defaultValue, char* out, size_t size) {
  IniFile file(path);
  file.Refresh();
  return file.GetString(section, key, defaultValue, out, size);
}

// One complete round of load, change and save with a private IniFile. A value with a line break
// returns -1 before the file is touched.
int WriteIniString(const char* path, std::string_view section, std::string_view key,
                   std::string_view value) {
  IniFile file(path);
  file.Refresh();
  if (file.SetString(section, key, value) != 0) return -1;
  return file.Save();
}

}  // namespace olb
