// The request reader, fed as the connection loop feeds it: the input arrives on a socket
// whose client then closes, and requests are read one after another from the same
// connection while each one is a complete HTTP/1.x request.
#include <string>

#include "http/request.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/support/paired_connection.h"

namespace {
// More than fits one receive buffer, less than the socket pair holds without a reader.
constexpr size_t kMaxInput = 65536;
constexpr int kMaxRequests = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  olbfuzz::EnterRunDirectory();
  if (size > kMaxInput) size = kMaxInput;
  olbtest::PairedConnection pair;
  if (!pair.ok()) olbfuzz::PropertyFailed("no socket pair");
  if (!pair.Send(std::string(reinterpret_cast<const char*>(data), size)))
    olbfuzz::PropertyFailed("the input could not be sent");
  pair.ClosePeer();
  olb::HttpRequest request;
  olb::Connection& connection = pair.connection();
  for (int i = 0; i < kMaxRequests; ++i) {
    int result = olb::ReadRequest(request, connection);
    // After a failed read the connection ends, whatever its buffer state says.
    bool bufferSane = result == olb::kReadFailed ||
                      (connection.position >= 0 && connection.position <= connection.filled &&
                       connection.filled <= connection.bufferSize);
    if (request.extraHeaderCount < 0 || request.extraHeaderCount > olb::kMaxExtraHeaders ||
        !bufferSane)
      olbfuzz::PropertyFailed("the request record or the buffer state out of bounds");
    olb::ReleaseRequest(request);
    if (result != olb::kReadFull) break;
  }
  return 0;
}
