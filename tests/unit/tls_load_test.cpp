// Loading certificate pairs through the platform's TLS: what each broken pair is refused
// for, the notes of a pair that loads, and the self-signed maker's pairs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/tls.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

using plat::TlsLoadError;

constexpr int64_t kDay = 86400;

int64_t Now() {
  return plat::UnixTimeMs() / 1000;
}

TEST(TlsLoad, EachBrokenPairIsRefusedForItsOwnReason) {
  const TestCertificate good = MakeTestCertificate();
  const TestCertificate other = MakeTestCertificate();
  TestCertificateSpec rsaSpec;
  rsaSpec.key = TestKeyKind::kRsa2048;
  const TestCertificate rsa = MakeTestCertificate(rsaSpec);
  TestCertificateSpec expiredSpec;
  expiredSpec.validFromOffset = -30 * kDay;
  expiredSpec.validUntilOffset = -60;
  const TestCertificate expired = MakeTestCertificate(expiredSpec);
  TestCertificateSpec lockedSpec;
  lockedSpec.keyPassword = "secret";
  const TestCertificate locked = MakeTestCertificate(lockedSpec);
  const std::string brokenBlock =
      "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n";

  struct Case {
    const char* what;
    std::string certificate;
    std::string key;
    TlsLoadError error;
  } cases[] = {
      {"an EC pair", good.certificatePem, good.keyPem, TlsLoadError::kNone},
      {"an RSA pair", rsa.certificatePem, rsa.keyPem, TlsLoadError::kNone},
      {"a certificate with its chain", good.certificatePem + other.certificatePem, good.keyPem,
       TlsLoadError::kNone},
      {"text that is no PEM", "hello\n", good.keyPem, TlsLoadError::kCertificateNotPem},
      {"an empty certificate file", "", good.keyPem, TlsLoadError::kCertificateNotPem},
      {"a key where the certificate belongs", good.keyPem, good.keyPem,
       TlsLoadError::kCertificateNotPem},
      {"a broken block in the chain", good.certificatePem + brokenBlock, good.keyPem,
       TlsLoadError::kCertificateNotPem},
      {"a key file that is no PEM", good.certificatePem, "hello\n", TlsLoadError::kKeyNotPem},
      {"a certificate where the key belongs", good.certificatePem, good.certificatePem,
       TlsLoadError::kKeyNotPem},
      // A server that runs unattended cannot type the password: refused, never asked.
      {"a key that needs a password", locked.certificatePem, locked.keyPem,
       TlsLoadError::kKeyNotPem},
      {"another pair's key", good.certificatePem, other.keyPem, TlsLoadError::kKeyMismatch},
      {"the chain's key instead of the certificate's", good.certificatePem + other.certificatePem,
       other.keyPem, TlsLoadError::kKeyMismatch},
      {"an RSA key with an EC certificate", good.certificatePem, rsa.keyPem,
       TlsLoadError::kKeyMismatch},
      {"an expired certificate", expired.certificatePem, expired.keyPem, TlsLoadError::kExpired},
  };
  for (const Case& c : cases) {
    plat::TlsServerContext context;
    plat::TlsLoadResult result = plat::LoadTlsPairFromPem(c.certificate, c.key, Now(), &context);
    EXPECT_EQ(int(result.error), int(c.error)) << c.what << ": " << result.detail;
    EXPECT_EQ(context.valid(), c.error == TlsLoadError::kNone) << c.what;
    EXPECT_FALSE(result.keyReadableByOthers) << c.what;
  }
}

TEST(TlsLoad, APairThatLoadsTellsItsFingerprintAndExpiry) {
  struct Case {
    int64_t validUntil;
    bool expiresSoon;
  } cases[] = {
      {90 * kDay, false},       {15 * kDay, false}, {14 * kDay + 3600, false},
      {14 * kDay - 3600, true}, {10 * kDay, true},  {3600, true},
  };
  for (const Case& c : cases) {
    TestCertificateSpec spec;
    spec.validUntilOffset = c.validUntil;
    TestCertificate made = MakeTestCertificate(spec);
    int64_t now = Now();
    plat::TlsLoadResult result =
        plat::LoadTlsPairFromPem(made.certificatePem, made.keyPem, now, nullptr);
    ASSERT_TRUE(result.loaded()) << result.detail;
    EXPECT_EQ(result.expiresSoon, c.expiresSoon) << c.validUntil;
    EXPECT_EQ(result.fingerprint, made.fingerprint);
    EXPECT_NEAR(double(result.notAfterUnix), double(now + c.validUntil), 5.0);
  }
}

TEST(TlsLoad, FilesAreReadAndTheKeysPermissionsLookedAt) {
  TestDir dir;
  TestCertificate made = MakeTestCertificate();
  dir.Write("cert.pem", made.certificatePem);
  dir.Write("key.pem", made.keyPem);
  std::filesystem::create_directory(dir.path() / "folder.pem");
  namespace fs = std::filesystem;
  auto load = [&](const char* certificate, const char* key) {
    return plat::LoadTlsPair(dir.Path(certificate).c_str(), dir.Path(key).c_str(), Now(), nullptr);
  };

  fs::permissions(dir.path() / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
  plat::TlsLoadResult owned = load("cert.pem", "key.pem");
  EXPECT_TRUE(owned.loaded()) << owned.detail;
  EXPECT_FALSE(owned.keyReadableByOthers);
  for (fs::perms exposed : {fs::perms::group_read, fs::perms::others_read}) {
    fs::permissions(dir.path() / "key.pem", fs::perms::owner_read | exposed);
    plat::TlsLoadResult shared = load("cert.pem", "key.pem");
    EXPECT_TRUE(shared.loaded()) << shared.detail;
    EXPECT_TRUE(shared.keyReadableByOthers);
  }

  struct Case {
    const char* certificate;
    const char* key;
    TlsLoadError error;
  } cases[] = {
      {"missing.pem", "key.pem", TlsLoadError::kCertificateMissing},
      {"cert.pem", "missing.pem", TlsLoadError::kKeyMissing},
      {"no/such/folder.pem", "key.pem", TlsLoadError::kCertificateMissing},
      {"folder.pem", "key.pem", TlsLoadError::kCertificateUnreadable},
      {"cert.pem", "folder.pem", TlsLoadError::kKeyUnreadable},
      {"key.pem", "cert.pem", TlsLoadError::kCertificateNotPem},
  };
  for (const Case& c : cases)
    EXPECT_EQ(int(load(c.certificate, c.key).error), int(c.error)) << c.certificate << " " << c.key;
}

TEST(TlsLoad, TheSelfSignedMakerMakesAPairThatLoads) {
  int64_t now = Now();
  plat::SelfSignedPair pair;
  ASSERT_EQ(plat::MakeSelfSignedPair({"localhost", "127.0.0.1", "::1"}, 30, now, &pair), 0);
  EXPECT_EQ(pair.notAfterUnix, now + 30 * kDay);
  EXPECT_EQ(pair.fingerprint.size(), size_t(95));
  EXPECT_NE(pair.keyPem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  plat::TlsServerContext context;
  plat::TlsLoadResult result =
      plat::LoadTlsPairFromPem(pair.certificatePem, pair.keyPem, now, &context);
  ASSERT_TRUE(result.loaded()) << result.detail;
  EXPECT_TRUE(context.valid());
  EXPECT_EQ(result.fingerprint, pair.fingerprint);
  EXPECT_EQ(result.notAfterUnix, pair.notAfterUnix);

  // Two pairs never share a key or a fingerprint.
  plat::SelfSignedPair second;
  ASSERT_EQ(plat::MakeSelfSignedPair({}, 1, now, &second), 0);
  EXPECT_NE(second.fingerprint, pair.fingerprint);
  EXPECT_NE(second.keyPem, pair.keyPem);

  struct Refused {
    std::vector<std::string> hosts;
    int days;
  } refused[] = {
      {{"localhost"}, 0},
      {{"localhost"}, plat::kSelfSignedMaxDays + 1},
      {{"a,DNS:evil.example"}, 30},
      {{"white space"}, 30},
      {{""}, 30},
  };
  for (const Refused& r : refused) {
    plat::SelfSignedPair none;
    EXPECT_EQ(plat::MakeSelfSignedPair(r.hosts, r.days, now, &none), -1)
        << (r.hosts.empty() ? "" : r.hosts[0]) << " " << r.days;
  }
}

}  // namespace
}  // namespace olbtest
