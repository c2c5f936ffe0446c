// The image map reader and parser: the first line of the input is the query, the rest the
// map file, read through blocks whose size the first byte picks; every region line found
// is hit-tested against the query's point as the scan would.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "content/image_map.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t offset;
};

long ReadBytes(void* context, char* buffer, int size) {
  auto* bytes = static_cast<Bytes*>(context);
  size_t n = std::min(size_t(size), bytes->size - bytes->offset);
  std::memcpy(buffer, bytes->data + bytes->offset, n);
  bytes->offset += n;
  return long(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  olbfuzz::EnterRunDirectory();
  if (size == 0) return 0;
  int bufferSize = 1 + data[0] % 64;
  ++data;
  --size;
  const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  size_t queryLength = lf ? size_t(lf - data) : size;
  std::string query = olbfuzz::AsField(data, queryLength, 260);
  olb::MapPoint click;
  olb::ParseMapQuery(&click, query.c_str());

  size_t skip = lf ? queryLength + 1 : size;
  Bytes bytes{data + skip, size - skip, 0};
  olb::MapSource source{ReadBytes, &bytes};
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  char line[olb::kMapLineSize];
  char url[olb::kMapUrlSize];
  olb::MapPoint points[olb::kMaxMapPoints];
  int position = 0, fill = 0, lineNumber = 0;
  while (olb::ReadMapLine(olb::kMapLineMaximum, line, &position, &fill, bufferSize, buffer.data(),
                          source)) {
    if (std::strlen(line) >= size_t(olb::kMapLineMaximum))
      olbfuzz::PropertyFailed("a line longer than the maximum was returned");
    int count = -1;
    olb::MapRegionType type = olb::MapRegionType::Default;
    if (!olb::ParseMapLine(++lineNumber, "fuzz.map", &count, points, url, &type, line)) continue;
    if (count < 0 || count > olb::kMaxMapPoints || std::strlen(url) > olb::kMaxChosenUrl ||
        url[0] == '\0')
      olbfuzz::PropertyFailed("a region line out of its bounds");
    if (count >= 2) {
      (void)olb::PointInRectangle(points, &click);
      (void)olb::PointInCircle(points, &click);
    }
    (void)olb::PointInPolygon(count, points, &click);
  }
  return 0;
}
