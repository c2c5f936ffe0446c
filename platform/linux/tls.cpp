// TLS on OpenSSL 3: the server context from a PEM pair, the self-signed maker, and the
// non-blocking session over a socket of ours (through a BIO that sends with MSG_NOSIGNAL).
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

namespace plat {
namespace {

// TLS 1.2's suites with an ephemeral key exchange and an AEAD cipher; TLS 1.3 has only such.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Key exchange groups in order of preference, X25519 first.
constexpr const char* kGroups = "X25519:P-256:P-384";
// Sessions of one context resume each other only.
constexpr unsigned char kSessionContext[] = "olbrek-https";
// The one protocol ALPN may select, in its wire form (length, then the name).
constexpr unsigned char kHttp11Alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// The length of a SHA-256 digest; Fingerprint refuses any other length.
constexpr size_t kFingerprintBytes = 32;
// The serial number is drawn with 16 * 8 - 1 = 127 bits, so its top bit stays clear and the
// encoded integer is positive within these 16 bytes.
constexpr int kSerialBytes = 16;
constexpr long kSecondsPerDay = 24L * 60 * 60;
constexpr size_t kErrorTextRoom = 256;

// One deleter for all the library types held here: overload resolution picks the matching free
// function from the pointer's type. A new type used with Owned needs its own overload.
struct Freer {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// The first error the library queued on this thread, in its words; the queue is emptied.
std::string TakeLibraryError() {
  unsigned long code = ERR_get_error();
  std::string text;
  // Code 0 means that nothing was queued; the caller then gets an empty string.
  if (code != 0) {
    char buffer[kErrorTextRoom];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

// A key file with a password cannot be opened by a server that runs unattended: refuse it
// instead of letting the library ask on the terminal.
int NoPassword(char*, int, int, void*) {
  // A password of length 0 makes the decryption fail, so an encrypted key ends in
  // LoadTlsPairFromPem as kKeyNotPem.
  return 0;
}

// Two upper-case digits per byte with colons between them: the bytes 0A FF give "0A:FF", and a
// 32-byte digest gives 64 + 31 = 95 characters.
std::string HexFingerprint(const unsigned char* digest, size_t length) {
  constexpr const char* kHex = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) text.push_back(':');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

// The digest covers the whole encoded certificate, signature included, so it has to be taken after
// signing. On failure `out` keeps its old value.
bool Fingerprint(X509* certificate, std::string* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != kFingerprintBytes)
    return false;
  *out = HexFingerprint(digest, length);
  return true;
}

// The certificate's time is in UTC, hence timegm; mktime would shift the result by the local time
// zone.
bool NotAfterUnix(X509* certificate, int64_t* out) {
  struct tm broken = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &broken) != 1) return false;
  *out = int64_t(timegm(&broken));
  return true;
}

// Walks the client's list until it meets http/1.1. For the 12 bytes of "h2" and "http/1.1", i = 0
// reads length 2 and moves on to 3; there length 8 ends at 3 + 1 + 8 = 12, still inside the list,
// and the name matches. The result points into the client's list and is not copied.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  // The client's list is length-prefixed names; anything malformed selects nothing.
  for (unsigned int i = 0; i < inLength;) {
    unsigned int length = in[i];
    // This check must come before the comparison: it keeps memcmp from reading past the end of the
    // list.
    if (length == 0 || i + 1 + length > inLength) break;
    // The array holds the length byte and the name, 9 bytes in all, so one comparison covers both.
    if (length + 1 == sizeof kHttp11Alpn && std::memcmp(in + i, kHttp11Alpn, length + 1) == 0) {
      *out = in + i + 1;
      *outLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  // No common protocol is no error: the handshake goes on without an ALPN answer.
  return SSL_TLSEXT_ERR_NOACK;
}

// The settings every context shares. Null (with the library's reason) when refused.
SSL_CTX* NewServerContext(std::string* detail) {
  // Owned until the end, so that the early returns free it; release() then hands the context to
  // the caller.
  Owned<SSL_CTX> context(SSL_CTX_new(TLS_server_method()));
  if (!context) {
    *detail = TakeLibraryError();
    return nullptr;
  }
  SSL_CTX* c = context.get();
  // The chain stops at the first setting refused, and the reason reported belongs to that one.
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(c, kTls12Ciphers) == 1 &&
            SSL_CTX_set1_groups_list(c, kGroups) == 1 &&
            SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1) == 1;
  if (!ok) {
    *detail = TakeLibraryError();
    return nullptr;
  }
  // Renegotiation of any kind is off; a client that asks is answered with the
  // no_renegotiation alert.
  SSL_CTX_set_options(
      c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Setting options only adds bits, so these two have to be taken away explicitly. The second
  // would let TLS 1.3 resume a session without a fresh key exchange.
  SSL_CTX_clear_options(c, SSL_OP_ALLOW_CLIENT_RENEGOTIATION | SSL_OP_ALLOW_NO_DHE_KEX);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  // A loop offers the same buffer again after a wait, not always at the same address.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  return context.release();
}

// The socket BIO: our descriptor, sends that never raise SIGPIPE, and the retry flags the
// library reads as want-read and want-write.
int SocketOf(BIO* bio) {
  // The data pointer itself carries the descriptor's number, put there by TlsSession::Start; it
  // points to nothing and must not be dereferenced or freed.
  return int(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int length) {
  // A flag left from an earlier call would make a real error look like a wait.
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    // MSG_DONTWAIT makes this one call non-blocking whatever mode the socket is in. With
    // MSG_NOSIGNAL a closed peer shows as an error in errno, which StatusOf turns into text.
    n = ::send(SocketOf(bio), data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return int(n);
}

// The counterpart of BioWrite. A result of 0 is the peer's end of stream: it is passed on without
// a retry flag, so the library does not wait for more.
int BioRead(BIO* bio, char* destination, int capacity) {
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(SocketOf(bio), destination, size_t(capacity), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return int(n);
}

// The library flushes after its handshake messages and takes 0 for a failure, so the flush must be
// answered with 1.
long BioControl(BIO*, int command, long, void*) {
  // Sends are not buffered here: a flush has nothing to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The library refuses to read or write through a BIO that is not marked as initialised. There is
// no destroy callback, so freeing the BIO leaves the descriptor open.
int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built on the first call and shared by all sessions for the life of the process; the static's
// initialisation runs once even when several threads arrive together. A null result is kept too,
// and Start then returns -1.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "olbrek socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Adds one subject alternative name: an address entry when the text parses as an IP address,
// otherwise a DNS entry. On success `names` owns the entry; on failure it is freed here.
bool AddName(GENERAL_NAMES* names, const std::string& host) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (name == nullptr) return false;
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  if (address != nullptr) {
    // The entry takes over the address, so freeing the entry later frees both. The same holds for
    // the DNS string below.
    GENERAL_NAME_set0_value(name, GEN_IPADD, address);
  } else {
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    if (dns == nullptr || ASN1_STRING_set(dns, host.data(), int(host.size())) != 1) {
      ASN1_IA5STRING_free(dns);
      GENERAL_NAME_free(name);
      return false;
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, dns);
  }
  // The push returns the new number of entries, so 0 means failure and the entry is still ours.
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

// A fixed extension of the self-signed certificate (no text of the user's is in `value`).
bool AddExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject because it signs itself. The "hash" key identifier
  // is computed from the subject's public key, so that key must be set before this is called.
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // The certificate gets a copy, and ours is freed on return; -1 appends it after the extensions
  // already there.
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

std::string PemOf(X509* certificate) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return std::string();
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed. An
  // empty string tells the caller of a failure.
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(length));
}

std::string PemOf(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted; LoadTlsPairFromPem, which supplies no
  // password, can read it back.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::string();
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(length));
}

// Checks length and characters, not the structure of the name. The colon admits IPv6 addresses and
// the star wildcard names.
bool ValidHostName(const std::string& host) {
  constexpr size_t kMaxHostLength = 253;
  if (host.empty() || host.size() > kMaxHostLength) return false;
  for (char c : host) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '.' && c != '*' && c != ':') return false;
  }
  return true;
}

}  // namespace

// Null means that there is no obstacle: TLS is available here.
const char* TlsUnavailableReason() {
  return nullptr;
}

bool FileReadableByOthers(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  // Read permission for the group or for everyone counts: mode 0640 gives true, 0600 false. A file
  // that cannot be examined has already given false.
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

TlsServerContext::TlsServerContext(TlsServerContext&& other) noexcept : native_(other.native_) {
  other.native_ = nullptr;
}

TlsServerContext& TlsServerContext::operator=(TlsServerContext&& other) noexcept {
  // Without this test, assigning an object to itself would free the context it is meant to keep.
  if (this != &other) {
    Release();
    native_ = std::exchange(other.native_, nullptr);
  }
  return *this;
}

// May be called repeatedly, as the pointer is cleared. The library counts references, so sessions
// already started keep the context alive until they are freed.
void TlsServerContext::Release() {
  if (native_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(native_));
  native_ = nullptr;
}

// Checks in a fixed order, and the first failure decides the error: sizes, leaf, chain, key,
// match, expiry, then the library's own rules. `out` changes only on full success, and may be null
// to check a pair without keeping it.
TlsLoadResult LoadTlsPairFromPem(const std::string& certificatePem, const std::string& keyPem,
                                 int64_t nowUnix, TlsServerContext* out) {
  TlsLoadResult result;
  ERR_clear_error();
  // The library's queue is emptied in any case, but a detail set beforehand wins over its words.
  auto fail = [&result](TlsLoadError error) {
    result.error = error;
    std::string words = TakeLibraryError();
    if (result.detail.empty()) result.detail = words;
    return result;
  };
  if (certificatePem.size() > kTlsMaxPemBytes || keyPem.size() > kTlsMaxPemBytes ||
      certificatePem.size() > size_t(INT_MAX) || keyPem.size() > size_t(INT_MAX))
    return fail(certificatePem.size() > kTlsMaxPemBytes ? TlsLoadError::kCertificateUnreadable
                                                        : TlsLoadError::kKeyUnreadable);

  // The BIO reads the caller's string in place and takes its length as an int, hence the INT_MAX
  // test above.
  Owned<BIO> certificates(BIO_new_mem_buf(certificatePem.data(), int(certificatePem.size())));
  if (!certificates) return fail(TlsLoadError::kLibrary);
  // The first certificate of the file is the server's own. Reading moves the BIO forward, so the
  // loop below starts at the second one, which is why its index begins at 2.
  Owned<X509> leaf(PEM_read_bio_X509(certificates.get(), nullptr, NoPassword, nullptr));
  if (!leaf) return fail(TlsLoadError::kCertificateNotPem);
  if (!Fingerprint(leaf.get(), &result.fingerprint) ||
      !NotAfterUnix(leaf.get(), &result.notAfterUnix))
    return fail(TlsLoadError::kCertificateNotPem);

  std::string detail;
  Owned<SSL_CTX> context(NewServerContext(&detail));
  if (!context) {
    result.detail = detail;
    return fail(TlsLoadError::kLibrary);
  }
  // The chain: every further certificate of the file, in order.
  for (int index = 2;; ++index) {
    X509* next = PEM_read_bio_X509(certificates.get(), nullptr, NoPassword, nullptr);
    if (next == nullptr) {
      // The reader reports the end of the file as an error too: no further start line. Any other
      // code means a damaged block, which must not pass for the end.
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the file
        break;
      }
      result.detail =
          "certificate " + std::to_string(index) + " of the file: " + TakeLibraryError();
      return fail(TlsLoadError::kCertificateNotPem);
    }
    // On success the context owns the certificate; it is freed here only when it was refused.
    if (SSL_CTX_add0_chain_cert(context.get(), next) != 1) {
      X509_free(next);
      return fail(TlsLoadError::kLibrary);
    }
  }

  Owned<BIO> keyBio(BIO_new_mem_buf(keyPem.data(), int(keyPem.size())));
  if (!keyBio) return fail(TlsLoadError::kLibrary);
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassword, nullptr));
  if (!key) return fail(TlsLoadError::kKeyNotPem);
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    // Emptied first, so the detail stays empty: kKeyMismatch says enough.
    ERR_clear_error();
    return fail(TlsLoadError::kKeyMismatch);
  }
  // A certificate that ends exactly now counts as expired, so the difference below is at least 1.
  if (result.notAfterUnix <= nowUnix) return fail(TlsLoadError::kExpired);
  result.expiresSoon = result.notAfterUnix - nowUnix < kTlsExpiryNoteSeconds;
  // The library's own rules last: a key too weak for its security level, a digest it
  // no longer trusts.
  if (SSL_CTX_use_certificate(context.get(), leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1)
    return fail(TlsLoadError::kLibrary);
  ERR_clear_error();
  if (out != nullptr) {
    // Frees the context `out` held before; overwriting the pointer alone would leak it.
    out->Release();
    out->native_ = context.release();
  }
  return result;
}

// Makes a P-256 key and a certificate signed with it, valid from `nowUnix` for `days` days.
// Returns 0, or -1 for a bad argument or a library failure; `out` is written only on success.
int MakeSelfSignedPair(const std::vector<std::string>& hosts, int days, int64_t nowUnix,
                       SelfSignedPair* out) {
  if (days < 1 || days > kSelfSignedMaxDays) return -1;
  std::vector<std::string> names = hosts;
  if (names.empty()) names.emplace_back("localhost");
  for (const std::string& host : names)
    if (!ValidHostName(host)) return -1;
  ERR_clear_error();
  // An elliptic curve key that only signs, in line with the digitalSignature usage below; the
  // session keys come from the ephemeral exchange.
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  Owned<X509> certificate(X509_new());
  Owned<BIGNUM> serial(BN_new());
  if (!key || !certificate || !serial) return ERR_clear_error(), -1;
  X509* x = certificate.get();
  // The version field counts from zero, so 2 stands for version 3, the one that allows extensions.
  constexpr long kVersion3 = 2;
  // Each step runs only if those before it succeeded. The end is `nowUnix` plus whole days: 30
  // days add 30 * 86400 = 2592000 seconds.
  bool ok =
      X509_set_version(x, kVersion3) == 1 &&
      BN_rand(serial.get(), kSerialBytes * CHAR_BIT - 1, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ==
          1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr &&
      ASN1_TIME_set(X509_getm_notBefore(x), time_t(nowUnix)) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(x), time_t(nowUnix + days * kSecondsPerDay)) != nullptr &&
      X509_set_pubkey(x, key.get()) == 1;
  // Points into the certificate and is not freed here. Used as issuer as well, it makes the
  // certificate self-issued.
  X509_NAME* subject = X509_get_subject_name(x);
  ok = ok &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(x, subject) == 1;
  Owned<GENERAL_NAMES> alternatives(GENERAL_NAMES_new());
  ok = ok && alternatives != nullptr;
  // The first host is listed here too, although it is already the common name: clients match
  // against these alternative names.
  for (size_t i = 0; ok && i < names.size(); ++i) ok = AddName(alternatives.get(), names[i]);
  // Signing comes last because the signature covers all the fields and extensions; it returns the
  // signature's size, hence the test for more than 0.
  ok = ok && X509_add1_ext_i2d(x, NID_subject_alt_name, alternatives.get(), 0, 0) == 1 &&
       AddExtension(x, NID_basic_constraints, "critical,CA:FALSE") &&
       AddExtension(x, NID_key_usage, "critical,digitalSignature") &&
       AddExtension(x, NID_ext_key_usage, "serverAuth") &&
       AddExtension(x, NID_subject_key_identifier, "hash") &&
       X509_sign(x, key.get(), EVP_sha256()) > 0;
  SelfSignedPair pair;
  ok = ok && Fingerprint(x, &pair.fingerprint) && NotAfterUnix(x, &pair.notAfterUnix);
  if (ok) {
    pair.certificatePem = PemOf(x);
    pair.keyPem = PemOf(key.get());
    ok = !pair.certificatePem.empty() && !pair.keyPem.empty();
  }
  ERR_clear_error();
  if (!ok) return -1;
  *out = std::move(pair);
  return 0;
}

TlsSession::TlsSession(TlsSession&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)), failure_(std::move(other.failure_)) {}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    Release();
    native_ = std::exchange(other.native_, nullptr);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

// Frees the session together with its BIO but sends nothing to the peer: the closing alert is
// Close's work, and must come before this.
void TlsSession::Release() {
  if (native_ != nullptr) SSL_free(static_cast<SSL*>(native_));
  native_ = nullptr;
}

// Prepares a server session without any traffic; Handshake does the first exchange. A session
// already held is freed first, so an object can be used again.
int TlsSession::Start(const TlsServerContext& context, const Socket& socket) {
  Release();
  failure_.clear();
  if (!context.valid() || !socket.valid()) return -1;
  BIO_METHOD* method = SocketMethod();
  if (method == nullptr) return -1;
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context.native_));
  BIO* bio = BIO_new(method);
  if (ssl == nullptr || bio == nullptr) {
    // Until SSL_set_bio joins them the two are freed separately; both functions accept null, so it
    // does not matter which one failed.
    SSL_free(ssl);
    BIO_free(bio);
    failure_ = TakeLibraryError();
    return -1;
  }
  // Only the descriptor's number is kept, so the caller must leave the socket open as long as the
  // session is in use.
  BIO_set_data(bio, reinterpret_cast<void*>(socket.native()));
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO; the socket stays the caller's
  SSL_set_accept_state(ssl);
  native_ = ssl;
  return 0;
}

// What the last call's result means, with the reason kept for kFailed.
static TlsStatus StatusOf(SSL* ssl, int rc, std::string* failure) {
  // The answer depends on this thread's error queue as well as on `rc`. The callers therefore
  // clear the queue and errno before their call, and nothing may come between that call and this
  // one.
  int error = SSL_get_error(ssl, rc);
  switch (error) {
    // For both wants the caller waits until the socket is ready and repeats the same call.
    case SSL_ERROR_WANT_READ:
      return TlsStatus::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStatus::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return TlsStatus::kClosed;
    case SSL_ERROR_SYSCALL:
      // An end of the stream without close_notify, or a network error.
      if (ERR_peek_error() == 0 && errno == 0) return TlsStatus::kClosed;
      *failure = ERR_peek_error() != 0 ? TakeLibraryError() : std::string(std::strerror(errno));
      ERR_clear_error();
      return TlsStatus::kFailed;
    default: {
      unsigned long code = ERR_peek_error();
      // The library may also report a stream that ends without close_notify as this protocol
      // error. It is treated like the case above, so kClosed does not tell whether the peer sent
      // its alert.
      if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
          ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return TlsStatus::kClosed;
      }
      *failure = TakeLibraryError();
      return TlsStatus::kFailed;
    }
  }
}

TlsStatus TlsSession::Fail() {
  // A reason kept from earlier, such as Start's, is not overwritten.
  if (failure_.empty()) failure_ = "no session";
  return TlsStatus::kFailed;
}

TlsStatus TlsSession::Handshake() {
  if (native_ == nullptr) return Fail();
  SSL* ssl = static_cast<SSL*>(native_);
  ERR_clear_error();
  // A stale errno would make StatusOf report a plain end of the stream as a failure.
  errno = 0;
  int rc = SSL_do_handshake(ssl);
  if (rc == 1) return TlsStatus::kDone;
  return StatusOf(ssl, rc, &failure_);
}

// Gives what is available, up to `capacity`, and may leave more inside the library. Waiting on the
// socket does not show those bytes, so HasBuffered should be asked first.
TlsStatus TlsSession::Read(void* destination, size_t capacity, size_t* count) {
  *count = 0;
  if (native_ == nullptr) return Fail();
  SSL* ssl = static_cast<SSL*>(native_);
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  int rc = SSL_read_ex(ssl, destination, capacity, &got);
  if (rc == 1) {
    *count = got;
    return TlsStatus::kDone;
  }
  return StatusOf(ssl, rc, &failure_);
}

// May take only part of the data: `count` says how much, and the caller offers the rest again.
// After a want nothing is counted, and the same data must be offered once more.
TlsStatus TlsSession::Write(const void* data, size_t length, size_t* count) {
  *count = 0;
  if (native_ == nullptr) return Fail();
  SSL* ssl = static_cast<SSL*>(native_);
  ERR_clear_error();
  errno = 0;
  size_t written = 0;
  int rc = SSL_write_ex(ssl, data, length, &written);
  if (rc == 1) {
    *count = written;
    return TlsStatus::kDone;
  }
  return StatusOf(ssl, rc, &failure_);
}

// Sends the closing alert; a want means calling again. The session stays allocated until Release.
TlsStatus TlsSession::Close() {
  if (native_ == nullptr) return Fail();
  SSL* ssl = static_cast<SSL*>(native_);
  ERR_clear_error();
  errno = 0;
  int rc = SSL_shutdown(ssl);
  // 0: our alert is out, the peer's is not awaited; 1: both are done.
  if (rc >= 0) return TlsStatus::kDone;
  return StatusOf(ssl, rc, &failure_);
}

std::string TlsSession::Protocol() const {
  return native_ == nullptr ? std::string() : SSL_get_version(static_cast<SSL*>(native_));
}

std::string TlsSession::Cipher() const {
  if (native_ == nullptr) return std::string();
  const char* name = SSL_get_cipher_name(static_cast<SSL*>(native_));
  return name == nullptr ? std::string() : name;
}

bool TlsSession::HasBuffered() const {
  // Also true for bytes received but not yet decrypted, so a Read that follows may still answer
  // kWantRead.
  return native_ != nullptr && SSL_has_pending(static_cast<SSL*>(native_)) == 1;
}

bool TlsSession::Resumed() const {
  return native_ != nullptr && SSL_session_reused(static_cast<SSL*>(native_)) == 1;
}

std::string TlsSession::SelectedAlpn() const {
  if (native_ == nullptr) return std::string();
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(native_), &data, &length);
  // The name is not null-terminated, so its length is needed. With SelectAlpn as the chooser the
  // result is "http/1.1", or empty when nothing was selected.
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace plat
