// The directory listing's pieces: the merge sort, the line maker, the head maker, the URL
// decoder, and the platform's directory reading.
#include "content/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "content/generators.h"
#include "http/request.h"
#include "platform/files.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/paired_connection.h"
#include "tests/support/test_dir.h"

namespace olb {
namespace {

// ---------------------------------------------------------------- sorting

struct Named {
  std::string name;
  bool directory;
};

// Sorts the entries (given in the search's order) and returns their names, "/" after a
// directory's and "#n" after each name, where n is its position in the search's order.
std::string SortedOrder(const std::vector<Named>& found) {
  // Owns the text that each entry's sortName points to, so it must outlive the walk below.
  // Pointers are taken only after the last push_back, because a reallocation would move short
  // strings and leave them dangling.
  std::vector<std::string> sortNames;
  std::vector<ListingEntry> entries(found.size());
  sortNames.reserve(found.size());
  for (const Named& n : found) sortNames.push_back(n.name + (n.directory ? "/" : ""));
  for (size_t i = 0; i < found.size(); ++i) {
    entries[i].isDirectory = found[i].directory ? 1 : 0;
    entries[i].sortName = sortNames[i].c_str();
    entries[i].lineLength = int(i);  // the search position, to see stability
    // The list is linked in search order through a vector sized up front, so the addresses stay
    // valid. The last entry, or an only one, ends the list with null.
    entries[i].next = i + 1 < found.size() ? &entries[i + 1] : nullptr;
  }
  std::string order;
  size_t count = 0;
  // A damaged list must not hang the test: the walk gives up after found.size() + 1 steps. With
  // three entries a loop ends at a count of 4, and a lost entry at 2 or less, so the check below
  // catches both.
  for (ListingEntry* e = SortListingEntries(entries.empty() ? nullptr : &entries[0]);
       e != nullptr && count <= found.size(); e = e->next, ++count)
    order += std::string(order.empty() ? "" : " ") + e->sortName + "#" +
             std::to_string(e->lineLength);
  EXPECT_EQ(count, found.size()) << "entries lost or looped";
  return order;
}

TEST(ListingSort, OrdersDirectoriesFirstThenNamesWithoutCaseStably) {
  struct Case {
    const char* what;
    std::vector<Named> found;
    const char* expected;
  };
  // The expected orders fit a comparison in upper case: '_' lies after 'Z' but before 'a', so
  // folding to lower case would put "_x" first. The appended slash takes part as well: '-' comes
  // before '/', so "a-b/" precedes "a/". The number after '#' exposes ties: B, b, A, a must give
  // A#2 a#3 B#0 b#1.
  const Case cases[] = {
      {"none", {}, ""},
      {"one", {{"a", false}}, "a#0"},
      {"two, even", {{"b", false}, {"a", false}}, "a#1 b#0"},
      {"directories first", {{"a", false}, {"z", true}, {"b", false}, {"y", true}},
       "y/#3 z/#1 a#0 b#2"},
      {"case only: search order kept", {{"B", false}, {"b", false}, {"A", false}, {"a", false}},
       "A#2 a#3 B#0 b#1"},
      {"case only, reversed", {{"b", false}, {"B", false}}, "b#0 B#1"},
      {"underscore after the letters", {{"_x", false}, {"Zeta", false}, {"apple", false}},
       "apple#2 Zeta#1 _x#0"},
      {"a prefix comes first", {{"abc", false}, {"ab", false}, {"a", false}},
       "a#2 ab#1 abc#0"},
      {"a directory's slash sorts after '-'", {{"a", true}, {"a-b", true}}, "a-b/#1 a/#0"},
      {"bytes above 127 after ASCII", {{"\xe9", false}, {"z", false}}, "z#1 \xe9#0"},
      {"odd count, ties spread over both halves",
       {{"c", false}, {"A", false}, {"b", false}, {"a", false}, {"C", false}},
       "A#1 a#3 b#2 c#0 C#4"},
      {"seven, all equal", {{"x", false}, {"X", false}, {"x", false}, {"X", false},
                            {"x", false}, {"X", false}, {"x", false}},
       "x#0 X#1 x#2 X#3 x#4 X#5 x#6"},
      {"six mixed", {{"f2", false}, {"D1", true}, {"f1", false}, {"d1", true},
                     {"F1", false}, {"d0", true}},
       "d0/#5 D1/#1 d1/#3 f1#2 F1#4 f2#0"},
  };
  for (const Case& c : cases) EXPECT_EQ(SortedOrder(c.found), c.expected) << c.what;
}

TEST(ListingSort, MergeTakesTheEarlierPartOnATie) {
  ListingEntry earlier{0, "same", nullptr, 1, nullptr};
  ListingEntry later{0, "SAME", nullptr, 2, nullptr};
  // The second argument is the part found earlier, and it wins when names are equal apart from
  // case. Calling with swapped arguments would turn the order of equal names around and make the
  // whole sort unstable.
  ListingEntry* first = MergeListingEntries(&later, &earlier);
  ASSERT_EQ(first, &earlier);
  EXPECT_EQ(first->next, &later);
  EXPECT_EQ(later.next, nullptr);
}

TEST(ListingSort, AgreesWithAStableSortOnALongList) {
  std::vector<Named> found;
  const char* stems[] = {"a", "A", "b", "_", "ab", "AB", "Ab", "z", "\xe9", "a_"};
  // Since 7 and 10 share no factor, ten steps visit all ten stems. Together with every third entry
  // being a directory the pattern repeats after 30 entries, so 2001 entries hold long runs of
  // ties, and the odd count cannot be halved evenly.
  for (int i = 0; i < 2001; ++i) found.push_back({stems[(i * 7) % 10], i % 3 == 0});
  // Positions are sorted instead of the entries, so each result still knows its place in the
  // search order for the "#n" suffix.
  std::vector<size_t> reference(found.size());
  for (size_t i = 0; i < found.size(); ++i) reference[i] = i;
  // Rebuilds the order independently of the code under test: the slash is appended before folding,
  // and only a to z are folded, so bytes above 127 keep their value.
  auto key = [&](size_t i) {
    std::string k = found[i].name + (found[i].directory ? "/" : "");
    for (char& c : k) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    // The flag is negated because false sorts before true, which puts directories first.
    return std::make_pair(!found[i].directory, k);
  };
  std::stable_sort(reference.begin(), reference.end(), [&](size_t a, size_t b) {
    auto ka = key(a), kb = key(b);
    if (ka.first != kb.first) return ka.first < kb.first;
    // Bytes are compared as unsigned. Where char is signed, \xe9 would be negative and sort before
    // every ASCII letter instead of after them.
    return std::lexicographical_compare(
        ka.second.begin(), ka.second.end(), kb.second.begin(), kb.second.end(),
        [](char x, char y) { return (unsigned char)x < (unsigned char)y; });
  });
  std::string expected;
  for (size_t i : reference)
    expected += std::string(expected.empty() ? "" : " ") + found[i].name +
                (found[i].directory ? "/" : "") + "#" + std::to_string(i);
  EXPECT_EQ(SortedOrder(found), expected);
}

// ---------------------------------------------------------------- one entry's line

constexpr const char* kDate = "07/Jan/1999:08:05:45 -0500";
// The date has 26 characters, so with four blanks the column is 30 wide, which the head's column
// titles have to match.
const std::string kDateColumn = std::string(kDate) + "    ";

std::string Line(const std::string& name, bool directory, uint64_t size) {
  // The bound is given only the name's length in bytes, so it must also leave room for the fixed
  // markup, the date and the widest size.
  std::vector<char> out(ListingLineBound(name.size()));
  size_t length = MakeListingLine(out.data(), name, directory, size, kDate);
  EXPECT_LE(length, out.size());
  return std::string(out.data(), length);
}

// The line as the page shows it: target, name column (already with its "</A>" and blanks),
// size column.
std::string Expected(const std::string& target, const std::string& nameColumn,
                     const std::string& sizeColumn) {
  // The closing tag after the size comes in addition to the one in nameColumn. A name that fills
  // all 35 columns has no tag of its own there, and then this one ends the link.
  return "<A HREF=\"" + target + "\">" + nameColumn + " " + kDateColumn + " " + sizeColumn +
         " </A>\r\n";
}

std::string Pad(const std::string& text, size_t width) {
  // Text already at or over the width comes back unchanged. The comparison also keeps the unsigned
  // subtraction from wrapping to a huge count.
  return text + std::string(text.size() < width ? width - text.size() : 0, ' ');
}

TEST(ListingLine, SizesAndDirectories) {
  struct Case {
    uint64_t size;
    const char* shown;
  };
  // Sizes under 1024 are shown in bytes, larger ones divided by 1024 with the remainder dropped:
  // 2047 gives 1k and 2048 gives 2k. There is no larger unit, so 5 * 2^30 becomes 5 * 2^20 =
  // 5242880k.
  const Case cases[] = {{0, "0"},         {1, "1"},         {1023, "1023"},
                        {1024, "1k"},     {2047, "1k"},     {2048, "2k"},
                        {1048576, "1024k"}, {5ULL << 30, "5242880k"},
                        {~0ULL, "18014398509481983k"}};  // wider than the column: not cut
  // The column is 35 wide as the reader sees it. The four bytes of "</A>" take no space on the
  // page, hence 35 + 4.
  for (const Case& c : cases)
    EXPECT_EQ(Line("f.txt", false, c.size),
              Expected("f.txt", Pad("f.txt</A>", 35 + 4), Pad(c.shown, 15)))
        << c.size;
  // A directory gets a slash in its target but not in the shown name, and the word "Directory"
  // replaces its size, so the 4096 must not appear.
  EXPECT_EQ(Line("sub", true, 4096), Expected("sub/", Pad("sub</A>", 39), "Directory      "));
}

TEST(ListingLine, NameColumnIs35CharactersOfTheName) {
  std::string n34(34, 'n'), n35(35, 'm'), n40(40, 'z');
  // At 34 characters the closing tag and one blank still follow; at 35 the column is full and both
  // are dropped. A longer name is cut only in the shown text, while its target stays whole.
  EXPECT_EQ(Line(n34, false, 5), Expected(n34, n34 + "</A> ", Pad("5", 15)));
  EXPECT_EQ(Line(n35, false, 5), Expected(n35, n35, Pad("5", 15)));
  EXPECT_EQ(Line(n40, false, 5), Expected(n40, std::string(35, 'z'), Pad("5", 15)));
  EXPECT_EQ(Line(n40, true, 5), Expected(n40 + "/", std::string(35, 'z'), "Directory      "));
}

// The name column counts characters: a well-formed UTF-8 sequence is one, any other byte
// one; a long name is cut at 35 characters, never inside a sequence.
TEST(ListingLine, NameColumnCountsUtf8SequencesAsOneCharacter) {
  const std::string u = "\xc3\xbc";        // ü, two bytes
  const std::string snow = "\xe2\x98\x83";  // ☃, three bytes
  const std::string clef = "\xf0\x9d\x84\x9e";  // 𝄞, four bytes
  std::string mixed34;
  for (int i = 0; i < 8; ++i) mixed34 += u + snow + clef + "a";  // 32 characters
  // Now 34 characters in 83 bytes: one more character of any length fills the column, and the next
  // must be cut.
  mixed34 += u + "b";
  struct Case {
    std::string name;
    size_t bytes;       // shown
    size_t characters;  // counted
  };
  // The second name has 19 bytes but 13 characters, four of them being ".txt". After a malformed
  // lead byte counting resumes at the very next byte: in \xf0\x9f\x8e\xc3\xa9 the first three
  // bytes count singly and the last two form one sequence, giving 4 characters in 5 bytes.
  const Case cases[] = {
      {"", 0, 0},
      {u + "n" + u + "c" + "\xc3\xb8" + "d\xc3\xa9 " + snow + ".txt", 19, 13},
      {mixed34, mixed34.size(), 34},
      {mixed34 + clef, mixed34.size() + 4, 35},
      {mixed34 + clef + u, mixed34.size() + 4, 35},  // cut before the 36th, not inside
      {std::string(34, 'a') + snow + snow, 37, 35},  // the 35th is a whole sequence
      {std::string(40, 'z'), 35, 35},
      // Not sequences: each byte is a character of its own.
      {"\xc3", 1, 1},                    // a lead byte at the end
      {"\xc3" "a", 2, 2},                // a lead byte without its continuation
      {"\xbc\xbc", 2, 2},               // continuations alone
      {"\xc0\xaf", 2, 2},               // an overlong "/"
      {"\xe0\x80\xaf", 3, 3},          // an overlong "/" in three bytes
      {"\xed\xa0\x80", 3, 3},          // a surrogate
      {"\xf4\x90\x80\x80", 4, 4},     // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", 5, 5},
      {"\xe2\x98", 2, 2},               // a sequence cut short by the end
      // The last byte of a sequence is a continuation too.
      {"\xe2\x98" "a", 3, 3},
      {"\xf0\x9f\x8e" "a", 4, 4},
      {"\xf0\x9f\x8e\xc3\xa9", 5, 4},
      {"\xf0\x9f" "ab", 4, 4},
      {std::string(36, '\xe9'), 35, 35},
  };
  for (const Case& c : cases) {
    // The byte count tells how much of the name to copy, the character count how many columns that
    // fills. Padding by bytes would shift the date column for names with multi-byte characters.
    NameColumn column = CutNameColumn(c.name);
    EXPECT_EQ(column.bytes, c.bytes) << c.name;
    EXPECT_EQ(column.characters, c.characters) << c.name;
  }
  // Padding counts characters: every name column of fewer than 35 ends at the same place.
  std::string name = u + "n" + u + "c" + "\xc3\xb8" + "d\xc3\xa9 " + snow + ".txt";
  // Targets are escaped byte by byte, so a three-byte sequence becomes nine characters. The
  // padding is 35 - 13 = 22 blanks, although the name has 19 bytes.
  EXPECT_EQ(Line(name, false, 5),
            Expected("%C3%BCn%C3%BCc%C3%B8d%C3%A9%20%E2%98%83.txt",
                     name + "</A>" + std::string(35 - 13, ' '), Pad("5", 15)));
  std::string long36 = mixed34 + clef + u;
  // The 35th character is the four-byte one, and the date follows it after a single blank. This
  // shows that the 36th is gone entirely, with no stray lead byte left behind.
  EXPECT_NE(Line(long36, false, 5).find("\">" + mixed34 + clef + " " + kDate), std::string::npos);
}

TEST(ListingLine, TargetsAreEscapedAndNamesCannotInjectMarkup) {
  struct Case {
    const char* name;
    const char* target;
    const char* shown;  // without the "</A>"
  };
  // In targets only letters, digits and '.' stay as they are; even '-' and '_' are escaped. The
  // percent sign itself becomes %25, so the name x%41 gives x%2541 and decodes back to x%41 rather
  // than to xA.
  const Case cases[] = {
      {"a b", "a%20b", "a b"},
      {"caf\xe9", "caf%E9", "caf\xe9"},
      {"<b>", "%3Cb%3E", "&lt;b&gt;"},
      {"a&b\"c", "a%26b%22c", "a&amp;b&quot;c"},
      {"x%41+#?;'=", "x%2541%2B%23%3F%3B%27%3D", "x%41+#?;'="},
      {"Name-1_v2.TXT", "Name%2D1%5Fv2.TXT", "Name-1_v2.TXT"},
  };
  for (const Case& c : cases) {
    std::string name = c.name;
    // The padding uses the length of the raw name, not of the shown text: a reference such as
    // "&lt;" is one column on the page, so "<b>" takes 3 columns and 32 blanks follow.
    std::string column = std::string(c.shown) + "</A>" + std::string(35 - name.size(), ' ');
    EXPECT_EQ(Line(name, false, 1), Expected(c.target, column, Pad("1", 15))) << c.name;
  }
  // A name of 35 markup characters is shown whole, each as its reference.
  std::string quotes(35, '"');
  std::string shown;
  for (int i = 0; i < 35; ++i) shown += "&quot;";
  // The link has to lead to the real file, so all 40 characters are in the target even though only
  // 35 are shown.
  std::string target;
  for (int i = 0; i < 40; ++i) target += "%22";
  EXPECT_EQ(Line(std::string(40, '"'), false, 1), Expected(target, shown, Pad("1", 15)));
}

// A control byte is shown as \xHH and takes its four columns; a name is cut before one
// that would not fit whole.
TEST(ListingLine, ControlBytesAreShownVisiblyAndCountTheirWidth) {
  struct Case {
    std::string name;
    const char* target;
    std::string column;  // the name column, "</A>" and padding included
  };
  // The first name takes 4 + 4 + 1 = 9 columns, as \xff is not a control byte. After 31 letters a
  // control byte ends exactly at column 35 and is kept; after 32 it would reach 36, so the name
  // stops there and three blanks fill the column.
  const Case cases[] = {
      {"\x01\x7f\xff", "%01%7F%FF", "\\x01\\x7F\xff</A>" + std::string(35 - 9, ' ')},
      {"a\x1b[0m<", "a%1B%5B0m%3C", "a\\x1B[0m&lt;</A>" + std::string(35 - 9, ' ')},
      {std::string(31, 'c') + "\x1f", "", std::string(31, 'c') + "\\x1F"},
      {std::string(32, 'c') + "\x1f", "", std::string(32, 'c') + "</A>   "},
      {std::string(34, 'c') + "\t", "", std::string(34, 'c') + "</A> "},
      {"\n" + std::string(40, 'z'), "", "\\x0A" + std::string(31, 'z')},
  };
  for (const Case& c : cases) {
    std::string target = c.target;
    if (target.empty()) {  // plain letters and one escaped byte at the end
      for (char ch : c.name) {
        char hex[4];
        // Four chars hold the percent sign, two digits and the terminator. The casts keep the
        // value within 0 to 255: a negative char would print more digits, and isalnum is undefined
        // for it.
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
        target += std::isalnum(static_cast<unsigned char>(ch)) ? std::string(1, ch) : hex;
      }
    }
    EXPECT_EQ(Line(c.name, false, 1), Expected(target, c.column, Pad("1", 15))) << c.name;
  }
  // The 32nd byte counts as four characters, which gives 31 + 4 = 35 and leaves no padding.
  EXPECT_EQ(CutNameColumn(std::string(31, 'c') + "\x1f").characters, 35u);
  EXPECT_EQ(CutNameColumn(std::string(32, 'c') + "\x1f").bytes, 32u);
  // The bound holds for a name of control bytes only.
  std::string line = Line(std::string(255, '\x01'), false, 1);
  // Each byte takes three characters in the target, 765 in all, while the shown name stops after
  // eight of them, since a ninth would need column 36.
  EXPECT_EQ(line.substr(line.size() - 7), " </A>\r\n");
}

TEST(ListingLine, LongestNamesFitTheirBound) {
  // 255 bytes, every one escaped both ways: the bound holds (the sanitizer build checks it).
  for (char c : {'a', '"', '\xe9', '&'}) {
    std::string name(255, c);
    std::string line = Line(name, true, 123456789);
    // The tail is 9 + 6 characters of the size column, a blank, the four of the tag and the line
    // end: 22 in all. Finding it intact shows that the long name did not cut off the rest of the
    // line.
    EXPECT_EQ(line.substr(line.size() - 22), "Directory       </A>\r\n");
  }
}

// ---------------------------------------------------------------- the page head

std::string Head(const std::string& url, const std::string& prefix) {
  // Title, heading and parent link each repeat the URL or a part of it, so a bound taken from the
  // URL's length has to cover all of them with every character grown to its longest reference.
  std::vector<char> out(ListingHeadBound(url.size()));
  size_t length = MakeListingHead(out.data(), url, prefix);
  EXPECT_LE(length, out.size());
  return std::string(out.data(), length);
}

// "Name" and 32 blanks make 36, the 35 columns of the name and the blank after it. "Last Modified"
// and 18 blanks make 31, the 30 of the date column and its blank. Changing a width in the lines
// means changing it here too.
const std::string kColumns =
    "</H2><PRE>Name" + std::string(32, ' ') + "Last Modified" + std::string(18, ' ') +
    "Size</PRE><HR>\r\n<PRE>";

TEST(ListingHead, TitleHeadingAndColumns) {
  // The title keeps the URL as it was requested, %20 included, while the heading shows it decoded.
  EXPECT_EQ(Head("/pub/my%20dir/", "/pub"),
            "<HTML><HEAD><TITLE>Directory of /pub/my%20dir/</TITLE></HEAD>\r\n"
            "<BODY><H2>HTTP Directory of /pub/my dir/" + kColumns +
            "<A HREF=\"/pub/\">Previous Directory<br></A>\r\n");
  EXPECT_EQ(Head("/", ""),
            "<HTML><HEAD><TITLE>Directory of /</TITLE></HEAD>\r\n"
            "<BODY><H2>HTTP Directory of /" + kColumns);
  // Markup in the URL, raw or escaped, is shown as text.
  EXPECT_EQ(Head("/a/\"<x>&/%3Cb%3E%22/", "/a"),
            "<HTML><HEAD><TITLE>Directory of /a/&quot;&lt;x&gt;&amp;/%3Cb%3E%22/</TITLE></HEAD>"
            "\r\n<BODY><H2>HTTP Directory of /a/&quot;&lt;x&gt;&amp;/&lt;b&gt;&quot;/" +
            kColumns + "<A HREF=\"/a/&quot;&lt;x&gt;&amp;/\">Previous Directory<br></A>\r\n");
}

TEST(ListingHead, PreviousDirectoryLink) {
  struct Case {
    const char* url;
    const char* prefix;
    const char* parent;  // "" when there is no link
  };
  // The parent is the URL without its last component. The link is left out at the root and at the
  // prefix itself, which is matched without regard to case. Only a literal slash separates
  // components, so "/docs/a%2fb/" has the parent "/docs/", not "/docs/a%2f".
  const Case cases[] = {
      {"/", "", ""},
      {"/sub/", "", "/"},
      {"/a/b/", "", "/a/"},
      {"/docs/", "/docs", ""},
      {"/DOCS/", "/docs", ""},
      {"/docs/sub/", "/docs", "/docs/"},
      {"/docs/a/b/", "/docs", "/docs/a/"},
      {"/docs/a%2fb/", "/docs", "/docs/"},
  };
  for (const Case& c : cases) {
    std::string head = Head(c.url, c.prefix);
    std::string link = std::string("<A HREF=\"") + c.parent + "\">Previous Directory<br></A>\r\n";
    // Without a parent the words must not appear anywhere in the head; with one, the link must be
    // the very last thing in it.
    if (*c.parent == '\0')
      EXPECT_EQ(head.find("Previous Directory"), std::string::npos) << c.url;
    else
      EXPECT_EQ(head.substr(head.size() - link.size()), link) << c.url;
  }
}

TEST(ListingHead, LongUrlsGrowTheHeadInsteadOfCuttingIt) {
  std::string quotes140(140, '"');
  // Two long components, so that the parent link is long as well: it keeps the first 140 quotes
  // and drops the second 140.
  std::string url = "/d/" + quotes140 + "/" + quotes140 + "/";
  std::string head = Head(url, "/d");
  size_t quotes = 0;
  for (size_t at = head.find("&quot;"); at != std::string::npos; at = head.find("&quot;", at + 1))
    ++quotes;
  EXPECT_EQ(quotes, 280u + 280u + 140u);  // title, heading and parent link, all whole
  // The 700 references alone take 700 * 6 = 4200 bytes.
  EXPECT_GT(head.size(), 512u);
}

// ---------------------------------------------------------------- URL decoding

TEST(ListingDecodeUrl, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A percent sign with fewer than two characters after it stays as it is. Otherwise the next two
  // are consumed, and one that is no hex digit counts as zero: "%g1" gives byte 1, and "%%41"
  // takes "%4" as byte 4 and leaves the "1". "%zz" therefore yields a zero byte, which ends the
  // text after the "x".
  const Case cases[] = {
      {"/a%20b/", "/a b/"},     {"%41%42", "AB"},      {"%e9%E9", "\xe9\xe9"},
      {"%4", "%4"},             {"%", "%"},            {"ab%", "ab%"},
      {"a%4", "a%4"},           {"%g1", "\x01"},       {"%%41", "\x04" "1"},
      {"x%zzy", "x"},           {"%00abc", ""},        {"%3C%3e%22", "<>\""},
      {"no escapes", "no escapes"}, {"", ""},
  };
  for (const Case& c : cases) {
    // Decoding happens in place, so each case needs its own writable, terminated copy. The result
    // is never longer than the input, so the buffer need not grow.
    std::vector<char> text(c.in.begin(), c.in.end());
    text.push_back('\0');
    DecodeUrl(text.data());
    EXPECT_EQ(std::string(text.data()), c.out) << c.in;
  }
}

// ---------------------------------------------------------------- reading a directory

struct Seen {
  std::string name;
  bool directory;
  uint64_t size;
  int64_t modified;
};

// The visitor must be handed a std::vector<Seen> as its context. The name is copied by its stated
// length, so the records do not depend on the entry after the call, and returning 0 asks for the
// next entry.
int Collect(const plat::DirectoryEntry& entry, void* context) {
  static_cast<std::vector<Seen>*>(context)->push_back(
      {std::string(entry.name, entry.nameLength), entry.isDirectory, entry.size,
       entry.modifiedUnix});
  return 0;
}

TEST(ReadDirectory, SizesLinksAndDirectories) {
  olbtest::TestDir dir;
  namespace fs = std::filesystem;
  dir.Write("d/small.txt", "12345");
  dir.Write("d/sub/inner.txt", "x");
  std::filesystem::resize_file(dir.Path("d/small.txt"), 5);
  dir.Write("d/huge.bin", "");
  // Five gigabytes do not fit in 32 bits, so a size narrowed anywhere on the way would show up in
  // the check below.
  fs::resize_file(dir.Path("d/huge.bin"), 5ULL << 30);  // sparse
  // The time is set after the last change to the file, because writing to it or resizing it would
  // replace the time.
  ASSERT_EQ(plat::SetFileModifiedTime(dir.Path("d/small.txt").c_str(), 981173106), 0);
  fs::create_symlink("missing-target", dir.Path("d/broken"));
  fs::create_symlink("small.txt", dir.Path("d/good"));
  fs::create_directory_symlink("sub", dir.Path("d/linkdir"));
  // The name is 255 bytes long, with one byte that is not valid UTF-8 on its own: names must come
  // through as raw bytes, neither cut nor converted.
  std::string odd = std::string(255, 'q');
  odd[3] = '\xe9';
  dir.Write("d/" + odd, "");

  std::vector<Seen> seen;
  ASSERT_EQ(plat::ReadDirectory(dir.Path("d").c_str(), Collect, &seen), 0);
  // Returns null for a name that was not seen. The pointers lead into the vector, so they must not
  // be used after another reading has appended to it.
  auto find = [&](const std::string& name) -> const Seen* {
    for (const Seen& s : seen)
      if (s.name == name) return &s;
    return nullptr;
  };
  // Seven entries were made in d, and the two dot entries are reported too. The file inside sub is
  // not among them, as the reading does not descend.
  ASSERT_EQ(seen.size(), 9u);  // with "." and ".."
  ASSERT_TRUE(find(".") && find("..") && find(odd));
  EXPECT_EQ(find("huge.bin")->size, 5ULL << 30);
  EXPECT_FALSE(find("huge.bin")->directory);
  EXPECT_EQ(find("small.txt")->size, 5u);
  EXPECT_EQ(find("small.txt")->modified, 981173106);
  EXPECT_TRUE(find("sub")->directory);
  // Links are followed: this one counts as a directory, and "good" below carries the size and time
  // of its target.
  EXPECT_TRUE(find("linkdir")->directory);
  EXPECT_EQ(find("good")->size, 5u);
  EXPECT_EQ(find("good")->modified, 981173106);
  const Seen* broken = find("broken");
  EXPECT_FALSE(broken->directory);
  // With no target to ask, the size is reported as 0 and not as the 14 bytes of the link's own
  // text.
  EXPECT_EQ(broken->size, 0u);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::abs(broken->modified - now), 120);  // the link's own time

  // A missing path and a path that is a plain file both fail with -1.
  EXPECT_EQ(plat::ReadDirectory(dir.Path("none").c_str(), Collect, &seen), -1);
  EXPECT_EQ(plat::ReadDirectory(dir.Path("d/small.txt").c_str(), Collect, &seen), -1);
}

TEST(ReadDirectory, TheVisitorCanStopTheReading) {
  olbtest::TestDir dir;
  for (int i = 0; i < 10; ++i) dir.Write("d/f" + std::to_string(i), "");
  int calls = 0;
  auto stopAtThree = [](const plat::DirectoryEntry&, void* context) {
    // Any context the visitor needs comes through the pointer, since the lambda captures nothing.
    // A nonzero result ends the reading, and the caller still gets 0, so a stop is not reported as
    // an error. The third call ends it although ten files were written.
    return ++*static_cast<int*>(context) == 3 ? 1 : 0;
  };
  EXPECT_EQ(plat::ReadDirectory(dir.Path("d").c_str(), stopAtThree, &calls), 0);
  EXPECT_EQ(calls, 3);
}

// ---------------------------------------------------------------- the whole listing

// Answers one GET for `url` with the listing of `directory` and returns what the client got.
std::string ListOnce(olbtest::PairedConnection& pair, const std::string& url,
                     const std::string& directory, const char* method = "GET") {
  HttpRequest request;
  (void)request.method.assign(method);
  (void)request.url.assign(url);
  ListDirectory(request, pair.connection(), "", directory.c_str());
  std::string header;
  constexpr size_t kMaxHeader = 4096;
  // The header is read one byte at a time so that no byte of the body is taken before its length
  // is known. An empty receive or 4096 bytes without a blank line end the loop.
  while (header.size() < kMaxHeader && header.find("\r\n\r\n") == std::string::npos) {
    std::string byte = pair.Receive(1);
    if (byte.empty()) break;
    header += byte;
  }
  size_t at = header.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", and the number ends at the line break. Without that
  // line the body counts as empty.
  size_t length = at == std::string::npos ? 0 : std::stoul(header.substr(at + 16));
  // A HEAD answer announces a length but sends no body, so asking for those bytes would wait for
  // something that does not come.
  if (std::string(method) == "HEAD") return header;
  return header + pair.Receive(length);
}

TEST(ListDirectory, MissingDirectoryIsA500AndOneErrorLine) {
  olbtest::CurrentRunDir run;
  olbtest::PairedConnection pair;
  ASSERT_TRUE(pair.ok());
  // Starts as a kept connection, so the 0 checked at the end can only come from the failed
  // listing.
  pair.connection().keepAlive = 1;
  std::string page =
      "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY>\n"
      "<H1>Error 500: Internal Server Error</H1>\nFailure to create directory listing\n"
      "</BODY></HTML>";
  EXPECT_EQ(ListOnce(pair, "/gone/", run.Path("gone")),
            "HTTP/1.0 500 Failure to create directory listing\r\nServer: Olbrek 2.0\r\n"
            "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
            "\r\n\r\n" + page);
  EXPECT_EQ(pair.connection().keepAlive, 0);
  EXPECT_EQ(run.ErrorLog(), "Error: Failure to create directory listing\r\n");
}

TEST(ListDirectory, BytesOfTheNextRequestSurviveTheBatches) {
  olbtest::CurrentRunDir run;
  // Thirty lines of more than 100 bytes each make a body of over 3000 bytes, so with the 300 given
  // to the connection the listing has to go out in several batches.
  for (int i = 0; i < 30; ++i) run.Write("d/file" + std::to_string(i), std::string(size_t(i), 'x'));
  run.Write("d/" + std::string(200, 'L'), "");  // a line longer than the buffer
  olbtest::PairedConnection pair(300);
  ASSERT_TRUE(pair.ok());
  olb::Connection& connection = pair.connection();
  const std::string next = "GET /next HTTP/1.0\r\n";
  std::memcpy(connection.buffer + 40, next.data(), next.size());
  // The unread bytes lie from position up to filled, here 40 to 60. The listing has to keep them
  // while it works with the same connection, and afterwards they sit at the front, from 0 to 20.
  connection.position = 40;
  connection.filled = int32_t(40 + next.size());

  std::string response = ListOnce(pair, "/d/", run.Path("d"));
  std::string body = response.substr(response.find("\r\n\r\n") + 4);
  // ListOnce asks for exactly the announced number of bytes, so a body that came out shorter than
  // its header says is noticed here. One that is longer would lose its closing tags and fail the
  // check of the last 24 characters.
  EXPECT_EQ(std::to_string(body.size()),
            response.substr(response.find("Content-Length: ") + 16,
                            response.find("\r\n\r\n") - response.find("Content-Length: ") - 16));
  EXPECT_NE(body.find("<A HREF=\"file29\">file29</A>"), std::string::npos);
  EXPECT_NE(body.find(std::string(35, 'L') + " "), std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 24), "</PRE><HR></BODY></HTML>");
  EXPECT_EQ(connection.position, 0);
  EXPECT_EQ(connection.filled, int32_t(next.size()));
  EXPECT_EQ(std::string(connection.buffer, next.size()), next);
  EXPECT_EQ(run.ErrorLog(), "");
}

TEST(ListDirectory, HeadGetsTheHeaderAlone) {
  olbtest::CurrentRunDir run;
  run.Write("d/a.txt", "a");
  olbtest::PairedConnection pair;
  ASSERT_TRUE(pair.ok());
  std::string get = ListOnce(pair, "/d/", run.Path("d"));
  std::string head = ListOnce(pair, "/d/", run.Path("d"), "HEAD");
  // The HEAD header must equal the GET header byte for byte, its Content-Length included. Both use
  // one connection, so the GET body has to be read completely first, or its rest would be taken
  // for the second header.
  EXPECT_EQ(head, get.substr(0, get.find("\r\n\r\n") + 4));
  pair.ClosePeer();
}

TEST(ListDirectory, AnEntryTimeOutOfRangeIsA500) {
  // tmpfs keeps times beyond what a file time can hold; other file systems clamp them.
  std::filesystem::path shm = "/dev/shm";
  if (!std::filesystem::is_directory(shm)) GTEST_SKIP() << "no /dev/shm";
  olbtest::CurrentRunDir run;
  // This directory lies outside the run directory, so the test has to remove it itself on each way
  // out, including before the skip, which returns at once.
  std::filesystem::path dir = shm / ("olbrek-listing-" + run.path().filename().string());
  std::filesystem::create_directories(dir);
  std::string distant = (dir / "distant").string();
  run.Write(distant, "x");  // an absolute path
  if (plat::SetFileModifiedTime(distant.c_str(), 2000000000000LL) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "file time not settable";
  }
  olbtest::PairedConnection pair;
  ASSERT_TRUE(pair.ok());
  std::string response = ListOnce(pair, "/distant/", dir.string());
  // The response is already in hand, so the directory can go before the checks.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(response.substr(0, response.find("\r\n")),
            "HTTP/1.0 500 Failure to create directory listing");
  // The client gets the same general reason as for a missing directory, while the log names the
  // particular cause, and only that one line is written.
  EXPECT_EQ(run.ErrorLog(), "Error: Couldn't convert file times\r\n");
}

}  // namespace
}  // namespace olb
