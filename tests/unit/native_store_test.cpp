// The configuration read from the system's registry: its records become the same tree a
// REGEDIT4 file of the same keys and values gives, so the loaders cannot tell them apart.
#include "config/native_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/regfile.h"
#include "config/registry.h"
#include "platform/native_registry.h"

namespace olb {
namespace {

using plat::NativeRecordKind;
using plat::NativeRegistryRecord;

// Compares three forms of one configuration: the flat records of the system's registry, the
// RegTree, and the REGEDIT4 text. The tests go from records to a tree and back, and on through
// FormatRegFile and ParseRegFile, and expect nothing to be lost or added on the way. Key paths in
// records are relative to kRoot, with the empty path for kRoot itself, while trees and texts carry
// the full path. Input that cannot be carried over must give -1 and an error text. The conversions
// work on values built in memory; only the last test calls the platform's registry reader.
constexpr const char* kRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";

// Sets just the fields that every kind of record shares; Text, Number and Other each add the one
// field that belongs to their kind and leave the rest at their defaults.
NativeRegistryRecord Record(const std::string& path, NativeRecordKind kind,
                            const std::string& name = "") {
  NativeRegistryRecord record;
  record.keyPath = path;
  record.kind = kind;
  record.valueName = name;
  return record;
}
NativeRegistryRecord Key(const std::string& path) { return Record(path, NativeRecordKind::kKey); }
// An empty name stands for the key's default value, which a REGEDIT4 text writes as @.
NativeRegistryRecord Text(const std::string& path, const std::string& name,
                          const std::string& text) {
  NativeRegistryRecord record = Record(path, NativeRecordKind::kText, name);
  record.text = text;
  return record;
}
NativeRegistryRecord Number(const std::string& path, const std::string& name, uint32_t number) {
  NativeRegistryRecord record = Record(path, NativeRecordKind::kNumber, name);
  record.number = number;
  return record;
}
// Carries the type code but no bytes of the value, so whatever is made from this record can show
// the type and not the content.
NativeRegistryRecord Other(const std::string& path, const std::string& name, uint32_t type) {
  NativeRegistryRecord record = Record(path, NativeRecordKind::kOther, name);
  record.typeCode = type;
  return record;
}

// The trees are compared through their formatted text, which covers keys, values and their order
// at once. The records put Users before HTTPD and the file puts them the other way round, so equal
// texts also show that the order in which keys arrive does not matter. Port is the number 8080 in
// the records and dword:00001f90 in the file, which is the same value.
TEST(NativeStore, RecordsGiveTheTreeOfTheSameFile) {
  // In the walk's order, but with the subkeys of the root out of alphabetical order.
  const std::vector<NativeRegistryRecord> records = {
      Key(""),
      Text("", "", "root default"),
      Key("Users"),
      Number("Users", "Number of Users", 1),
      Key("Users\\alice"),
      Text("Users\\alice", "Password", "$olbkdf$scrypt$2$8$1$a5a5a5a5a5a5a5a5$00"),
      Key("HTTPD"),
      Number("HTTPD", "Port", 8080),
      Text("HTTPD", "DNS Entry", "quote \" and \\ back"),
      Number("HTTPD", "Max Processes", 4294967295u),
      Key("Groups\\staff\\Members\\alice"),  // its parents only implied
  };
  const std::string file =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek]\r\n@=\"root default\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD]\r\n"
      "\"Port\"=dword:00001f90\r\n\"DNS Entry\"=\"quote \\\" and \\\\ back\"\r\n"
      "\"Max Processes\"=dword:ffffffff\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Users]\r\n"
      "\"Number of Users\"=dword:00000001\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Users\\alice]\r\n"
      "\"Password\"=\"$olbkdf$scrypt$2$8$1$a5a5a5a5a5a5a5a5$00\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Groups\\staff\\Members\\alice]\r\n\r\n";
  RegTree fromRecords;
  std::string error;
  ASSERT_EQ(RegTreeFromRecords(records, kRoot, &fromRecords, &error), 0) << error;
  RegTree fromFile;
  ASSERT_EQ(ParseRegFile(file.data(), file.size(), &fromFile, &error), 0) << error;
  EXPECT_EQ(FormatRegFile(fromRecords), FormatRegFile(fromFile));

  // A number reads as its decimal text where text is expected, as a dword of a file does.
  const RegNode* httpd = RegTreeFind(fromRecords.root, std::string(kRoot) + "\\httpd");
  ASSERT_NE(httpd, nullptr);
  const RegValue* port = RegTreeValue(*httpd, "port");
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->isText);
  EXPECT_EQ(port->data, "8080");
  // The largest 32-bit number must be formatted as unsigned; read as signed it would give "-1".
  EXPECT_EQ(RegTreeValue(*httpd, "Max Processes")->data, "4294967295");
}

TEST(NativeStore, ValuesOfOtherTypesCannotBeReadAsText) {
  struct Case {
    uint32_t type;
    const char* shown;
  };
  // Type 3 has the plain form "hex:", and the other codes stand in parentheses as hexadecimal
  // digits, so 11 becomes "hex(b):". Nothing follows the colon because the record holds no bytes.
  const Case kCases[] = {{3, "hex:"}, {7, "hex(7):"}, {11, "hex(b):"}, {0, "hex(0):"}};
  for (const Case& c : kCases) {
    RegTree tree;
    std::string error;
    ASSERT_EQ(RegTreeFromRecords({Key("HTTPD"), Other("HTTPD", "Port", c.type)}, kRoot, &tree,
                                 &error),
              0);
    const RegNode* httpd = RegTreeFind(tree.root, std::string(kRoot) + "\\HTTPD");
    ASSERT_NE(httpd, nullptr);
    const RegValue* port = RegTreeValue(*httpd, "Port");
    ASSERT_NE(port, nullptr);
    // This flag tells such a value from a text that happens to read "hex:".
    EXPECT_FALSE(port->isText) << c.type;
    EXPECT_EQ(port->raw, c.shown);
  }
}

TEST(NativeStore, RefusesEmptyKeyNamesAndKeepsOneValuePerName) {
  // These have an empty name in the middle, at the start, at the end, and on both sides of a lone
  // separator. A wholly empty path is different: it names the root key and is accepted.
  for (const char* path : {"Users\\\\alice", "\\Users", "Users\\", "\\"}) {
    RegTree tree;
    std::string error;
    EXPECT_EQ(RegTreeFromRecords({Key("Users"), Key(path)}, kRoot, &tree, &error), -1) << path;
    EXPECT_NE(error.find("empty key name"), std::string::npos) << error;
  }
  RegTree tree;
  std::string error;
  // The names differ only in letter case, so they are one value and the later record replaces the
  // earlier: 81 remains, not 80. There is no record for the HTTPD key itself; its values are
  // enough to create it.
  ASSERT_EQ(RegTreeFromRecords({Text("HTTPD", "Port", "80"), Number("HTTPD", "PORT", 81)}, kRoot,
                               &tree, &error),
            0);
  const RegNode* httpd = RegTreeFind(tree.root, std::string(kRoot) + "\\HTTPD");
  ASSERT_NE(httpd, nullptr);
  ASSERT_EQ(httpd->values.size(), 1u);
  EXPECT_EQ(httpd->values[0].data, "81");
}

// What olbcfg writes into the system's registry: a file's tree as records and back gives the
// same tree; a dword is a number again and a value of another type is left as it stands.
TEST(NativeStore, TreeToRecordsAndBackIsTheSameTree) {
  const std::string file =
      "REGEDIT4\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD]\r\n"
      "\"Port\"=dword:00001F90\r\n\"DNS Entry\"=\"dword:12\"\r\n@=\"default\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Users\\bob]\r\n"
      "\"Password\"=\"Builder\"\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Groups\\staff\\Members\\bob]\r\n\r\n";
  RegTree parsed;
  std::string error;
  ASSERT_EQ(ParseRegFile(file.data(), file.size(), &parsed, &error), 0) << error;
  const RegNode* root = RegTreeFind(parsed.root, kRoot);
  ASSERT_NE(root, nullptr);
  // The walk starts at the kRoot node and not at the top of the tree, which is what makes the key
  // paths relative.
  std::vector<NativeRegistryRecord> records = RecordsFromRegTree(*root);
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].keyPath, "");
  EXPECT_EQ(records[0].kind, NativeRecordKind::kKey);
  // The file names Groups last and only as part of a longer path. It still comes first below the
  // root, and each implied parent gets a key record of its own ahead of its children.
  EXPECT_EQ(records[1].keyPath, "Groups");
  EXPECT_EQ(records[2].keyPath, "Groups\\staff");
  // Without this flag the checks in the loop would pass unnoticed if no record were named "Port".
  bool sawPort = false;
  for (const NativeRegistryRecord& r : records) {
    if (r.valueName == "Port") {
      sawPort = true;
      EXPECT_EQ(r.kind, NativeRecordKind::kNumber);
      EXPECT_EQ(r.number, 8080u);
    }
    if (r.valueName == "DNS Entry") {  // text that only looks like a dword stays text
      EXPECT_EQ(r.kind, NativeRecordKind::kText);
      EXPECT_EQ(r.text, "dword:12");
    }
  }
  EXPECT_TRUE(sawPort);
  RegTree rebuilt;
  ASSERT_EQ(RegTreeFromRecords(records, kRoot, &rebuilt, &error), 0) << error;
  // The dword is written back as the registry gives it: in lower-case digits.
  std::string expected = FormatRegFile(parsed);
  // The number 8080 keeps no letter case, so only these digits may differ. FormatRegFile has to
  // keep the digits as the file wrote them, for replace throws when find does not meet the
  // upper-case form.
  expected.replace(expected.find("00001F90"), 8, "00001f90");
  EXPECT_EQ(FormatRegFile(rebuilt), expected);

  RegTree withOther;
  ASSERT_EQ(RegTreeFromRecords({Other("HTTPD", "Blob", 3)}, kRoot, &withOther, &error), 0);
  std::vector<NativeRegistryRecord> kept = RecordsFromRegTree(*RegTreeFind(withOther.root, kRoot));
  // One value record gives three back: the root key, HTTPD, and the value itself.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].kind, NativeRecordKind::kOther);
  EXPECT_EQ(kept[2].valueName, "Blob");
}

// olbcfg edit on the system's registry: the key is shown as a REGEDIT4 text, and the text
// read back gives the records written; untouched, it gives the very records that were read.
TEST(NativeStore, EditedTextGivesTheRecordsBack) {
  // The records already stand in the order the conversion gives, each key followed by its values
  // and then the next key by name, because the comparison below goes index by index. The values of
  // a key are not sorted: "Port" comes before "Max Processes" and must stay there.
  const std::vector<NativeRegistryRecord> read = {
      Key(""),
      Key("HTTPD"),
      Text("HTTPD", "DNS Entry", "quote \" and \\ back"),
      Number("HTTPD", "Port", 8080),
      Number("HTTPD", "Max Processes", 4294967295u),
      Other("HTTPD", "Blob", 3),
      Other("HTTPD", "List", 7),
      Key("Users"),
      Text("Users", "", "default"),
      Key("Users\\alice"),
  };
  RegTree tree;
  std::string error;
  ASSERT_EQ(RegTreeFromRecords(read, kRoot, &tree, &error), 0) << error;
  std::string text = FormatRegFile(tree);
  RegTree parsed;
  ASSERT_EQ(ParseRegFile(text.data(), text.size(), &parsed, &error), 0) << error << text;
  std::vector<NativeRegistryRecord> written;
  // The two values of other types stand in the text as "hex:" and "hex(7):" without bytes, and in
  // that bare form they come back as kOther. With bytes, such as hex:50,00, the same call refuses
  // them, as the next test shows.
  ASSERT_EQ(NativeRecordsFromTree(parsed, kRoot, &written, &error), 0) << error;
  // The loop indexes both lists by the size of the first, so a difference in size has to end the
  // test here.
  ASSERT_EQ(written.size(), read.size()) << text;
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i].keyPath, read[i].keyPath);
    EXPECT_EQ(written[i].kind, read[i].kind);
    EXPECT_EQ(written[i].valueName, read[i].valueName);
    EXPECT_EQ(written[i].text, read[i].text);
    EXPECT_EQ(written[i].number, read[i].number);
  }
}

// What the registry's one key cannot hold is refused, never dropped in silence.
TEST(NativeStore, EditedTextOutsideTheKeyIsRefused) {
  struct Case {
    const char* body;
    const char* why;
  };
  // A key above kRoot may exist, since the path to kRoot passes through it, but it may not hold
  // values: that is why the third case is refused for "Stray". "Olbrek2" checks that whole key
  // names are compared and not just the start of the path.
  const Case kCases[] = {
      {"[HKEY_CURRENT_USER\\Software\\X]\r\n", "[HKEY_CURRENT_USER] lies outside"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n\"a\"=\"b\"\r\n",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other] lies outside"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR]\r\n\"Stray\"=\"x\"\r\n",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR] \"Stray\" lies outside"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek2]\r\n",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek2] lies outside"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD]\r\n\"Port\"=hex:50,00\r\n",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD] \"Port\": only text and dword"},
      {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Users\\bob]\r\n@=hex(7):61,00,00\r\n",
       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Users\\bob] @: only text and dword"},
  };
  // The head already holds the kRoot key, so a refusal can come only from the body and not from a
  // missing configuration.
  const std::string head = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek]\r\n\r\n";
  for (const Case& c : kCases) {
    std::string text = head + c.body;
    RegTree tree;
    std::string error;
    ASSERT_EQ(ParseRegFile(text.data(), text.size(), &tree, &error), 0) << error << text;
    // The list starts with an entry so that the check for an empty one proves that a failed call
    // clears it.
    std::vector<NativeRegistryRecord> records = {Key("left over")};
    EXPECT_EQ(NativeRecordsFromTree(tree, kRoot, &records, &error), -1) << c.body;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    EXPECT_TRUE(records.empty());
  }
  // The first text has no key at all and the second stops one key above kRoot; both give the same
  // message, checked here in full.
  const char* missing[] = {"REGEDIT4\r\n\r\n", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR]\r\n"};
  for (const char* text : missing) {
    RegTree tree;
    std::string error;
    ASSERT_EQ(ParseRegFile(text, std::strlen(text), &tree, &error), 0) << error;
    std::vector<NativeRegistryRecord> records;
    EXPECT_EQ(NativeRecordsFromTree(tree, kRoot, &records, &error), -1) << text;
    EXPECT_EQ(error, std::string("the configuration has no [") + kRoot + "]");
  }
}

// Where the system has no registry of its own, the name of the native store is a file name
// like any other and the walk says there is nothing to read.
TEST(NativeStore, NoNativeRegistryHere) {
  if (plat::HasNativeRegistry()) GTEST_SKIP() << "this system has a registry of its own";
  std::vector<NativeRegistryRecord> records = {Key("x")};
  std::string error;
  // This path starts below the hive, unlike kRoot, which begins with HKEY_LOCAL_MACHINE. The
  // record put in beforehand must be gone even though nothing was read.
  EXPECT_EQ(plat::ReadNativeRegistry("SOFTWARE\\DODEZAR\\Olbrek", &records, &error),
            plat::kNativeRegistryNone);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(IsNativeStore(kNativeStoreName));
  RegTree tree;
  EXPECT_EQ(RegistryReadTree(kNativeStoreName, &tree, &error), -1);
  // rfind with position 0 can match only at the start, so the message has to begin with the name
  // that was asked for.
  EXPECT_EQ(error.rfind(std::string(kNativeStoreName) + ": cannot be read", 0), 0u) << error;
}

}  // namespace
}  // namespace olb
