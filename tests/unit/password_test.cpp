// Password hashes: salted, verified only by the right password, and recognised by form.
#include "platform/password.h"

#include <gtest/gtest.h>

#include <string>

namespace plat {
namespace {

TEST(Password, HashIsSaltedAndVerifies) {
  std::string first = HashPassword("SECRET");
  std::string second = HashPassword("SECRET");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first.rfind("$y$", 0) == 0 || first.rfind("$6$", 0) == 0) << first;
  EXPECT_NE(first, second) << "each hash has its own salt";
  EXPECT_LT(first.size(), 256u);
  EXPECT_TRUE(IsPasswordHash(first.c_str()));
  EXPECT_TRUE(VerifyPassword("SECRET", first.c_str()));
  EXPECT_TRUE(VerifyPassword("SECRET", second.c_str()));
  for (const char* wrong : {"secret", "SECRET ", "SECRE", "", "SECRETSECRET"}) {
    EXPECT_FALSE(VerifyPassword(wrong, first.c_str())) << wrong;
  }
  std::string empty = HashPassword("");
  EXPECT_TRUE(VerifyPassword("", empty.c_str()));
  EXPECT_FALSE(VerifyPassword("x", empty.c_str()));
}

TEST(Password, RecognisesHashForms) {
  struct Case {
    const char* text;
    bool hash;
  };
  const Case cases[] = {
      {"$y$j9T$abc$def", true},
      {"$6$salt$abcdef", true},
      {"$5$salt$abcdef", true},
      {"$2b$10$abcdefghijklmnopqrstuv", true},
      {"$2y$10$abcdefghijklmnopqrstuv", true},
      {"$1$salt$abc", false},  // MD5 crypt is not accepted
      {"secret", false},
      {"", false},
      {"$y$", false},
      {"$y$abc def", false},
      {"$6$salt$abc\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPasswordHash(c.text), c.hash) << c.text;
  EXPECT_FALSE(IsPasswordHash(nullptr));
  // A clear-text password in the place of a hash never matches, not even itself.
  EXPECT_FALSE(VerifyPassword("secret", "secret"));
  EXPECT_FALSE(VerifyPassword("secret", "$6$broken"));
}

// New hashes take 4 MiB per check (yescrypt cost 3, "j7T"); a hash stored with the
// library's default 16 MiB parameters ("j9T") still verifies.
TEST(Password, NewHashesAreCheapAndOldOnesStillVerify) {
  std::string fresh = HashPassword("WONDERLAND");
  if (fresh.rfind("$y$", 0) != 0) GTEST_SKIP() << "no yescrypt here: " << fresh;
  EXPECT_EQ(fresh.substr(0, 7), "$y$j7T$") << fresh;
  const char* stored = "$y$j9T$CZ2IY7yKmWntxZpyxUADh1$i/n0Yw4H20JMVCjkwGD5zjNXsIn9xvXWkEcN9ZRaW0.";
  EXPECT_TRUE(VerifyPassword("WONDERLAND", stored));
  EXPECT_FALSE(VerifyPassword("WONDERLANd", stored));
}

}  // namespace
}  // namespace plat
