// The registry store: loading a file, its failures, and the read and enumerate calls with
// their buffer rules (a text of N-1 characters fits N bytes, one more does not).
#include "config/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/test_dir.h"

namespace olb {
namespace {

namespace fs = std::filesystem;

// Fixture for the store tests. The store is one process-wide object: RegistryLoad and
// RegistryUnload take no handle, so each test loads its own file and the fixture empties the store
// again afterwards. Without that, keys from one test would still open in the next.
class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { RegistryUnload(); }
  // Returns the full path because the loader's error messages start with it, and the tests compare
  // them whole.
  std::string Write(const std::string& name, const std::string& text) {
    dir_.Write(name, text);
    return dir_.Path(name);
  }
  // A failed ASSERT here leaves only this helper, not the calling test, which then runs on with
  // whatever the store holds.
  void Load(const std::string& text) {
    std::string error;
    ASSERT_EQ(RegistryLoad(Write("olbrek.reg", text).c_str(), &error), 0) << error;
  }
  olbtest::TestDir dir_;
};

// The MIME subkeys stand in the order txt, GIF, html on purpose, so that sorted enumeration cannot
// pass by merely following the file.
const char* const kSample =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek]\r\n"
    "\"DNS Entry\"=\"localhost:8080\"\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD]\r\n"
    "\"Port\"=\"8080\"\r\n"
    "\"Four\"=\"abcd\"\r\n"
    "\"Empty\"=\"\"\r\n"
    "\"Dword\"=dword:0000001f\r\n"
    "\"Binary\"=hex:01,02\r\n"
    "@=\"the default\"\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\MIME\\txt]\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\MIME\\GIF]\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\MIME\\html]\r\n";

TEST_F(RegistryTest, QueryTextFitsExactlyNMinusOneCharacters) {
  Load(kSample);
  RegKey httpd;
  ASSERT_EQ(OpenRegKey(nullptr, "SOFTWARE\\DODEZAR\\Olbrek\\HTTPD", &httpd), kRegOk);
  // A null text means the buffer's content is not checked. Where the result is kRegMoreData and
  // the size is not 0, the buffer must hold an empty string, not a cut value.
  struct Case {
    const char* name;
    size_t size;
    int result;
    const char* text;
  };
  // Sizes count the closing zero. Dword 0x1f is read as decimal "31", so it needs 3 bytes; "the
  // default" has 11 characters, so 11 bytes are one too few.
  const Case cases[] = {
      {"Four", 5, kRegOk, "abcd"},    // 4 characters and the zero
      {"Four", 4, kRegMoreData, ""},  // one byte short
      {"Four", 100, kRegOk, "abcd"},
      {"Empty", 1, kRegOk, ""},
      {"Empty", 0, kRegMoreData, nullptr},  // not even room for the zero
      {"Port", 5, kRegOk, "8080"},
      {"PORT", 5, kRegOk, "8080"},  // names ignore case
      {"Dword", 3, kRegOk, "31"},
      {"Dword", 2, kRegMoreData, ""},
      {"Binary", 100, kRegNotText, nullptr},
      {"Missing", 100, kRegNotFound, nullptr},
      {"", 100, kRegOk, "the default"},
      {"@", 100, kRegOk, "the default"},
      {"@", 11, kRegMoreData, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.size) + " bytes");
    char buffer[128];
    // The fill makes a stray write visible: the byte at index size must still be 'x'. Sizes stay
    // at 100 or below, so that index lies inside the 128 bytes.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(RegQueryText(httpd, c.name, buffer, c.size), c.result);
    if (c.text != nullptr) {
      EXPECT_STREQ(buffer, c.text);
    }
    EXPECT_EQ(buffer[c.size], 'x') << "nothing written past the buffer";
  }
  EXPECT_EQ(CloseRegKey(&httpd), 0);
  // A second close reports -1, and the closed key then finds no values.
  EXPECT_EQ(CloseRegKey(&httpd), -1);
  char buffer[8];
  EXPECT_EQ(RegQueryText(httpd, "Port", buffer, sizeof buffer), kRegNotFound);
}

TEST_F(RegistryTest, EnumeratesSubkeysInCaseInsensitiveOrder) {
  Load(kSample);
  RegKey root;
  ASSERT_EQ(OpenRegKey(nullptr, "software\\dodezar\\olbrek", &root), kRegOk);
  RegKey mime;
  ASSERT_EQ(OpenRegKey(&root, "mime", &mime), kRegOk);
  char name[16];
  const char* expected[] = {"GIF", "html", "txt"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(EnumRegKey(mime, i, name, sizeof name), kRegOk);
    EXPECT_STREQ(name, expected[i]);
  }
  EXPECT_EQ(EnumRegKey(mime, 3, name, sizeof name), kRegNotFound);
  // Both ends of the index range give the same result: valid indexes here are 0 to 2.
  EXPECT_EQ(EnumRegKey(mime, -1, name, sizeof name), kRegNotFound);
  EXPECT_EQ(EnumRegKey(mime, 1, name, 5), kRegOk);  // "html" in exactly 5 bytes
  EXPECT_EQ(EnumRegKey(mime, 1, name, 4), kRegMoreData);
  // A key without subkeys, and opening a child of a subkey through its parent.
  RegKey txt;
  ASSERT_EQ(OpenRegKey(&mime, "TXT", &txt), kRegOk);
  EXPECT_EQ(EnumRegKey(txt, 0, name, sizeof name), kRegNotFound);
  RegKey missing;
  EXPECT_EQ(OpenRegKey(&root, "Users", &missing), kRegNotFound);
  EXPECT_FALSE(missing.valid());
  // An invalid parent must fail. It is not treated like a null parent, which starts at the
  // local-machine hive.
  EXPECT_EQ(OpenRegKey(&missing, "x", &txt), kRegNotFound);
}

TEST_F(RegistryTest, FailedLoadLeavesTheStoreEmpty) {
  Load(kSample);
  RegKey key;
  // Proves that the store is filled first, so the later kRegNotFound can only come from the failed
  // load.
  ASSERT_EQ(OpenRegKey(nullptr, "SOFTWARE", &key), kRegOk);

  std::string error;
  std::string bad = Write("bad.reg", "REGEDIT4\r\n[K]\r\n\"Port\"=8080\r\n");
  EXPECT_EQ(RegistryLoad(bad.c_str(), &error), -1);
  EXPECT_EQ(error, bad + ": line 3: unknown value type (expected \"text\", dword: or hex:)");
  EXPECT_EQ(OpenRegKey(nullptr, "SOFTWARE", &key), kRegNotFound);

  std::string missing = dir_.Path("none.reg");
  EXPECT_EQ(RegistryLoad(missing.c_str(), &error), -1);
  EXPECT_EQ(error, missing + ": cannot be read: No such file or directory");
  EXPECT_EQ(RegistryLoad(dir_.path().c_str(), &error), -1);
  EXPECT_EQ(error, dir_.path().string() + ": cannot be read: Is a directory");
  EXPECT_EQ(OpenRegKey(nullptr, "", &key), kRegNotFound);

  // A file without the local-machine hive loads, but nothing opens below it.
  Load("REGEDIT4\r\n[HKEY_CURRENT_USER\\SOFTWARE]\r\n");
  EXPECT_EQ(OpenRegKey(nullptr, "SOFTWARE", &key), kRegNotFound);
}

TEST_F(RegistryTest, ReloadReplacesTheStore) {
  Load(kSample);
  // Same key, but without "Four": finding that value afterwards would mean the two files had been
  // merged.
  Load("REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD]\r\n\"Port\"=\"80\"\r\n");
  RegKey httpd;
  ASSERT_EQ(OpenRegKey(nullptr, "SOFTWARE\\DODEZAR\\Olbrek\\HTTPD", &httpd), kRegOk);
  char buffer[8];
  ASSERT_EQ(RegQueryText(httpd, "Port", buffer, sizeof buffer), kRegOk);
  EXPECT_STREQ(buffer, "80");
  EXPECT_EQ(RegQueryText(httpd, "Four", buffer, sizeof buffer), kRegNotFound);
  RegistryUnload();
  EXPECT_EQ(OpenRegKey(nullptr, "SOFTWARE", &httpd), kRegNotFound);
}

}  // namespace
}  // namespace olb
