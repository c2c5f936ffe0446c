// The request head parser, fed as a connection would feed it: requests one after another
// from the same input, each head fed in pieces whose size the input's first byte picks,
// and again byte by byte. Both feeds must agree on the result, the bytes taken and the
// record; the bytes a head takes never exceed those given.
#include <cstring>
#include <memory>
#include <string>

#include "http/request.h"
#include "http/request_parser.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;
constexpr int kMaxRequests = 64;

struct Fed {
  olb::HeadResult result;
  size_t consumed = 0;
  int ended = olb::kReadFailed;
  olb::BodyFraming framing = olb::BodyFraming::kNone;
  uint32_t bodyLength = 0;
  std::string record;  // every text field and extra header, in order
};

std::string RecordOf(const olb::HttpRequest& r) {
  std::string out;
  auto add = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  for (std::string_view field :
       {r.method.view(), r.url.view(), r.version.view(), r.date.view(), r.mimeVersion.view(),
        r.pragma.view(), r.authorization.view(), r.from.view(), r.ifModifiedSince.view(),
        r.referer.view(), r.userAgent.view(), r.contentEncoding.view(), r.contentType.view(),
        r.contentLength.view(), r.accept.view(), r.acceptLanguage.view(), r.connection.view()})
    add(field);
  if (r.extraHeaderCount < 0 || r.extraHeaderCount > olb::kMaxExtraHeaders)
    olbfuzz::PropertyFailed("the extra header count out of bounds");
  for (int i = 0; i < r.extraHeaderCount; ++i) {
    add(r.extraHeaders[i].name);
    add(r.extraHeaders[i].value);
  }
  return out;
}

// Feeds `bytes` in pieces of `piece` bytes to a fresh parser.
Fed FeedHead(const char* bytes, size_t size, size_t piece) {
  Fed fed;
  auto parser = std::make_unique<olb::RequestHeadParser>();
  olb::HttpRequest request;
  size_t at = 0;
  while (at < size) {
    size_t count = size - at < piece ? size - at : piece;
    fed.result = olb::ParseRequestHead(*parser, request, bytes + at, count);
    if (fed.result.consumed > count) olbfuzz::PropertyFailed("a head took more than given");
    fed.consumed += fed.result.consumed;
    at += count;
    if (fed.result.progress != olb::HeadProgress::kNeedMore) break;
    if (fed.result.consumed != count) olbfuzz::PropertyFailed("a head wanting more left bytes");
  }
  if (fed.result.progress == olb::HeadProgress::kNeedMore) fed.ended = olb::EndRequestHead(*parser);
  fed.framing = parser->framing;
  fed.bodyLength = parser->bodyLength;
  fed.record = RecordOf(request);
  olb::ReleaseRequest(request);
  return fed;
}

bool SameOutcome(const Fed& a, const Fed& b) {
  return a.result.progress == b.result.progress && a.result.readResult == b.result.readResult &&
         a.result.logLine == b.result.logLine && a.consumed == b.consumed && a.ended == b.ended &&
         a.framing == b.framing && a.bodyLength == b.bodyLength && a.record == b.record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  olbfuzz::EnterRunDirectory();
  if (size > kMaxInput) size = kMaxInput;
  if (size == 0) return 0;
  // The first byte also picks the size of the pieces, so the seeds stay plain requests.
  const size_t piece = size_t(data[0]) + 1;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t left = size;
  for (int i = 0; i < kMaxRequests && left > 0; ++i) {
    Fed pieces = FeedHead(bytes, left, piece);
    Fed single = FeedHead(bytes, left, 1);
    if (!SameOutcome(pieces, single))
      olbfuzz::PropertyFailed("a head fed in pieces and byte by byte differ");
    if (pieces.result.progress != olb::HeadProgress::kComplete ||
        pieces.result.readResult != olb::kReadFull)
      break;
    // The next request begins after the body; a chunked one ends the run.
    if (pieces.framing == olb::BodyFraming::kChunked) break;
    size_t taken = pieces.consumed + pieces.bodyLength;
    if (taken >= left) break;
    bytes += taken;
    left -= taken;
  }
  return 0;
}
