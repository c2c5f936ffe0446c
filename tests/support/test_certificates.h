// Throwaway certificates for the tests, made at run time: never a committed key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// A certificate authority made for one test run, which signs the server's certificate as a
// real one would: clients that trust it (curl --cacert, testssl.sh --add-ca, a browser's
// certificate database) check the server's certificate without any exception.
struct TestAuthority {
  std::string certificatePem;
  std::string keyPem;
};

struct TestServerCertificateSpec {
  // The names the certificate is for (subject alternative names): DNS names, or IPv4 and
  // IPv6 addresses in their text form. The first is also the common name.
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  int64_t validUntilOffset = int64_t(90) * 86400;  // seconds from now
  std::string crlUrl;  // non-empty: where the authority's revocation list is published
};

// Makes an authority (ECDSA P-256, valid a year); fails the test (and returns empty texts)
// when the library cannot.
TestAuthority MakeTestAuthority(const std::string& name = "Olbrek Test Authority");
// Makes a server certificate by `spec` signed by `authority`: ECDSA P-256, for TLS servers
// only (no authority itself).
TestCertificate MakeSignedCertificate(const TestAuthority& authority,
                                      const TestServerCertificateSpec& spec);
// The authority's revocation list, revoking nothing, in DER (as served over HTTP).
std::string MakeRevocationList(const TestAuthority& authority);

}  // namespace olbtest
