// Throwaway certificates made with the library directly, so that the tests can make
// expired ones, keys of other kinds than the server's own maker does, and a chain from an
// authority of the test's own.
#include "tests/support/test_certificates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace olbtest {
namespace {

// The cast makes the product 64-bit: 365 * 86400 = 31,536,000 seconds, counted from the moment the
// authority is made.
constexpr int64_t kAuthorityLifetimeSeconds = int64_t(365) * 86400;
constexpr int64_t kRevocationListLifetimeSeconds = int64_t(30) * 86400;
// 16 bytes stay below the 20 octets that X.509 allows for a serial number.
constexpr int kSerialBytes = 16;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
// copied by length and may outlive the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(length));
}

std::string CertificatePem(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), x);
  return BioText(bio.get());
}

// With no cipher and no password the key is written unencrypted, which lets ReadKey load an
// authority's key again without a password.
std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

// Hashes the certificate's DER form with SHA-256. The 32 bytes become 64 upper-case digits with 31
// colons between them, 95 characters in all; a byte 0xA7 gives "A7".
std::string Fingerprint(X509* x) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(x, EVP_sha256(), digest, &length);
  constexpr const char* kHex = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text.push_back(':');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

// A random positive serial number, as authorities give them.
void SetRandomSerial(X509* x) {
  unsigned char bytes[kSerialBytes];
  RAND_bytes(bytes, sizeof bytes);
  // Clearing the top bit keeps the number positive, and setting the lowest bit of the same byte
  // keeps it from being zero, so the serial always takes all 16 bytes: 0x80 becomes 0x00, then
  // 0x01.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  // Fills the serial number object that the certificate owns, so only the BIGNUM is left to free.
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x));
  BN_free(number);
}

// Adds the extension `nid` with its value in the library's configuration form; false when
// the library refuses it.
bool AddExtension(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // The context supplies the keys that some values are computed from: "hash" reads the public key
  // of `x`, and "keyid:always" reads the key identifier of `issuer`. Both must be in place before
  // the call. A self-signed certificate passes itself as issuer.
  X509V3_set_ctx(&context, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  // The certificate takes a copy, appended at the end because of -1, so the extension is freed
  // here whether or not it was added.
  bool added = X509_add_ext(x, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// The BIO reads straight from `pem` without copying it. Text that holds no readable key gives a
// null pointer, which the callers check.
KeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

X509Ptr ReadCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// "DNS:name" or "IP:address" for each host.
std::string AlternativeNames(const std::vector<std::string>& hosts) {
  std::string names;
  for (const std::string& host : hosts) {
    if (!names.empty()) names += ",";
    bool address = host.find(':') != std::string::npos ||
                   host.find_first_not_of("0123456789.") == std::string::npos;
    names += (address ? "IP:" : "DNS:") + host;
  }
  return names;
}

}  // namespace

// Makes a self-signed certificate without extensions. A failure is reported to the running test
// but does not stop it; the caller then gets empty strings.
TestCertificate MakeTestCertificate(const TestCertificateSpec& spec) {
  constexpr int kRsaBits = 2048;
  TestCertificate made;
  KeyPtr key(spec.key == TestKeyKind::kEcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(kRsaBits),
             EVP_PKEY_free);
  X509Ptr x509(X509_new(), X509_free);
  if (!key || !x509) {
    ADD_FAILURE() << "cannot make a test key";
    return made;
  }
  X509* x = x509.get();
  time_t now = std::time(nullptr);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  // The mask keeps the value within 31 bits, so it stays non-negative where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(now & 0x7fffffff));
  // Both offsets are seconds from now and may be negative: a validUntilOffset of -3600 gives a
  // certificate that expired an hour ago.
  ASN1_TIME_set(X509_getm_notBefore(x), now + time_t(spec.validFromOffset));
  ASN1_TIME_set(X509_getm_notAfter(x), now + time_t(spec.validUntilOffset));
  X509_set_pubkey(x, key.get());
  auto* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.host.c_str()), -1, -1, 0);
  // Copies the subject as it stands, so the name entry has to be added first.
  X509_set_issuer_name(x, name);
  // The signature covers all fields set above, so it comes last; a later change to a field would
  // make it invalid.
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    ADD_FAILURE() << "cannot sign a test certificate";
    return made;
  }
  made.certificatePem = CertificatePem(x);
  if (spec.keyPassword.empty()) {
    made.keyPem = KeyPem(key.get());
  } else {
    BioPtr privateKey(BIO_new(BIO_s_mem()), BIO_free);
    // Writes the encrypted PKCS #8 form. The password is passed directly with its length, so no
    // callback has to ask for it.
    PEM_write_bio_PKCS8PrivateKey(privateKey.get(), key.get(), EVP_aes_128_cbc(),
                                  spec.keyPassword.data(), int(spec.keyPassword.size()), nullptr,
                                  nullptr);
    made.keyPem = BioText(privateKey.get());
  }
  made.fingerprint = Fingerprint(x);
  return made;
}

TestAuthority MakeTestAuthority(const std::string& name) {
  TestAuthority made;
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509Ptr x509(X509_new(), X509_free);
  if (!key || !x509) {
    ADD_FAILURE() << "cannot make a test authority's key";
    return made;
  }
  X509* x = x509.get();
  time_t now = std::time(nullptr);
  X509_set_version(x, 2);
  SetRandomSerial(x);
  // Starting a minute back keeps the certificate valid for a checker whose clock is slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  ASN1_TIME_set(X509_getm_notAfter(x), now + time_t(kAuthorityLifetimeSeconds));
  X509_set_pubkey(x, key.get());
  auto* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Olbrek tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  // pathlen:0 lets this authority sign server certificates but no further authorities, and cRLSign
  // covers the lists of MakeRevocationList. The key identifier is a hash of the public key set
  // above. The first refused extension ends the chain, before anything is signed.
  if (!AddExtension(x, x, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !AddExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(x, x, NID_subject_key_identifier, "hash") ||
      X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    ADD_FAILURE() << "cannot sign a test authority";
    return made;
  }
  made.certificatePem = CertificatePem(x);
  made.keyPem = KeyPem(key.get());
  return made;
}

TestCertificate MakeSignedCertificate(const TestAuthority& authority,
                                      const TestServerCertificateSpec& spec) {
  TestCertificate made;
  KeyPtr authorityKey = ReadKey(authority.keyPem);
  X509Ptr issuer = ReadCertificate(authority.certificatePem);
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509Ptr x509(X509_new(), X509_free);
  // An authority whose making failed has empty PEM texts, which read as null and end here. The
  // check for hosts protects the use of hosts[0] below.
  if (!authorityKey || !issuer || !key || !x509 || spec.hosts.empty()) {
    ADD_FAILURE() << "cannot make a test server certificate: no authority, key or name";
    return made;
  }
  X509* x = x509.get();
  time_t now = std::time(nullptr);
  X509_set_version(x, 2);
  SetRandomSerial(x);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  ASN1_TIME_set(X509_getm_notAfter(x), now + time_t(spec.validUntilOffset));
  X509_set_pubkey(x, key.get());
  auto* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.hosts[0].c_str()), -1, -1,
                             0);
  // Checkers find the issuer by name, so this must equal the authority's subject.
  X509_set_issuer_name(x, X509_get_subject_name(issuer.get()));
  // The authority key identifier is taken from the issuer's subject key identifier, which
  // MakeTestAuthority adds. The revocation address is added only when the spec gives one.
  bool extended =
      AddExtension(x, issuer.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(x, issuer.get(), NID_key_usage, "critical,digitalSignature") &&
      AddExtension(x, issuer.get(), NID_ext_key_usage, "serverAuth") &&
      AddExtension(x, issuer.get(), NID_subject_key_identifier, "hash") &&
      AddExtension(x, issuer.get(), NID_authority_key_identifier, "keyid:always") &&
      AddExtension(x, issuer.get(), NID_subject_alt_name, AlternativeNames(spec.hosts)) &&
      (spec.crlUrl.empty() ||
       AddExtension(x, issuer.get(), NID_crl_distribution_points, "URI:" + spec.crlUrl));
  // Signed with the authority's key, while the certificate carries the public half of its own new
  // key.
  if (!extended || X509_sign(x, authorityKey.get(), EVP_sha256()) <= 0) {
    ADD_FAILURE() << "cannot sign a test server certificate";
    return made;
  }
  made.certificatePem = CertificatePem(x);
  made.keyPem = KeyPem(key.get());
  made.fingerprint = Fingerprint(x);
  return made;
}

// Makes a signed list without entries, so it revokes no certificate. The result is DER, not PEM:
// binary bytes that may include zeros, so use the string's size. Empty on failure.
std::string MakeRevocationList(const TestAuthority& authority) {
  KeyPtr key = ReadKey(authority.keyPem);
  X509Ptr issuer = ReadCertificate(authority.certificatePem);
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> list(X509_CRL_new(), X509_CRL_free);
  if (!key || !issuer || !list) {
    ADD_FAILURE() << "cannot make a test revocation list";
    return "";
  }
  X509_CRL* crl = list.get();
  time_t now = std::time(nullptr);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> thisUpdate(ASN1_TIME_set(nullptr, now - 60),
                                                                   ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> nextUpdate(
      ASN1_TIME_set(nullptr, now + time_t(kRevocationListLifetimeSeconds)), ASN1_TIME_free);
  // Counted from zero as well: 1 means a version 2 list.
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.get()));
  // The set1 calls copy the times, so both pointers still free their own.
  X509_CRL_set1_lastUpdate(crl, thisUpdate.get());
  X509_CRL_set1_nextUpdate(crl, nextUpdate.get());
  if (X509_CRL_sign(crl, key.get(), EVP_sha256()) <= 0) {
    ADD_FAILURE() << "cannot sign a test revocation list";
    return "";
  }
  // A null pointer makes the library allocate the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int length = i2d_X509_CRL(crl, &der);
  if (length <= 0) return "";
  std::string bytes(reinterpret_cast<const char*>(der), size_t(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace olbtest
