// TLS in the Windows build: not built. The system's TLS package is the way to build it, but
// the Windows build is tested under Wine, whose copy of that package has no server side
// (AcceptSecurityContext answers SEC_E_UNSUPPORTED_FUNCTION: tests/wintools/schannel_probe.sh),
// so no test could run such a backend. Every load says why, so that a configuration with
// HTTPS is refused by the check and at a start instead of starting without it.
#include "platform/tls.h"

#include <utility>

namespace plat {

const char* TlsUnavailableReason() {
  return "HTTPS is not available in the Windows build: its TLS on the system's own library is "
         "not built yet";
}

bool FileReadableByOthers(const char*) {
  return false;
}

TlsServerContext::TlsServerContext(TlsServerContext&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)) {}

TlsServerContext& TlsServerContext::operator=(TlsServerContext&& other) noexcept {
  if (this != &other) {
    Release();
    native_ = std::exchange(other.native_, nullptr);
  }
  return *this;
}

void TlsServerContext::Release() {
  native_ = nullptr;
}

TlsLoadResult LoadTlsPairFromPem(const std::string&, const std::string&, int64_t,
                                 TlsServerContext*) {
  TlsLoadResult result;
  result.error = TlsLoadError::kUnavailable;
  result.detail = TlsUnavailableReason();
  return result;
}

int MakeSelfSignedPair(const std::vector<std::string>&, int, int64_t, SelfSignedPair*) {
  return -1;
}

TlsSession::TlsSession(TlsSession&& other) noexcept
    : native_(std::exchange(other.native_, nullptr)), failure_(std::move(other.failure_)) {}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
  if (this != &other) {
    native_ = std::exchange(other.native_, nullptr);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

void TlsSession::Release() {
  native_ = nullptr;
}

int TlsSession::Start(const TlsServerContext&, const Socket&) {
  failure_ = TlsUnavailableReason();
  return -1;
}

TlsStatus TlsSession::Fail() {
  failure_ = TlsUnavailableReason();
  return TlsStatus::kFailed;
}

TlsStatus TlsSession::Handshake() {
  return Fail();
}

TlsStatus TlsSession::Read(void*, size_t, size_t* count) {
  *count = 0;
  return Fail();
}

TlsStatus TlsSession::Write(const void*, size_t, size_t* count) {
  *count = 0;
  return Fail();
}

TlsStatus TlsSession::Close() {
  return Fail();
}

std::string TlsSession::Protocol() const {
  return std::string();
}
std::string TlsSession::Cipher() const {
  return std::string();
}
bool TlsSession::HasBuffered() const {
  return false;
}

bool TlsSession::Resumed() const {
  return false;
}
std::string TlsSession::SelectedAlpn() const {
  return std::string();
}

}  // namespace plat
