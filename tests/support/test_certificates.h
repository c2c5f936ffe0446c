// Throwaway certificates for the tests, made at run time: never a committed key.
#pragma once

#include <cstdint>
#include <string>

namespace olbtest {

enum class TestKeyKind { kEcP256, kRsa2048 };

struct TestCertificateSpec {
  TestKeyKind key = TestKeyKind::kEcP256;
  int64_t validFromOffset = -60;                   // seconds from now
  int64_t validUntilOffset = int64_t(90) * 86400;  // seconds from now; negative: expired
  std::string host = "localhost";
  std::string keyPassword;  // non-empty: the key PEM is encrypted with it
};

struct TestCertificate {
  std::string certificatePem;
  std::string keyPem;
  std::string fingerprint;  // SHA-256 of the certificate, "AB:CD:..."
};

// Makes a self-signed certificate by `spec`; fails the test (and returns empty texts) when
// the library cannot.
TestCertificate MakeTestCertificate(const TestCertificateSpec& spec = TestCertificateSpec());

}  // namespace olbtest
