// The certificate pair loader over any bytes: the input is the certificate file, then a NUL,
// then the key file. Every input loads or is refused with a reason; what loads has the
// fingerprint's form.
#include <cstring>
#include <string>

#include "platform/tls.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// A fixed moment, so that a run does not depend on the day: 2027-01-01 00:00 UTC.
constexpr int64_t kFuzzNow = 1798761600;
constexpr size_t kFingerprintLength = 95;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  size_t split = nul == nullptr ? size : size_t(static_cast<const char*>(nul) - text);
  std::string certificate(text, split);
  std::string key = split < size ? std::string(text + split + 1, size - split - 1) : std::string();
  plat::TlsServerContext context;
  plat::TlsLoadResult result = plat::LoadTlsPairFromPem(certificate, key, kFuzzNow, &context);
  if (result.loaded() != context.valid())
    olbfuzz::PropertyFailed("a context without a load, or a load without a context");
  if (result.loaded() && result.fingerprint.size() != kFingerprintLength)
    olbfuzz::PropertyFailed("a loaded pair without its fingerprint");
  if (!result.fingerprint.empty() && result.fingerprint.size() != kFingerprintLength)
    olbfuzz::PropertyFailed("a fingerprint of the wrong length");
  if (result.keyReadableByOthers) olbfuzz::PropertyFailed("a permission from bytes");
  if (result.error == plat::TlsLoadError::kExpired && result.notAfterUnix > kFuzzNow)
    olbfuzz::PropertyFailed("expired before its end");
  if (std::strlen(plat::TlsLoadErrorText(result.error)) == 0)
    olbfuzz::PropertyFailed("a refusal without words");
  return 0;
}
