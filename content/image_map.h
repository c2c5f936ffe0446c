// The pieces of the image map reader: the line reader, the line and query parsers and the
// hit tests. Parsers work over bytes; the reader takes its blocks from a source it is given.
#pragma once

#include <cstddef>

namespace olb {

struct MapPoint {
  double x = 0;
  double y = 0;
};

enum class MapRegionType : int { Rect = 0, Circle = 1, Poly = 2, Default = 3, Point = 4 };

// A line holds at most 500 characters; ReadMapLine is called with this maximum and stops at
// a line that reaches it.
constexpr int kMapLineMaximum = 501;
constexpr size_t kMapLineSize = kMapLineMaximum + 1;  // room of a line buffer
// A region's URL as it stands in the line, and the URL a click is sent to.
constexpr size_t kMapUrlSize = 260;
constexpr size_t kMaxChosenUrl = 255;
// Every point a line can carry: a point token and its blank take at least two characters,
// so no line that fits kMapLineMaximum loses a polygon vertex.
constexpr int kMaxMapPoints = kMapLineMaximum / 2 + 1;
// A number is read from at most this many characters.
constexpr size_t kMapNumberDigits = 33;

// Where ReadMapLine takes its blocks from: `read` fills at most `size` bytes of `buffer`
// and returns their number, 0 at the end, -1 on failure.
struct MapSource {
  long (*read)(void* context, char* buffer, int size) = nullptr;
  void* context = nullptr;
};

// Reads the next line into `line` (at least maximum+1 bytes) through `buffer`, whose
// `position` and `fill` carry over between calls. CR bytes are dropped; LF ends a line.
// 1 when a line was read; 0 at the end, or on a line that reaches `maximum` characters
// (logged as "Buffer overflow in image map").
int ReadMapLine(int maximum, char* line, int* position, int* fill, int bufferSize, char* buffer,
                const MapSource& source);

// Parses one line, trimming its trailing blanks in place. 1 for a region line, with its
// type, its URL (kMapUrlSize bytes), and its points (room for kMaxMapPoints); 0 for a
// line to skip (blank, comment, or an error that it logged with the line number).
int ParseMapLine(int lineNumber, const char* mapPath, int* pointCount, MapPoint* points, char* url,
                 MapRegionType* type, char* line);

// The clicked point of a query "x,y": the rule of a point token.
void ParseMapQuery(MapPoint* point, const char* query);

// Logs "Parse error in image map <path> line number <n> <message>".
void ReportMapError(int lineNumber, const char* mapPath, const char* message);

// Hit tests: 1 when the point lies inside (edges of rectangles and circles included).
int PointInRectangle(const MapPoint* points, const MapPoint* point);
int PointInCircle(const MapPoint* points, const MapPoint* point);
int PointInPolygon(int count, const MapPoint* points, const MapPoint* point);

}  // namespace olb
