// What every HTTPS test sets up the same way: the certificate pair in the run directory, the
// settings that name it, and the wait until the HTTPS port takes connections.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/registry_builder.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_dir.h"

namespace olbtest {

// Writes cert.pem and key.pem into `dir`, the key readable by its owner only.
void WriteCertificatePair(const TestDir& dir, const TestCertificate& certificate);

// The settings of an HTTPS port that serves the pair WriteCertificatePair wrote, with
// redirects naming `host` and the plain port `port`.
void SetHttpsSettings(RegistryBuilder& reg, uint16_t httpsPort, const std::string& host,
                      uint16_t port);

// True once `httpsPort` on the loopback takes a connection, within `timeoutMs`.
bool AwaitHttpsPort(uint16_t httpsPort, int timeoutMs = 10000);

}  // namespace olbtest
