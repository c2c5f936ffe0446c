// The REGEDIT4 parser and writer: accepted forms, malformed lines with their line numbers,
// case-insensitive lookups, enumeration order, the round trip, and hostile input.
#include "config/regfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace olb {
namespace {

// The size goes along with the pointer, so a NUL byte inside the text reaches the parser instead
// of ending it. Returns the parser's own result, 0 or -1.
int Parse(const std::string& text, RegTree* tree, std::string* error) {
  return ParseRegFile(text.data(), text.size(), tree, error);
}

// Each failed step gives its own marker instead of a null, so a failing comparison shows whether
// the key, the value or the text was missing. A dword counts as text and reads as its decimal
// digits; a hex value gives "<not text>".
std::string TextOf(const RegTree& tree, const std::string& key, const std::string& name) {
  const RegNode* node = RegTreeFind(tree.root, key);
  if (node == nullptr) return "<no key>";
  const RegValue* value = RegTreeValue(*node, name);
  if (value == nullptr) return "<no value>";
  if (!value->isText) return "<not text>";
  return value->data;
}

struct ValueCase {
  const char* line;      // a value line placed under [HKEY_LOCAL_MACHINE\K]
  const char* name;      // the value name to read back
  const char* expected;  // its text, or "<not text>"
};

// Each value is read back through the tree, so a case covers unescaping as well as acceptance.
// Blanks around the name, the = and the data are dropped, but those inside the quotes stay. A
// dword is turned into unsigned decimal: 0000001f is 16 + 15 = 31, and ffffffff is 4294967295, not
// -1. The last case looks its name up in another case.
TEST(RegFileParse, ValueForms) {
  const ValueCase cases[] = {
      {"\"Port\"=\"8080\"", "Port", "8080"},
      {"\"Empty\"=\"\"", "Empty", ""},
      {"\"Path\"=\"C:\\\\WWW\\\\\"", "Path", "C:\\WWW\\"},
      {"\"Quote\"=\"say \\\"hi\\\"\"", "Quote", "say \"hi\""},
      {"\"Na\\\"me\"=\"x\"", "Na\"me", "x"},
      {"\"Eq=Name\"=\"y\"", "Eq=Name", "y"},
      {"@=\"default\"", "", "default"},
      {"\"D\"=dword:0000001f", "D", "31"},
      {"\"D\"=DWORD:ffffffff", "D", "4294967295"},
      {"\"D\"=dword:1", "D", "1"},
      {"\"H\"=hex:01,02,ff", "H", "<not text>"},
      {"\"H\"=hex(2):41,00", "H", "<not text>"},
      {"\"H\"=hex:", "H", "<not text>"},
      {"  \"Indented\" = \"spaced\"  ", "Indented", "spaced"},
      {"\"Inner\"=\"  keeps blanks  \"", "Inner", "  keeps blanks  "},
      {"\"Slash\"=\"/docs/\"", "slash", "/docs/"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The value line needs a key line above it, as a value before any key is an error.
    std::string text = std::string("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n") + c.line + "\r\n";
    RegTree tree;
    std::string error;
    ASSERT_EQ(ParseRegFile(text.data(), text.size(), &tree, &error), 0) << error;
    EXPECT_EQ(TextOf(tree, "HKEY_LOCAL_MACHINE\\K", c.name), c.expected);
  }
}

struct BadCase {
  const char* text;
  const char* error;  // the whole message
};

TEST(RegFileParse, MalformedLinesNameTheLine) {
  const BadCase cases[] = {
      {"", "line 1: first line must be REGEDIT4"},
      {"\r\nREGEDIT4\r\n", "line 1: first line must be REGEDIT4"},
      {"REGEDIT5\n", "line 1: first line must be REGEDIT4"},
      {"REGEDIT4\n\"A\"=\"b\"\n", "line 2: value before the first [key] line"},
      {"REGEDIT4\n[K]\nPort=8080\n", "line 3: expected a [key], a \"name\"=value or @=value line"},
      {"REGEDIT4\n[K]\n\"Port\"=\"8080\n", "line 3: missing closing quote"},
      {"REGEDIT4\n[K]\n\"Port\n", "line 3: missing closing quote"},
      {"REGEDIT4\n[K]\n\"Port\"\n", "line 3: missing = after the value name"},
      {"REGEDIT4\n[K]\n\"Port\"=\n", "line 3: missing value data after ="},
      {"REGEDIT4\n[K]\n\"Port\"=8080\n",
       "line 3: unknown value type (expected \"text\", dword: or hex:)"},
      {"REGEDIT4\n[K]\n\"P\"=\"a\"b\n", "line 3: unexpected text after the closing quote"},
      {"REGEDIT4\n[K]\n\"P\"=\"C:\\WWW\"\n",
       "line 3: unknown escape \\W (write a backslash as \\\\)"},
      {"REGEDIT4\n[K]\n\"P\"=\"ends in \\\n", "line 3: missing closing quote"},
      {"REGEDIT4\n[K]\n\"D\"=dword:123456789\n", "line 3: a dword needs 1 to 8 hexadecimal digits"},
      {"REGEDIT4\n[K]\n\"D\"=dword:12g4\n", "line 3: a dword needs 1 to 8 hexadecimal digits"},
      {"REGEDIT4\n[K]\n\"D\"=dword:\n", "line 3: a dword needs 1 to 8 hexadecimal digits"},
      {"REGEDIT4\n[K]\n\"H\"=hex:1,zz\n", "line 3: malformed hex value"},
      {"REGEDIT4\n[K]\n\"H\"=hex(x):01\n", "line 3: malformed hex value"},
      {"REGEDIT4\n\n\n[K\n", "line 4: key line without closing ]"},
      {"REGEDIT4\n[]\n", "line 2: empty key name in []"},
      {"REGEDIT4\n[A\\\\B]\n", "line 2: empty key name in [A\\\\B]"},
      {"REGEDIT4\n[A\\]\n", "line 2: empty key name in [A\\]"},
      {"REGEDIT4\n[K]\n\"H\"=hex:01,\\\n  02,zz\n", "line 3: malformed hex value"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    RegTree tree;
    std::string error;
    EXPECT_EQ(Parse(c.text, &tree, &error), -1);
    // The whole message is compared, so a change of wording in the parser has to be made here too.
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(tree.root.children.empty()) << "a failed parse leaves an empty tree";
  }
}

TEST(RegFileParse, NulByteIsRefusedWherever) {
  // The length is given because a string built from the bare literal would stop at the NUL. 22
  // bytes reach up to the closing quote and leave out the final line end.
  std::string text("REGEDIT4\n[K]\n\"A\"=\"x\0y\"\n", 22);
  RegTree tree;
  std::string error;
  EXPECT_EQ(Parse(text, &tree, &error), -1);
  EXPECT_EQ(error, "line 3: NUL byte in line");
}

TEST(RegFileParse, HeadersLineEndsAndComments) {
  // Different spellings of one result: the key A\B with the single value V = "1", no X and no
  // subkey Gone. A text added here must end in that same state, since the checks below run on each
  // of them.
  const char* texts[] = {
      "REGEDIT4\r\n[A\\B]\r\n\"V\"=\"1\"\r\n",
      "REGEDIT4\n[A\\B]\n\"V\"=\"1\"",  // no final line end
      "\xEF\xBB\xBFREGEDIT4\n[A\\B]\n\"V\"=\"1\"\n",
      "Windows Registry Editor Version 5.00\r\n\r\n[A\\B]\r\n\"V\"=\"1\"\r\n",
      "REGEDIT4   \n; a comment\n\n   ; indented comment\n[A\\B]\n\t\n\"V\"=\"1\"\n",
      "REGEDIT4\n[a\\b]\n\"v\"=\"0\"\n[A\\B]\n\"V\"=\"1\"\n",   // later value wins, same key
      "REGEDIT4\n[A\\B]\n\"V\"=\"1\"\n\"X\"=\"2\"\n\"X\"=-\n",  // value deletion
      "REGEDIT4\n[A\\B\\Gone]\n[-A\\B\\Gone]\n[A\\B]\n\"V\"=\"1\"\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    RegTree tree;
    std::string error;
    ASSERT_EQ(Parse(text, &tree, &error), 0) << error;
    EXPECT_EQ(TextOf(tree, "A\\B", "V"), "1");
    EXPECT_EQ(TextOf(tree, "A\\B", "X"), "<no value>");
    EXPECT_EQ(RegTreeFind(tree.root, "A\\B\\Gone"), nullptr);
    ASSERT_NE(RegTreeFind(tree.root, "A\\B"), nullptr);
    // A count of 1 shows that "V" replaced the earlier "v" instead of standing beside it, and that
    // the deleted X left no entry behind.
    EXPECT_EQ(RegTreeFind(tree.root, "A\\B")->values.size(), 1u);
  }
}

TEST(RegFileParse, HexValueContinuesOverLines) {
  RegTree tree;
  std::string error;
  // The value after the continued one shows that the parser takes up again at the right line once
  // the pieces are joined.
  ASSERT_EQ(Parse("REGEDIT4\n[K]\n\"H\"=hex:01,02,\\\n  03,04\n\"T\"=\"after\"\n", &tree, &error),
            0)
      << error;
  const RegValue* h = RegTreeValue(*RegTreeFind(tree.root, "K"), "H");
  ASSERT_NE(h, nullptr);
  // The pieces are joined without the backslash, the line end or the indentation of the second
  // line.
  EXPECT_EQ(h->raw, "hex:01,02,03,04");
  EXPECT_EQ(TextOf(tree, "K", "T"), "after");
  // A text value ending in a backslash is complete on its line.
  ASSERT_EQ(Parse("REGEDIT4\n[K]\n\"P\"=\"C:\\\\\"\n\"Q\"=\"q\"\n", &tree, &error), 0) << error;
  EXPECT_EQ(TextOf(tree, "K", "P"), "C:\\");
  EXPECT_EQ(TextOf(tree, "K", "Q"), "q");
}

TEST(RegFileParse, ParentsExistImplicitlyAndNamesIgnoreCase) {
  RegTree tree;
  std::string error;
  ASSERT_EQ(Parse("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD]\n"
                  "\"Index File Name\"=\"index.html\"\n",
                  &tree, &error),
            0);
  // Only the full path has a key line; the keys above it are made on the way down.
  EXPECT_NE(RegTreeFind(tree.root, "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR"), nullptr);
  EXPECT_EQ(TextOf(tree, "hkey_local_machine\\software\\dodezar\\OLBREK\\httpd", "INDEX FILE NAME"),
            "index.html");
  const RegNode* olbrek = RegTreeFind(tree.root, "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek");
  ASSERT_NE(olbrek, nullptr);
  EXPECT_EQ(olbrek->name, "Olbrek");  // the first spelling is kept
  EXPECT_EQ(RegTreeFind(tree.root, "HKEY_LOCAL_MACHINE\\Nope"), nullptr);
  // A doubled backslash means an empty name between two separators, and that matches no key; it is
  // not folded into one.
  EXPECT_EQ(RegTreeFind(tree.root, "HKEY_LOCAL_MACHINE\\\\SOFTWARE"), nullptr);
}

TEST(RegFileParse, SubkeysAreKeptInCaseInsensitiveOrder) {
  RegTree tree;
  std::string error;
  // Only the backslash separates keys, so "/docs/" is one name with slashes in it. The lines are
  // out of order on purpose, so that file order can't pass for sorted order.
  ASSERT_EQ(Parse("REGEDIT4\n[M\\txt]\n[M\\GIF]\n[M\\html]\n[M\\Htm]\n[M\\a_b]\n[M\\AZ]\n"
                  "[M\\/docs/]\n[M\\/]\n[M\\/docs]\n",
                  &tree, &error),
            0);
  const RegNode* m = RegTreeFind(tree.root, "M");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> names;
  // "AZ" comes before "a_b" because Z (0x5A) is below _ (0x5F); folding to lower case would swap
  // them, as z is 0x7A. A name that begins another comes first: "Htm" before "html".
  for (const auto& child : m->children) names.push_back(child->name);
  // Upper-cased byte order: "/" < letters, and "_" sorts after every letter.
  const std::vector<std::string> expected = {"/",   "/docs", "/docs/", "AZ", "a_b",
                                             "GIF", "Htm",   "html",   "txt"};
  EXPECT_EQ(names, expected);
}

TEST(RegFileFormat, RoundTripKeepsEverything) {
  RegTree tree;
  RegNode* httpd = RegTreeCreate(tree.root, "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD");
  ASSERT_NE(httpd, nullptr);
  RegTreeSetText(*httpd, "Port", "8080");
  RegTreeSetText(*httpd, "Error Path", "C:\\errors\\");
  // This text holds both characters that need an escape, a backslash followed by a quote, so the
  // writer must double the one and escape the other for it to come back unchanged.
  RegTreeSetText(*httpd, "Odd \"name\"", "a \\\" b");
  // The empty name is the key's default value, written as @= and not as "".
  RegTreeSetText(*httpd, "", "default text");
  RegTreeSetText(*httpd, "Empty", "");
  // These two keys hold no values. They must still be written, or a group member or a mapping that
  // exists only as a key would be lost in a save.
  ASSERT_NE(RegTreeCreate(tree.root,
                          "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Groups\\g\\"
                          "Members\\alice"),
            nullptr);
  ASSERT_NE(RegTreeCreate(tree.root,
                          "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\"
                          "Directory Mappings\\/"),
            nullptr);

  std::string text = FormatRegFile(tree);
  EXPECT_EQ(text.rfind("REGEDIT4\r\n", 0), 0u);
  // A blank line is CR LF CR LF, so two LFs side by side could come only from a line end without
  // its CR.
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << "every line ends in CR LF";
  EXPECT_NE(text.find("\"Error Path\"=\"C:\\\\errors\\\\\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default text\"\r\n"), std::string::npos);

  // The file read back is written again byte for byte, hex and dword values included.
  std::string withTypes = text + "[X]\r\n\"D\"=dword:0000001f\r\n\"H\"=hex(2):41,00\r\n\r\n";
  RegTree back;
  std::string error;
  ASSERT_EQ(Parse(withTypes, &back, &error), 0) << error;
  EXPECT_EQ(FormatRegFile(back), withTypes);
  EXPECT_EQ(TextOf(back, "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\HTTPD", "Odd \"name\""),
            "a \\\" b");
  EXPECT_EQ(TextOf(back, "X", "D"), "31");
  EXPECT_NE(RegTreeFind(back.root,
                        "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Groups\\G\\"
                        "members\\ALICE"),
            nullptr);
  EXPECT_NE(RegTreeFind(back.root,
                        "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek\\Directory Mappings\\/"),
            nullptr);
}

TEST(RegFileTree, EditingIgnoresCase) {
  RegTree tree;
  RegNode* key = RegTreeCreate(tree.root, "A\\B");
  ASSERT_NE(key, nullptr);
  // Creating a key that exists returns the same node, not a second one or a fresh empty one.
  EXPECT_EQ(RegTreeCreate(tree.root, "a\\b"), key);
  // An empty name within the path is refused here as it is in a lookup.
  EXPECT_EQ(RegTreeCreate(tree.root, "a\\\\b"), nullptr);
  RegTreeSetText(*key, "Value", "1");
  RegTreeSetText(*key, "VALUE", "2");
  ASSERT_EQ(key->values.size(), 1u);
  EXPECT_EQ(RegTreeValue(*key, "value")->data, "2");
  // The result tells whether a value was removed, so the second deletion, under yet another
  // spelling, returns false.
  EXPECT_TRUE(RegTreeDeleteValue(*key, "vAlUe"));
  EXPECT_FALSE(RegTreeDeleteValue(*key, "Value"));
  ASSERT_NE(RegTreeCreate(tree.root, "A\\B\\C\\D"), nullptr);
  // The whole subtree goes, C and D with it, while the parent A stays. The pointer key referred to
  // this node and must not be used from here on.
  EXPECT_TRUE(RegTreeDelete(tree.root, "a\\B"));
  EXPECT_EQ(RegTreeFind(tree.root, "A\\B\\C"), nullptr);
  EXPECT_NE(RegTreeFind(tree.root, "A"), nullptr);
  EXPECT_FALSE(RegTreeDelete(tree.root, "A\\B"));
  // The empty path doesn't delete the root.
  EXPECT_FALSE(RegTreeDelete(tree.root, ""));
}

// Random and cut-down inputs: the parser must return 0 or -1 without reading outside the
// buffer (the sanitizer build checks that) and leave a tree that formats and reparses.
TEST(RegFileParse, SurvivesRandomAndTruncatedInput) {
  const std::string sample =
      "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek]\r\n"
      "\"DNS Entry\"=\"localhost:8080\"\r\n@=\"x\\\\y\\\"z\"\r\n\"D\"=dword:0000001f\r\n"
      "\"H\"=hex:01,02,\\\r\n  03\r\n[-HKEY_LOCAL_MACHINE\\Gone]\r\n\"V\"=-\r\n";
  // The seed is fixed, and the standard defines this generator's sequence, so each run tries the
  // same inputs and a failure can be repeated.
  std::mt19937 random(12345);
  // Mostly characters that mean something to the parser, with the three bytes of a UTF-8 byte
  // order mark at the end, so that random text gets past the first checks more often.
  const std::string alphabet = "REGDIT4[]\\\"=@:-;,0123456789abcdefhxwordHKEY \r\n\t\xEF\xBB\xBF";
  constexpr int kRounds = 3000;
  // The three kinds of input take turns, 1000 rounds each.
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    switch (round % 3) {
      case 0:  // every prefix of the sample
        // round / 3 counts up by one for each round of this kind. The sample has 179 bytes, so
        // there are 180 prefixes from empty to whole, and 1000 rounds go through them all at least
        // five times.
        input = sample.substr(0, static_cast<size_t>(round / 3) % (sample.size() + 1));
        break;
      case 1: {  // the sample with a few bytes replaced
        input = sample;
        // At most four bytes change, since a position can come up twice or be given the byte it
        // already had.
        for (int i = 0; i < 4; ++i)
          input[random() % input.size()] = alphabet[random() % alphabet.size()];
        break;
      }
      default: {  // the header and random characters
        input = "REGEDIT4\n";
        size_t length = random() % 120;
        for (size_t i = 0; i < length; ++i) input.push_back(alphabet[random() % alphabet.size()]);
      }
    }
    // Parse from an exact-size heap copy so that a read past the end is caught.
    std::unique_ptr<char[]> exact(new char[input.size()]);
    std::memcpy(exact.get(), input.data(), input.size());
    RegTree tree;
    std::string error;
    // The parser is called directly, not through Parse: a std::string keeps a NUL after its last
    // byte, which would hide a read one past the end.
    int result = ParseRegFile(exact.get(), input.size(), &tree, &error);
    ASSERT_TRUE(result == 0 || result == -1);
    if (result == 0) {
      // The input itself isn't compared, as comments, spacing and deletions don't survive a write.
      // What must hold is that the written text parses and is written again unchanged.
      std::string text = FormatRegFile(tree);
      RegTree again;
      ASSERT_EQ(Parse(text, &again, &error), 0) << error << "\n" << text;
      EXPECT_EQ(FormatRegFile(again), text);
    } else {
      // Even input that is cut short or garbled must fail with a message that names a line.
      EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
    }
  }
}

}  // namespace
}  // namespace olb
