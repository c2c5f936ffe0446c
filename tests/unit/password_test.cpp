// Password hashes: salted, verified only by the right password, recognised by form, stable
// in their stored text, and the hashes of earlier builds still checked where they can be.
#include "platform/password.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/password_kdf.h"

namespace plat {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Password, HashIsSaltedAndVerifies) {
  std::string first = HashPassword("SECRET");
  std::string second = HashPassword("SECRET");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.rfind("$olbkdf$scrypt$4096$8$4$", 0), 0u) << first;
  EXPECT_NE(first, second) << "each hash has its own salt";
  EXPECT_LT(first.size(), 256u);
  EXPECT_TRUE(IsPasswordHash(first.c_str()));
  EXPECT_TRUE(CanCheckPasswordHash(first.c_str()));
  EXPECT_TRUE(VerifyPassword("SECRET", first.c_str()));
  EXPECT_TRUE(VerifyPassword("SECRET", second.c_str()));
  for (const char* wrong : {"secret", "SECRET ", "SECRE", "", "SECRETSECRET"}) {
    EXPECT_FALSE(VerifyPassword(wrong, first.c_str())) << wrong;
  }
  std::string empty = HashPassword("");
  EXPECT_TRUE(VerifyPassword("", empty.c_str()));
  EXPECT_FALSE(VerifyPassword("x", empty.c_str()));
  EXPECT_FALSE(VerifyPassword(nullptr, first.c_str()));
  EXPECT_FALSE(VerifyPassword("SECRET", nullptr));
}

// Hashes made with a fixed salt equal the text computed once by an independent scrypt: the
// scheme and its stored form cannot drift without this failing.
TEST(Password, FixedSaltGivesTheKnownStoredText) {
  struct Vector {
    const char* password;
    const char* salt;  // hexadecimal
    KdfParameters parameters;
    const char* stored;
  };
  const Vector kVectors[] = {
      {"WONDERLAND", "000102030405060708090a0b0c0d0e0f", {4096, 8, 4},
       "$olbkdf$scrypt$4096$8$4$000102030405060708090a0b0c0d0e0f$"
       "1fa1bb787a26bf91d0aeda0cfeecc2e41adf2a3255291e3a4656402a850e41c0"},
      {"", "a5a5a5a5a5a5a5a5", {2, 8, 1},
       "$olbkdf$scrypt$2$8$1$a5a5a5a5a5a5a5a5$"
       "8bce6da830cdcf7f954d545775f94dded0a86920d0555862af5c029feb4aaec5"},
      {"P@SS WORD P@SS WORD P@SS WORD P@SS WORD",
       "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b2229"
       "30373e454c535a61686f767d848b9299a0a7aeb5bc",
       {1024, 8, 16},
       "$olbkdf$scrypt$1024$8$16$"
       "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b2229"
       "30373e454c535a61686f767d848b9299a0a7aeb5bc$"
       "be36765b4b8b8cd3fbaabbf1e1a02fe0b344b79ef3d71e30bb517bd2741d0736"},
  };
  for (const Vector& v : kVectors) {
    std::vector<uint8_t> salt = FromHex(v.salt);
    EXPECT_EQ(KdfHashWithSalt(v.password, salt.data(), salt.size(), v.parameters), v.stored);
    EXPECT_TRUE(IsPasswordHash(v.stored)) << v.stored;
    EXPECT_TRUE(VerifyPassword(v.password, v.stored)) << v.stored;
    EXPECT_FALSE(VerifyPassword("WRONG", v.stored)) << v.stored;
  }
  // Parameters outside what a stored hash may ask for are never computed.
  std::vector<uint8_t> salt = FromHex("000102030405060708090a0b0c0d0e0f");
  const KdfParameters kRefused[] = {{3, 8, 1}, {kKdfMaxCost * 2, 8, 1}, {1024, 1, 1},
                                    {1024, 8, 0}, {1024, 8, kKdfMaxParallel + 1}, {0, 8, 1}};
  for (const KdfParameters& p : kRefused)
    EXPECT_EQ(KdfHashWithSalt("X", salt.data(), salt.size(), p), "") << p.cost << " " << p.parallel;
  EXPECT_EQ(KdfHashWithSalt("X", salt.data(), kKdfMinSaltBytes - 1, {2, 8, 1}), "");
}

// A stored hash with any field changed no longer verifies the password it was made from; a
// text that is not exactly the stored form is not a hash at all, and nothing of it crashes.
TEST(Password, TamperedAndMalformedStoredFormsAreRefused) {
  const std::string kSalt = "000102030405060708090a0b0c0d0e0f";
  const std::string kKey = "1fa1bb787a26bf91d0aeda0cfeecc2e41adf2a3255291e3a4656402a850e41c0";
  const std::string good = "$olbkdf$scrypt$4096$8$4$" + kSalt + "$" + kKey;
  ASSERT_TRUE(VerifyPassword("WONDERLAND", good.c_str()));
  const std::string kTampered[] = {
      "$olbkdf$scrypt$2048$8$4$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$4096$8$3$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$4096$8$4$100102030405060708090a0b0c0d0e0f$" + kKey,
      "$olbkdf$scrypt$4096$8$4$000102030405060708090a0b0c0d0e$" + kKey,
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$" + kKey.substr(0, 63) + "1",
      // Each byte of the key counts, not only the last one.
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$0" + kKey.substr(1),
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$" + kKey.substr(0, 32) + "00" + kKey.substr(34),
  };
  for (const std::string& t : kTampered) {
    EXPECT_TRUE(IsPasswordHash(t.c_str())) << t;
    EXPECT_FALSE(VerifyPassword("WONDERLAND", t.c_str())) << t;
  }
  const std::string kMalformed[] = {
      "$olbkdf$scrypt$4096$8$4$" + kSalt,                          // no key
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$" + kKey + "$",       // one field too many
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$" + kKey + "00",      // key too long
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$" + kKey.substr(2),   // key too short
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$" + kKey.substr(1),   // odd digits
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$1FA1" + kKey.substr(4),  // upper case
      "$olbkdf$scrypt$4096$8$4$" + kSalt + "$" + kKey.substr(0, 63) + "g",
      "$olbkdf$scrypt$4096$8$4$$" + kKey,                          // no salt
      "$olbkdf$scrypt$4096$8$4$00010203040506$" + kKey,            // salt of 7 bytes
      "$olbkdf$scrypt$4096$8$4$" + std::string(130, '0') + "$" + kKey,  // salt of 65 bytes
      "$olbkdf$scrypt$04096$8$4$" + kSalt + "$" + kKey,            // leading zero
      "$olbkdf$scrypt$4095$8$4$" + kSalt + "$" + kKey,             // not a power of two
      "$olbkdf$scrypt$65536$8$4$" + kSalt + "$" + kKey,            // too much memory
      "$olbkdf$scrypt$1$8$4$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$4096$1$4$" + kSalt + "$" + kKey,             // r other than 8
      "$olbkdf$scrypt$4096$8$0$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$4096$8$17$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$18446744073709551616$8$4$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$99999999999999999999999$8$4$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$-4096$8$4$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$ 4096$8$4$" + kSalt + "$" + kKey,
      "$olbkdf$scrypt$$$$$",
      "$olbkdf$scrypt$",
      "$olbkdf$argon2$4096$8$4$" + kSalt + "$" + kKey,
      "$OLBKDF$scrypt$4096$8$4$" + kSalt + "$" + kKey,
  };
  for (const std::string& m : kMalformed) {
    EXPECT_FALSE(IsPasswordHash(m.c_str())) << m;
    EXPECT_FALSE(CanCheckPasswordHash(m.c_str())) << m;
    EXPECT_FALSE(VerifyPassword("WONDERLAND", m.c_str())) << m;
  }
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

// The yescrypt hashes that earlier builds stored (here with the library's default 16 MiB
// parameters) still verify on this system, which has the crypt library to check them.
TEST(Password, HashesOfEarlierBuildsStillVerify) {
  const char* stored = "$y$j9T$CZ2IY7yKmWntxZpyxUADh1$i/n0Yw4H20JMVCjkwGD5zjNXsIn9xvXWkEcN9ZRaW0.";
  EXPECT_TRUE(IsPasswordHash(stored));
  EXPECT_TRUE(CanCheckPasswordHash(stored));
  EXPECT_TRUE(VerifyPassword("WONDERLAND", stored));
  EXPECT_FALSE(VerifyPassword("WONDERLANd", stored));
}

}  // namespace
}  // namespace plat
