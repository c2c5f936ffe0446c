// The three access logs: the common log (with its activity-list copy), the count log and
// the reference log.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

namespace olb {

void OpenAccessLogs();
void CloseAccessLogs();

// One common-log line and its activity-list line. `user` may be null or empty.
void WriteCommonLogEntry(uint32_t byteCount, const char* status, const char* url,
                         const char* method, const char* logDate, const char* user,
                         int clientAddressLength, const plat::SockAddrIn& clientAddress);
// Counts one accepted connection (Totals/Connects).
void CountConnection();
// Counts one successful response: Commands/url, FilesSentOK, KBytesSent.
void CountRequest(uint32_t byteCount, const char* logDate, const char* url);
// Counts one request for `url` from `referer` ("Direct" when null or empty).
void WriteReferenceEntry(const char* logDate, const char* referer, const char* url);

}  // namespace olb
