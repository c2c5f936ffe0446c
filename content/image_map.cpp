// Image maps: turns a click on a server-side image map into a redirect to the URL of the
// region that holds the point.
#include "content/image_map.h"

#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "config/settings.h"
#include "content/generators.h"
#include "http/request.h"
#include "http/response.h"
#include "log/error_log.h"
#include "platform/files.h"

namespace olb {
namespace {

// The map file is read in blocks of this size. Not through the connection's receive buffer:
// that still holds the bytes of requests the client sent ahead.
constexpr int kMapReadBlockSize = 16384;
// The most a redirect header holds for its location.
constexpr size_t kMaxMapLocation = 377;
// Numbers saturate at the range of a 32-bit long instead of overflowing.
constexpr int64_t kMapNumberMax = 2147483647;
constexpr int64_t kMapNumberMin = -2147483647 - 1;
constexpr size_t kMapErrorLineSize = 640;

// atol over at most kMapNumberDigits characters of `text` (length `length`): blanks, a sign,
// digits up to the first other character; no digits read 0. Saturates instead of wrapping.
double ReadMapNumber(const char* text, size_t length) {
  if (length > kMapNumberDigits) length = kMapNumberDigits;
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                        text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kMapNumberMax + 1) value = kMapNumberMax + 1;  // stays far from int64 limits
  }
  if (negative) value = -value;
  if (value > kMapNumberMax) value = kMapNumberMax;
  if (value < kMapNumberMin) value = kMapNumberMin;
  return double(value);
}

// x is the text up to the first comma, y the text after it up to the next comma or the end.
MapPoint ReadMapPoint(const char* text) {
  MapPoint point;
  const char* comma = std::strchr(text, ',');
  if (comma == nullptr) {
    point.x = ReadMapNumber(text, std::strlen(text));
    return point;
  }
  point.x = ReadMapNumber(text, size_t(comma - text));
  const char* y = comma + 1;
  const char* end = std::strchr(y, ',');
  point.y = ReadMapNumber(y, end ? size_t(end - y) : std::strlen(y));
  return point;
}

bool MatchRegionType(const char* token, MapRegionType* type) {
  struct Name {
    const char* text;
    MapRegionType type;
  };
  static constexpr Name kNames[] = {
      {"rect", MapRegionType::Rect},     {"rectangle", MapRegionType::Rect},
      {"circle", MapRegionType::Circle}, {"poly", MapRegionType::Poly},
      {"polygon", MapRegionType::Poly},  {"default", MapRegionType::Default},
      {"point", MapRegionType::Point},
  };
  for (const Name& name : kNames) {
    if (EqualsNoCase(token, name.text)) {
      *type = name.type;
      return true;
    }
  }
  return false;
}

long ReadFromMapFile(void* context, char* buffer, int size) {
  return plat::ReadFileBlock(*static_cast<plat::FileHandle*>(context), buffer, size_t(size));
}

// The fewest points each region type needs, with the message for a line that has fewer.
struct PointRule {
  int minimum;
  const char* message;
};
PointRule PointsNeeded(MapRegionType type) {
  switch (type) {
    case MapRegionType::Rect:
      return {2, "rectangle expected 2 points"};
    case MapRegionType::Circle:
      return {2, "circle expected 2 points"};
    case MapRegionType::Poly:
      return {3, "polygon expected at least 3 points"};
    case MapRegionType::Point:
      return {1, "point expected at least 1 point"};
    case MapRegionType::Default:
      break;
  }
  return {0, ""};
}

// What the scan of one map file has decided so far.
struct MapScan {
  FixedText<kMaxChosenUrl + 1> chosenUrl;
  double bestDistance = 0;
  bool found = false;
};

// Applies one region line to the scan. False when the line has too few points.
bool ApplyRegion(MapScan& scan, MapRegionType type, int count, const MapPoint* points,
                 const MapPoint& click, const char* url) {
  if (count < PointsNeeded(type).minimum) return false;
  switch (type) {
    case MapRegionType::Rect:
      scan.found = PointInRectangle(points, &click) != 0;
      break;
    case MapRegionType::Circle:
      scan.found = PointInCircle(points, &click) != 0;
      break;
    case MapRegionType::Poly:
      scan.found = PointInPolygon(count, points, &click) != 0;
      break;
    case MapRegionType::Default:
      (void)scan.chosenUrl.assign(url);  // ParseMapLine keeps URLs within the room
      scan.bestDistance = 0;
      return true;
    case MapRegionType::Point: {
      double dx = click.x - points[0].x;
      double dy = click.y - points[0].y;
      double distance = dx * dx + dy * dy;
      if (scan.chosenUrl.empty() || scan.bestDistance > distance) {
        (void)scan.chosenUrl.assign(url);
        scan.bestDistance = distance;
      }
      return true;
    }
  }
  if (scan.found) (void)scan.chosenUrl.assign(url);
  return true;
}

// The redirect target: a URL with a scheme as it stands, any other made absolute against
// the server's root. False when it does not fit the redirect.
bool BuildMapLocation(FixedText<kMaxMapLocation + 1>& location, const char* url,
                      const Connection& connection) {
  const char* mark = std::strpbrk(url, ":/");
  if (mark != nullptr && *mark == ':') return location.assign(url);
  bool fits = location.assign(SiteOrigin(connection));
  if (url[0] != '/') fits = fits && location.append("/");
  return fits && location.append(url);
}

void SendMapFault(const HttpRequest& request, Connection& connection) {
  SendErrorResponse(request, connection, "The image map has an error", "Internal Server Error",
                    500);
}

}  // namespace

int ReadMapLine(int maximum, char* line, int* position, int* fill, int bufferSize, char* buffer,
                const MapSource& source) {
  // Works on local copies: stores through `line` could otherwise alias the counters.
  int at = *position;
  int filled = *fill;
  int length = 0;
  int result = 1;
  for (;;) {
    if (at >= filled) {
      long got = source.read(source.context, buffer, bufferSize);
      if (got <= 0) {
        result = length > 0 ? 1 : 0;
        break;
      }
      filled = int(got);
      at = 0;
    }
    const char* run = buffer + at;
    const void* lf = std::memchr(run, '\n', size_t(filled - at));
    int stop = lf ? int(static_cast<const char*>(lf) - buffer) : filled;
    bool overflow = false;
    for (; at < stop; ++at) {
      char c = buffer[at];
      if (c == '\r') continue;
      line[length++] = c;
      if (length >= maximum) {
        ++at;
        overflow = true;
        break;
      }
    }
    if (overflow) {
      LogError("Buffer overflow in image map");
      result = 0;
      break;
    }
    if (lf) {
      ++at;  // the line feed
      break;
    }
  }
  line[length] = '\0';
  *position = at;
  *fill = filled;
  return result;
}

int ParseMapLine(int lineNumber, const char* mapPath, int* pointCount, MapPoint* points, char* url,
                 MapRegionType* type, char* line) {
  *pointCount = 0;
  url[0] = '\0';
  size_t length = strnlen(line, kMapLineSize);
  if (length >= kMapLineSize) return 0;  // longer than any line the reader gives; tokens won't fit
  TrimTrailingBlanks(line);
  int start = 0;
  while (IsBlank(line[start])) ++start;

  char token[kMapLineSize];
  int next = 0;
  NextToken(next, start, line, token);
  if (token[0] == '\0' || token[0] == '#' || token[0] == '/' || token[0] == '\'') return 0;
  if (!MatchRegionType(token, type)) {
    ReportMapError(lineNumber, mapPath, "Unexpected region type");
    return 0;
  }
  NextToken(next, next, line, token);
  if (token[0] == '\0') {
    ReportMapError(lineNumber, mapPath, "Expected URI to associate with region");
    return 0;
  }
  // Cutting a URL would send the click somewhere else: a URL that cannot be chosen whole
  // refuses its line.
  if (!CopyText(url, kMaxChosenUrl + 1, token, std::strlen(token))) {
    url[0] = '\0';
    ReportMapError(lineNumber, mapPath, "URI longer than 255 characters");
    return 0;
  }
  while (line[next] != '\0') {
    NextToken(next, next, line, token);
    if (*pointCount >= kMaxMapPoints) {  // only a line longer than the reader allows
      ReportMapError(lineNumber, mapPath, "Too many points");
      return 0;
    }
    points[(*pointCount)++] = ReadMapPoint(token);
  }
  return 1;
}

void ParseMapQuery(MapPoint* point, const char* query) {
  *point = ReadMapPoint(query);
}

void ReportMapError(int lineNumber, const char* mapPath, const char* message) {
  char number[24];
  FormatUnsigned(uint64_t(lineNumber < 0 ? 0 : lineNumber), number);
  FixedText<kMapErrorLineSize> text;
  // A path longer than the room is cut; the line number and message still say enough.
  (void)text.assign("Parse error in image map ");
  (void)text.append(mapPath);
  (void)text.append(" line number ");
  (void)text.append(number);
  (void)text.append(" ");
  (void)text.append(message);
  LogError(text.c_str());
}

int PointInRectangle(const MapPoint* points, const MapPoint* point) {
  double x1 = points[0].x, x2 = points[1].x, y1 = points[0].y, y2 = points[1].y;
  if (x1 > x2) {
    double t = x1;
    x1 = x2;
    x2 = t;
  }
  if (y1 > y2) {
    double t = y1;
    y1 = y2;
    y2 = t;
  }
  return (x1 <= point->x && point->x <= x2 && y1 <= point->y && point->y <= y2) ? 1 : 0;
}

int PointInCircle(const MapPoint* points, const MapPoint* point) {
  double rx = points[0].x - points[1].x, ry = points[0].y - points[1].y;
  double dx = points[0].x - point->x, dy = points[0].y - point->y;
  return (dx * dx + dy * dy <= rx * rx + ry * ry) ? 1 : 0;
}

int PointInPolygon(int count, const MapPoint* points, const MapPoint* point) {
  if (count <= 0) return 0;
  double tx = point->x, ty = point->y;
  bool inside = false;
  // The closing edge, from the last vertex to the first, is taken first.
  const MapPoint* from = &points[count - 1];
  bool fromAbove = from->y >= ty;
  for (int i = 0; i < count; ++i) {
    const MapPoint* to = &points[i];
    bool toAbove = to->y >= ty;
    // Only an edge that spans the line y = ty can count, so y1 != y2 below.
    if (fromAbove != toAbove) {
      bool fromRight = from->x >= tx, toRight = to->x >= tx;
      if (fromRight && toRight) {
        inside = !inside;
      } else if (fromRight || toRight) {
        double crossing = from->x - (from->y - ty) * (to->x - from->x) / (to->y - from->y);
        if (crossing >= tx) inside = !inside;
      }
    }
    from = to;
    fromAbove = toAbove;
  }
  return inside ? 1 : 0;
}

void HandleImageMap(const char* mapPath, const char* query, const HttpRequest& request,
                    Connection& connection) {
  if (query == nullptr || query[0] == '\0') {
    SendErrorResponse(request, connection, "Expected parameters for image map",
                      "Internal Server Error", 501);
    return;
  }
  MapPoint click;
  ParseMapQuery(&click, query);

  plat::FileHandle file;
  if (plat::OpenFileRead(mapPath, &file, nullptr) != 0) {
    SendErrorResponse(request, connection, "Image map not found", "File Not Found", 404);
    return;
  }
  MapSource source{ReadFromMapFile, &file};
  char block[kMapReadBlockSize];
  int position = 0;
  int fill = 0;
  char line[kMapLineSize];
  char url[kMapUrlSize];
  MapPoint points[kMaxMapPoints];
  MapScan scan;
  int lineNumber = 0;
  while (!scan.found &&
         ReadMapLine(kMapLineMaximum, line, &position, &fill, kMapReadBlockSize, block, source)) {
    ++lineNumber;
    int count = 0;
    MapRegionType type = MapRegionType::Default;
    if (!ParseMapLine(lineNumber, mapPath, &count, points, url, &type, line)) continue;
    if (!ApplyRegion(scan, type, count, points, click, url)) {
      ReportMapError(lineNumber, mapPath, PointsNeeded(type).message);
      file.Close();
      SendMapFault(request, connection);
      return;
    }
  }
  file.Close();

  if (scan.chosenUrl.empty()) {
    SendErrorResponse(request, connection, "No URL was associated with the selected point",
                      "File Not Found", 404);
    return;
  }
  FixedText<kMaxMapLocation + 1> location;
  if (!BuildMapLocation(location, scan.chosenUrl.c_str(), connection)) {
    LogError("Image map location too long for a redirect");
    SendMapFault(request, connection);
    return;
  }
  SendMovedResponse(request, connection, location.c_str());
}

}  // namespace olb
