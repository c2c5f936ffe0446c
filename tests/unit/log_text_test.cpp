// The form text from outside takes in the access logs.
#include "log/log_text.h"

#include <gtest/gtest.h>

namespace olb {
namespace {

TEST(LogText, QuotesBackslashesAndControlBytesBecomeHexEscapes) {
  struct Case {
    std::string_view text;
    std::string_view logged;
  };
  const Case cases[] = {
      {"/index.html?a=b&c=%22", "/index.html?a=b&c=%22"},
      {"/secret.txt?\"", "/secret.txt?\\x22"},
      {"/a\\b", "/a\\x5Cb"},
      {"/\\x41", "/\\x5Cx41"},  // a client's own \x stays apart from an escape
      {std::string_view("\x00\x1f\x7f\t\r\n", 6), "\\x00\\x1F\\x7F\\x09\\x0D\\x0A"},
      {"\xc3\xa9 ~ '", "\xc3\xa9 ~ '"},  // other bytes, blanks included, stay
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LogText(c.text), c.logged) << c.text;
}

}  // namespace
}  // namespace olb
