// The texts the configuration's numbers accept: the same rule for the loaders, the check
// and olbcfg.
#include "config/config_numbers.h"

#include <gtest/gtest.h>

namespace olb {
namespace {

TEST(ConfigNumbers, OneToFourDigitsWithinTheRange) {
  struct Case {
    const char* text;
    NumberRange range;
    long value;  // -1: refused
  };
  const Case cases[] = {
      {"80", kPortRange, 80},
      {"0080", kPortRange, 80},  // four characters, leading zeros included
      {"9999", kPortRange, 9999},
      {"00080", kPortRange, -1},  // five characters, though the value would fit
      {"04711", kPortRange, -1},
      {"10000", kAnyConfigNumber, -1},
      {"0000", kAnyConfigNumber, 0},
      {"00000", kAnyConfigNumber, -1},
      {"0", kPortRange, -1},
      {"0", kMaxProcessesRange, -1},
      {"", kAnyConfigNumber, -1},
      {" 80", kPortRange, -1},
      {"80 ", kPortRange, -1},
      {"+80", kPortRange, -1},
      {"-1", kAnyConfigNumber, -1},
      {"8a", kPortRange, -1},
  };
  for (const Case& c : cases) {
    long value = -1;
    bool taken = ParseConfigNumber(c.text, c.range, &value);
    EXPECT_EQ(taken, c.value >= 0) << '"' << c.text << '"';
    if (taken) {
      EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace olb
