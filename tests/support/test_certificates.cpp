// Throwaway certificates made with the library directly, so that the tests can make
// expired ones and keys of other kinds than the server's own maker does.
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace olbtest {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(length));
}

}  // namespace

TestCertificate MakeTestCertificate(const TestCertificateSpec& spec) {
  constexpr int kRsaBits = 2048;
  TestCertificate made;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      spec.key == TestKeyKind::kEcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(kRsaBits),
      EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
  if (!key || !x509) {
    ADD_FAILURE() << "cannot make a test key";
    return made;
  }
  X509* x = x509.get();
  time_t now = std::time(nullptr);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(now & 0x7fffffff));
  ASN1_TIME_set(X509_getm_notBefore(x), now + time_t(spec.validFromOffset));
  ASN1_TIME_set(X509_getm_notAfter(x), now + time_t(spec.validUntilOffset));
  X509_set_pubkey(x, key.get());
  auto* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.host.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    ADD_FAILURE() << "cannot sign a test certificate";
    return made;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> certificate(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> privateKey(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certificate.get(), x);
  if (spec.keyPassword.empty()) {
    PEM_write_bio_PrivateKey(privateKey.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(privateKey.get(), key.get(), EVP_aes_128_cbc(),
                                  spec.keyPassword.data(), int(spec.keyPassword.size()), nullptr,
                                  nullptr);
  }
  made.certificatePem = BioText(certificate.get());
  made.keyPem = BioText(privateKey.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(x, EVP_sha256(), digest, &length);
  constexpr const char* kHex = "0123456789ABCDEF";
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) made.fingerprint.push_back(':');
    made.fingerprint.push_back(kHex[digest[i] >> 4]);
    made.fingerprint.push_back(kHex[digest[i] & 0xF]);
  }
  return made;
}

}  // namespace olbtest
