// The INI files of the count and reference logs: a parser and writer that behave as the
// Windows profile-string calls do, and a per-path copy kept in memory between updates.
//
// Layout: "[Section]" lines, "key=value" lines, ";" comment lines; lines end with CR LF
// (LF alone is read too). Section and key names compare without regard to letter case
// (ASCII); the first matching section and the first matching key in it win; blanks
// around names and values are trimmed; a value between matching single or double quotes
// loses them on reading. A missing key reads as the default. Writing replaces the key's
// line in place, or adds the key after the last non-blank line of its section; a missing
// section is added at the end of the file.
//
// Name escaping: section and key names are stored percent-escaped so that any name
// round-trips. The characters escaped are "%" (%25), "=" (%3D), "[" (%5B), "]" (%5D),
// CR (%0D), LF (%0A), a ";" at the start (%3B), and a blank or tab at the start or the
// end (%20, %09), always with upper-case hexadecimal digits. Reading decodes a "%" that is
// followed by two hexadecimal digits and keeps any other "%" as it is, so names written
// by hand without escapes are still found. Values are written as given; a value that
// holds CR or LF cannot be stored and the write fails.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/write_watch.h"
#include "platform/files.h"

namespace olb {

// One section: its header line and the lines after it, up to the next header.
struct IniSection {
  std::string header;              // the raw header line; empty for the lines before any
  std::vector<std::string> lines;  // raw lines, without their line ends
  // Folded (upper-case), decoded key name -> index in `lines` of its first line.
  std::unordered_map<std::string, size_t> keys;
};

// A parsed INI text. sections[0] holds the lines before the first section header.
struct IniDocument {
  std::vector<IniSection> sections;
  // Folded, decoded section name -> index of its first section.
  std::unordered_map<std::string, size_t> sectionIndex;
};

// The stored form of a section or key name, and back.
std::string EscapeIniName(std::string_view name);
std::string UnescapeIniName(std::string_view stored);

void ParseIniText(std::string_view text, IniDocument* out);
std::string SerializeIni(const IniDocument& document);

// Copies the value of section/key, or `defaultValue` when it is missing, into `out` of
// `size` bytes (at least 1), cut to fit as the profile call cuts. Returns the length.
size_t IniGetString(const IniDocument& document, std::string_view section, std::string_view key,
                    std::string_view defaultValue, char* out, size_t size);
// True when section/key is present.
bool IniHasKey(const IniDocument& document, std::string_view section, std::string_view key);
// The number of keys in all sections.
size_t IniKeyCount(const IniDocument& document);
// Sets section/key to `value`. 0, or -1 when the value holds CR or LF.
[[nodiscard]] int IniSetString(IniDocument& document, std::string_view section,
                               std::string_view key, std::string_view value);

// One INI file on disk with its parsed copy in memory. Not locked: the owner serialises
// its use (each access log does it under its own lock). The copy is read again when the
// file's size or last-write time differs from what this object last read or wrote, and
// every update writes the whole file beside the old one and swaps it in (plat::ReplaceFileContent).
class IniFile {
 public:
  IniFile() = default;
  explicit IniFile(std::string path) : path_(std::move(path)) {}

  // Names another file (or none, with ""); the copy is dropped.
  void SetPath(std::string path);
  const std::string& path() const { return path_; }
  // Drops the copy: the next Refresh reads the file whatever its size and date.
  void Forget();

  // Brings the copy up to date with the file: a missing or unreadable file is empty.
  void Refresh();
  // As IniGetString, on the copy (call Refresh first).
  size_t GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                   char* out, size_t size) const;
  bool HasKey(std::string_view section, std::string_view key) const {
    return IniHasKey(document_, section, key);
  }
  size_t KeyCount() const { return IniKeyCount(document_); }
  // Changes the copy only; Save writes it.
  [[nodiscard]] int SetString(std::string_view section, std::string_view key,
                              std::string_view value);
  // Writes the whole copy. 0, or -1 when it could not be written; the copy is then dropped
  // so that the next Refresh reads what the file really holds.
  [[nodiscard]] int Save();
  // Save in two steps, for writers that write outside their lock: the text to write, and
  // then the outcome of writing it (a failure drops the copy, as in Save).
  std::string Text() const;
  void Saved(bool written);

 private:
  bool SameAsRecorded(bool exists, const plat::FileInfo& info) const;
  void Record();

  std::string path_;
  IniDocument document_;
  bool loaded_ = false;
  bool fileExisted_ = false;
  plat::FileInfo fileInfo_;
};

// The one IniFile of a path within this process, with the lock that serialises its use.
// Everyone who names the same path shares it, so two users of one file never work on two
// copies of it (a rewrite within the same second with the same size would go unseen).
//
// Updates are committed in groups: an update is applied to the copy under the lock, and
// its caller returns once a whole-file write that holds it has ended. While one write is
// under way, the updates that arrive are applied and then written together by the next
// write, so concurrent records cost one rewrite per group instead of one each, and no
// update is ever lost, reordered or left unwritten when its caller returns.
struct SharedIniFile {
  std::mutex lock;
  IniFile file;  // under `lock`
  std::condition_variable settled;
  uint64_t appliedUpdates = 0;  // updates made to the copy
  uint64_t settledUpdates = 0;  // of those, the ones written (or dropped with a failed write)
  uint64_t lastUnwaited = 0;    // the latest update whose caller did not wait for its write
  uint64_t highestWaited = 0;   // the latest update whose caller waits for its write
  bool writing = false;         // a write of the copy's text is under way outside the lock
  LogWriteWatch watch;          // tells ERROR.TXT when the writes start failing
};
// The shared file of `path`, created at its first use and kept while anyone holds it.
// Never call it while holding a SharedIniFile's lock.
std::shared_ptr<SharedIniFile> AcquireSharedIniFile(const std::string& path);

// Waits, with `hold` locked on shared.lock, until update number `update` is settled,
// writing the copy itself when no one else is. A caller whose write leaves updates of
// callers that did not wait unwritten, with no waiting caller left to write them, writes
// once more: no update stays in memory only.
void SettleSharedIniFile(SharedIniFile& shared, std::unique_lock<std::mutex>& hold,
                         uint64_t update);

// Applies `update` (called as update(IniFile&), with the copy brought up to date with the
// file) and returns once it is written. A file that cannot be written drops the update
// silently, together with the copy.
template <typename Update>
void UpdateSharedIniFile(SharedIniFile& shared, Update&& update) {
  std::unique_lock<std::mutex> hold(shared.lock);
  // With updates still unwritten the copy is newer than the file: no reading it again.
  if (shared.appliedUpdates == shared.settledUpdates) shared.file.Refresh();
  update(shared.file);
  SettleSharedIniFile(shared, hold, ++shared.appliedUpdates);
}

// The same for a caller that must not wait for someone else's write (the main thread):
// while a write is under way, the update is applied and left to the writer, which writes
// it next, and the call returns at once; otherwise the caller writes it itself.
template <typename Update>
void UpdateSharedIniFileNoWait(SharedIniFile& shared, Update&& update) {
  std::unique_lock<std::mutex> hold(shared.lock);
  if (shared.appliedUpdates == shared.settledUpdates) shared.file.Refresh();
  update(shared.file);
  uint64_t mine = ++shared.appliedUpdates;
  if (shared.writing) {
    shared.lastUnwaited = mine;
    return;
  }
  SettleSharedIniFile(shared, hold, mine);
}

// The profile calls on a file, without a kept copy: read the file for each call, and for a
// write rewrite it whole (written beside it and swapped in). 0 / -1 as IniFile::Save.
size_t ReadProfileString(const char* path, std::string_view section, std::string_view key,
                         std::string_view defaultValue, char* out, size_t size);
[[nodiscard]] int WriteIniString(const char* path, std::string_view section, std::string_view key,
                                 std::string_view value);

}  // namespace olb
