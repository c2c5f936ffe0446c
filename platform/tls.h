// TLS for the server side of a connection: a context made from a certificate pair (PEM files,
// or a self-signed pair made in memory), and a session over one connected socket that never
// waits, so that an event loop can drive it. No code above this header names the library
// behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace plat {

// A certificate whose end is this close draws a note: it is time to renew it.
inline constexpr int64_t kTlsExpiryNoteSeconds = int64_t(14) * 24 * 60 * 60;
// The longest PEM file the loader reads (a certificate with a long chain is a few KiB).
inline constexpr size_t kTlsMaxPemBytes = size_t(1) << 20;

// Why a certificate pair could not be loaded.
enum class TlsLoadError {
  kNone,
  kCertificateMissing,     // no file by that name
  kCertificateUnreadable,  // there, but cannot be read (permissions, a folder, too large)
  kCertificateNotPem,      // holds no PEM certificate the library can read
  kKeyMissing,
  kKeyUnreadable,
  kKeyNotPem,    // holds no PEM private key the library can read
  kKeyMismatch,  // the key is not the certificate's
  kExpired,      // the certificate's last day has passed
  kLibrary,      // the library refused the pair for another reason (detail says which)
  kUnavailable,  // this build has no TLS
};

// What one load found out.
struct TlsLoadResult {
  TlsLoadError error = TlsLoadError::kNone;
  std::string detail;  // the library's or the system's own words, may be empty
  // Notes: the pair loads, but something is probably not meant.
  bool expiresSoon = false;          // within kTlsExpiryNoteSeconds
  bool keyReadableByOthers = false;  // another user than the file's owner may read the key
  // The first certificate's SHA-256 fingerprint ("AB:CD:...", 95 characters) and its last
  // valid moment (seconds since 1970 UTC); filled whenever the certificate was read.
  std::string fingerprint;
  int64_t notAfterUnix = 0;
  bool loaded() const { return error == TlsLoadError::kNone; }
};

// Null when this build can serve TLS; otherwise why not, as a sentence for the user.
const char* TlsUnavailableReason();

// One short English sentence for `error` ("the key does not match the certificate").
const char* TlsLoadErrorText(TlsLoadError error);

// The protocol the library settles on: TLS 1.2 and 1.3 only, forward-secret key exchanges
// only, no compression, no renegotiation asked for by the client, session resumption on,
// and ALPN that selects "http/1.1" when the client offers it and nothing otherwise.
class TlsServerContext {
 public:
  TlsServerContext() = default;
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;
  TlsServerContext(TlsServerContext&& other) noexcept;
  TlsServerContext& operator=(TlsServerContext&& other) noexcept;
  ~TlsServerContext() { Release(); }
  [[nodiscard]] bool valid() const { return native_ != nullptr; }
  void* native() const { return native_; }
  void Release();

 private:
  friend class TlsSession;
  friend TlsLoadResult LoadTlsPairFromPem(const std::string&, const std::string&, int64_t,
                                          TlsServerContext*);
  void* native_ = nullptr;
};

// Loads the certificate file (PEM: the certificate, then its chain) and the key file (PEM)
// into `out` (when given; null only checks the pair), judging expiry against `nowUnix`
// (seconds since 1970 UTC). The result says what failed, or which notes apply.
TlsLoadResult LoadTlsPair(const char* certificatePath, const char* keyPath, int64_t nowUnix,
                          TlsServerContext* out);
// The same from the files' bytes. keyReadableByOthers is never set.
// (LoadTlsPair reads the files and asks the backend about the key's permissions, then loads
// the bytes as this does.)
TlsLoadResult LoadTlsPairFromPem(const std::string& certificatePem, const std::string& keyPem,
                                 int64_t nowUnix, TlsServerContext* out);

// True when a user other than the owner of the file `path` may read it.
bool FileReadableByOthers(const char* path);

// A self-signed certificate and its key, made for people who have none.
struct SelfSignedPair {
  std::string certificatePem;
  std::string keyPem;  // secret: store it readable by its owner only
  std::string fingerprint;
  int64_t notAfterUnix = 0;
};
inline constexpr int kSelfSignedMaxDays = 3650;
// Makes an ECDSA P-256 certificate for `hosts` (DNS names or IP addresses, each one a
// subject alternative name; the first is the subject's name, "localhost" when none),
// valid from `nowUnix` for `days` days (1 to kSelfSignedMaxDays). 0, or -1.
[[nodiscard]] int MakeSelfSignedPair(const std::vector<std::string>& hosts, int days,
                                     int64_t nowUnix, SelfSignedPair* out);

// What a step of a session came to. Every step returns at once; after kWantRead the step is
// tried again once the socket is readable, after kWantWrite once it is writable.
enum class TlsStatus {
  kDone,  // the step is complete (for Read and Write: some bytes moved)
  kWantRead,
  kWantWrite,
  kClosed,  // the peer ended the session in order (close_notify), or closed the socket
  kFailed,  // a protocol error, a refused handshake or a network error: drop the connection
};

// The server side of one TLS connection over a connected socket, which the caller keeps
// open for the session's whole life; the session's own receives and sends never wait,
// whether the socket waits in its other calls or not. Move-only; the destructor frees the
// session without a word to the peer (Close says goodbye first).
class TlsSession {
 public:
  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  TlsSession(TlsSession&& other) noexcept;
  TlsSession& operator=(TlsSession&& other) noexcept;
  ~TlsSession() { Release(); }
  [[nodiscard]] bool valid() const { return native_ != nullptr; }
  void Release();

  // Starts a session of `context` on `socket`; the context must outlive it. 0, or -1.
  [[nodiscard]] int Start(const TlsServerContext& context, const Socket& socket);
  // Runs the handshake as far as the socket allows.
  [[nodiscard]] TlsStatus Handshake();
  // Reads at most `capacity` decrypted bytes into `destination`; with kDone, `*count` (at
  // least 1) says how many.
  [[nodiscard]] TlsStatus Read(void* destination, size_t capacity, size_t* count);
  // Writes from `data`; with kDone, `*count` (at least 1) bytes were taken. After kWantRead
  // or kWantWrite the same bytes must be offered again.
  [[nodiscard]] TlsStatus Write(const void* data, size_t length, size_t* count);
  // Sends the close_notify alert: kDone once it is out, kWantWrite while the socket is
  // full. The peer's own alert is not waited for.
  [[nodiscard]] TlsStatus Close();

  // After the handshake: "TLSv1.2" or "TLSv1.3", the cipher's name, whether the session was
  // resumed, and the ALPN protocol chosen ("" for none).
  std::string Protocol() const;
  std::string Cipher() const;
  bool Resumed() const;
  std::string SelectedAlpn() const;
  // True when the session holds decrypted bytes (or a whole record) that no Read has taken
  // yet: the socket may have nothing left to report for them.
  bool HasBuffered() const;
  // Why the last kFailed came about, in the library's words ("" when it gave none).
  const std::string& FailureReason() const { return failure_; }

 private:
  TlsStatus Fail();
  void* native_ = nullptr;
  std::string failure_;
};

}  // namespace plat
