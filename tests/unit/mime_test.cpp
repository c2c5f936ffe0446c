// The MIME type table: loading order and sort, the lookup's case rules, and the file
// extension rules it relies on.
#include "config/mime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/registry.h"
#include "platform/messages.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/registry_builder.h"
#include "tests/support/registry_load.h"

namespace olb {
namespace {

// Follows a MIME table from a generated registry text to the answers of the lookup: Load writes
// the entries, runs the loader and reports whether it refused them, and Lookup then asks the
// loaded table. That table outlives a single call, so the fixture frees it before each load and
// after each test. The extension rules are tested without the fixture, because they work on a
// plain string and need no table.
constexpr int kAnyPort = 8080;  // the table does not depend on it

struct MimeEntry {
  std::string extension;
  std::string type;
};

class MimeTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::ResetMessageQueue(); }
  void TearDown() override {
    FreeMimeTypes();
    RegistryUnload();
    plat::ResetMessageQueue();
  }
  // Loads the table; true when the load reported the corrupted registry.
  bool Load(const std::string& count, const std::vector<MimeEntry>& entries) {
    olbtest::RegistryBuilder registry(kAnyPort);
    registry.ClearMime();
    for (const MimeEntry& e : entries) registry.AddMime(e.extension, e.type);
    // The count is given as text and apart from the entries, so a test can make the two disagree
    // or pass a count that is not a number.
    registry.Set("MIME", "MIME Types", count);
    olbtest::LoadRegistryText(run_, registry.Text());
    FreeMimeTypes();
    LoadMimeTypes();
    return olbtest::ShutdownPosted();
  }
  static std::string Lookup(const char* fileName) {
    const char* type = LookupMimeType(fileName);
    // A null result means that no type was found; it gets a text of its own because a std::string
    // must not be built from a null pointer.
    return type == nullptr ? "(null)" : type;
  }
  olbtest::CurrentRunDir run_;
};

// A dot at index 0 does not count, so ".profile" has no extension while "/srv/www/.profile" gives
// "profile". Separators do not stop the search for the dot: "/srv/dir.old/README" gives
// "old/README".
TEST(GetFileExtensionTest, TextAfterTheLastDotFromIndexOne) {
  struct Case {
    const char* path;
    const char* extension;
  };
  const Case cases[] = {
      {"a.b.c", "c"},
      {".profile", ""},
      {"name.", ""},
      {"README", ""},
      {"C:\\WWW\\DIR.OLD\\README", "OLD\\README"},
      {"/srv/dir.old/README", "old/README"},
      {"/srv/www/.profile", "profile"},
      {"C:\\WWW\\INDEX.html", "html"},
      {"", ""},
      {".", ""},
      {"x.", ""},
      {"..", ""},
  };
  for (const Case& c : cases) {
    // The filler holds no zero byte, so even an empty extension has to be written with its
    // terminator.
    std::vector<char> out(strlen(c.path) + 1, 'X');
    GetFileExtension(out.data(), c.path);
    EXPECT_STREQ(out.data(), c.extension) << c.path;
  }
}

TEST_F(MimeTest, TableIsUpperCasedAndSortedAndFoundWithoutRegardToCase) {
  ASSERT_FALSE(Load("3", {{"html", "text/html"}, {"GIF", "image/gif"}, {"Txt", "text/plain"}}));
  struct Case {
    const char* fileName;
    const char* type;
  };
  const Case cases[] = {
      {"C:\\WWW\\INDEX.html", "text/html"},
      {"c:\\www\\pic.Gif", "image/gif"},
      {"/srv/www/notes.TXT", "text/plain"},
      {"C:\\WWW\\README", "(null)"},
      {"C:\\WWW\\DIR.OLD\\README", "(null)"},
      {".gif", "(null)"},
      {"a.htm", "(null)"},
      {"a.htmlx", "(null)"},
      {"a.", "(null)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(c.fileName), c.type) << c.fileName;
}

TEST_F(MimeTest, BinarySearchFindsEveryEntryOfALargerTable) {
  std::vector<MimeEntry> entries;
  const char* names[] = {"z", "a", "mp3", "JPEG", "jpg", "css", "Js", "png", "b1", "b0", "b"};
  for (const char* n : names) entries.push_back({n, std::string("type/") + n});
  ASSERT_FALSE(Load(std::to_string(entries.size()), entries));
  for (const char* n : names) {
    std::string file = std::string("/x/file.") + n;
    EXPECT_EQ(Lookup(file.c_str()), std::string("type/") + n) << n;
  }
  // In the sorted table "C" falls between "B1" and "CSS"; being the start of "CSS" must not count
  // as a match.
  EXPECT_EQ(Lookup("/x/file.c"), "(null)");
}

TEST_F(MimeTest, LongExtensionsAreSearchedByTheirFirstNineteen) {
  // A stored extension has at most 14 characters; a 15-character name does not fit.
  ASSERT_FALSE(Load("1", {{"abcdefghijklmn", "type/long"}}));
  EXPECT_EQ(Lookup("f.ABCDEFGHIJKLMN"), "type/long");
  EXPECT_EQ(Lookup((std::string("f.") + std::string(25, 'a')).c_str()), "(null)");
  // The first 14 letters equal the stored extension of the load above, so cutting the name to the
  // stored length would find it by mistake.
  EXPECT_EQ(Lookup("f.abcdefghijklmnopqrstuvwxyz"), "(null)");
  EXPECT_TRUE(Load("1", {{"abcdefghijklmno", "type/long"}}));
}

TEST_F(MimeTest, EmptyTableFindsNothing) {
  ASSERT_FALSE(Load("0", {{"html", "text/html"}}));
  EXPECT_EQ(Lookup("a.html"), "(null)");
  // A count that is not decimal digits is not taken for 0: the configuration is refused.
  for (const char* count : {"none", "", "1x", "-1", " 1", "+1"})
    EXPECT_TRUE(Load(count, {{"html", "text/html"}})) << count;
  // Subkeys beyond the count are ignored: only the first in enumeration order is loaded.
  ASSERT_FALSE(Load("1", {{"txt", "text/plain"}, {"gif", "image/gif"}}));
  // "gif" was added second but enumerates before "txt", so it takes the single place.
  EXPECT_EQ(Lookup("a.gif"), "image/gif");
  EXPECT_EQ(Lookup("a.txt"), "(null)");
}

TEST_F(MimeTest, CountLargerThanTheSubkeysIsCorruption) {
  std::vector<MimeEntry> four = {{"a", "t/a"}, {"b", "t/b"}, {"c", "t/c"}, {"d", "t/d"}};
  EXPECT_TRUE(Load("5", four));
  // The longest type that loads has 126 characters; one more is refused, not cut.
  EXPECT_TRUE(Load("1", {{"html", std::string(127, 't')}}));
  EXPECT_FALSE(Load("1", {{"html", std::string(126, 't')}}));
}

}  // namespace
}  // namespace olb
