/*
 * Prepares a run directory and registry settings for an HTTPS server, then polls its loopback
 * port. The settings name the certificate files just as they were written, so both places must
 * change together.
 */
#include "tests/support/https_site.h"

#include <filesystem>

#include "platform/sockets.h"
#include "tests/support/eventually.h"

namespace olbtest {

void WriteCertificatePair(const TestDir& dir, const TestCertificate& certificate) {
  dir.Write("cert.pem", certificate.certificatePem);
  dir.Write("key.pem", certificate.keyPem);
  // Replaces the whole mode, dropping group and other bits; throws if the file does not exist yet.
  std::filesystem::permissions(dir.path() / "key.pem", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
}

void SetHttpsSettings(RegistryBuilder& reg, uint16_t httpsPort, const std::string& host,
                      uint16_t port) {
  reg.Set("HTTPD", "HTTPS Port", std::to_string(httpsPort));
  reg.Set("HTTPD", "Certificate File", "cert.pem");
  reg.Set("HTTPD", "Key File", "key.pem");
  reg.Set("", "DNS Entry", host + ":" + std::to_string(port));
}

bool AwaitHttpsPort(uint16_t httpsPort, int timeoutMs) {
  return Eventually(
      [&] {
        // A new socket for each try, so none reuses one whose connect failed.
        plat::Socket probe;
        return plat::ConnectLoopback(httpsPort, &probe) == 0 &&
               plat::WaitSocketReady(probe, true, timeoutMs);
      },
      timeoutMs);
}

}  // namespace olbtest
