// Loading a certificate pair from its files, written once above the backends: the files are
// read here, their bytes loaded by the backend's LoadTlsPairFromPem.
#include <string>

#include "platform/files.h"
#include "platform/syserror.h"
#include "platform/tls.h"

namespace plat {
namespace {

// Reads one PEM file, saying which way it failed: kNone, or the missing or unreadable error
// of the certificate (the key's are the next two in the list).
TlsLoadError ReadPemFile(const char* path, bool isKey, std::string* out, std::string* detail) {
  // Both failure codes are picked here, so every later step is the same for the certificate and
  // the key.
  TlsLoadError missing = isKey ? TlsLoadError::kKeyMissing : TlsLoadError::kCertificateMissing;
  TlsLoadError unreadable =
      isKey ? TlsLoadError::kKeyUnreadable : TlsLoadError::kCertificateUnreadable;
  FileHandle file;
  FileInfo info;
  OpenError why = OpenError::kNone;
  if (OpenRegularFile(path, &file, &info, &why) != 0) {
    // A missing file leaves `detail` untouched, since the code alone says what happened; the other
    // failures add their words.
    if (why == OpenError::kMissing) return missing;
    *detail = why == OpenError::kNotRegular ? std::string("not a regular file")
                                            : ErrorText(LastSystemError());
    return unreadable;
  }
  // Turns an oversized file away before any of it is read. Exactly 1048576 bytes still passes.
  if (info.size > kTlsMaxPemBytes) {
    *detail = "larger than " + std::to_string(kTlsMaxPemBytes) + " bytes";
    return unreadable;
  }
  out->clear();
  char chunk[4096];
  for (;;) {
    long n = ReadFileBlock(file, chunk, sizeof chunk);
    if (n < 0) {
      *detail = ErrorText(LastSystemError());
      return unreadable;
    }
    if (n == 0) break;
    out->append(chunk, size_t(n));
    // The size seen at opening may be out of date if the file grows meanwhile, so the limit is
    // checked again after each block. `out` thus never exceeds the limit by more than one chunk:
    // 256 full chunks make 1048576 bytes and pass, and one byte more fails.
    if (out->size() > kTlsMaxPemBytes) {
      *detail = "larger than " + std::to_string(kTlsMaxPemBytes) + " bytes";
      return unreadable;
    }
  }
  return TlsLoadError::kNone;
}

}  // namespace

const char* TlsLoadErrorText(TlsLoadError error) {
  switch (error) {
    case TlsLoadError::kNone:
      return "loaded";
    case TlsLoadError::kCertificateMissing:
      return "the certificate file does not exist";
    case TlsLoadError::kCertificateUnreadable:
      return "the certificate file cannot be read";
    case TlsLoadError::kCertificateNotPem:
      return "the certificate file holds no PEM certificate";
    case TlsLoadError::kKeyMissing:
      return "the key file does not exist";
    case TlsLoadError::kKeyUnreadable:
      return "the key file cannot be read";
    case TlsLoadError::kKeyNotPem:
      return "the key file holds no PEM private key";
    case TlsLoadError::kKeyMismatch:
      return "the key does not match the certificate";
    case TlsLoadError::kExpired:
      return "the certificate has expired";
    case TlsLoadError::kLibrary:
      return "the certificate pair is refused";
    case TlsLoadError::kUnavailable:
      return "this build has no TLS";
  }
  // Reached only by a value that is none of the enumerators.
  return "the certificate pair is refused";
}

// The certificate is read first, so when both files are missing the result is kCertificateMissing.
// If either read fails, `out` is not touched and the fingerprint stays empty.
TlsLoadResult LoadTlsPair(const char* certificatePath, const char* keyPath, int64_t nowUnix,
                          TlsServerContext* out) {
  TlsLoadResult result;
  std::string certificate;
  std::string key;
  result.error = ReadPemFile(certificatePath, false, &certificate, &result.detail);
  if (!result.loaded()) return result;
  result.error = ReadPemFile(keyPath, true, &key, &result.detail);
  if (!result.loaded()) return result;
  bool exposed = FileReadableByOthers(keyPath);
  result = LoadTlsPairFromPem(certificate, key, nowUnix, out);
  // Set after the load because the assignment above replaces the whole result, this flag included.
  // It is therefore reported even when the pair was refused, for instance with kKeyMismatch.
  result.keyReadableByOthers = exposed;
  return result;
}

}  // namespace plat
