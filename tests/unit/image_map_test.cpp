// The image map pieces: hit tests with their edge rules, the line reader split at every
// block size, the line parser and its error-log lines, and the clicked point.
#include "content/image_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/current_run_dir.h"

namespace olb {
bool operator==(const MapPoint& a, const MapPoint& b) {
  return a.x == b.x && a.y == b.y;
}
void PrintTo(const MapPoint& p, std::ostream* out) {
  *out << p.x << "," << p.y;
}
}  // namespace olb

namespace {

using olb::MapPoint;
using olb::MapRegionType;

struct HitCase {
  std::vector<MapPoint> region;
  MapPoint click;
  int inside;
};

TEST(ImageMapHits, PointInRectangle) {
  const HitCase cases[] = {
      {{{0, 0}, {10, 20}}, {10, 20}, 1},      // corners and edges belong to it
      {{{10, 20}, {0, 0}}, {10, 20}, 1},      // corners in either order
      {{{10, 20}, {0, 0}}, {0, 0}, 1},        //
      {{{10, 0}, {0, 20}}, {5, 10}, 1},       // the other diagonal
      {{{0, 0}, {10, 20}}, {10, 21}, 0},      //
      {{{0, 0}, {10, 20}}, {-1, 5}, 0},       //
      {{{5, 5}, {5, 5}}, {5, 5}, 1},          // a single point
      {{{-10, -10}, {-1, -1}}, {-5, -5}, 1},  // signs
  };
  for (const HitCase& c : cases)
    EXPECT_EQ(olb::PointInRectangle(c.region.data(), &c.click), c.inside)
        << c.click.x << "," << c.click.y;
}

TEST(ImageMapHits, PointInCircle) {
  const HitCase cases[] = {
      {{{50, 50}, {50, 60}}, {50, 60}, 1},  // on the circle line
      {{{50, 50}, {50, 60}}, {56, 58}, 1},  // d² = 100 = r²
      {{{50, 50}, {50, 60}}, {58, 57}, 0},  // d² = 113
      {{{50, 50}, {50, 60}}, {50, 50}, 1},  // the centre
      {{{50, 50}, {50, 50}}, {50, 50}, 1},  // radius 0 holds its centre only
      {{{50, 50}, {50, 50}}, {50, 51}, 0},
  };
  for (const HitCase& c : cases)
    EXPECT_EQ(olb::PointInCircle(c.region.data(), &c.click), c.inside)
        << c.click.x << "," << c.click.y;
}

TEST(ImageMapHits, PointInPolygon) {
  const std::vector<MapPoint> square = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A "U": the notch between x 4 and 6 reaches down to y 2.
  const std::vector<MapPoint> concave = {{0, 0}, {10, 0}, {10, 10}, {6, 10},
                                         {6, 2}, {4, 2},  {4, 10},  {0, 10}};
  // Collinear vertices along the bottom and on the right side.
  const std::vector<MapPoint> collinear = {{0, 0},   {5, 0},  {10, 0}, {10, 5},
                                           {10, 10}, {5, 10}, {0, 10}};
  const std::vector<MapPoint> triangle = {{0, 0}, {10, 0}, {5, 10}};
  // A step: its horizontal edge from 10,5 to 5,5 lies on the line y = 5.
  const std::vector<MapPoint> step = {{0, 0}, {10, 0}, {10, 5}, {5, 5}, {5, 10}, {0, 10}};
  const HitCase cases[] = {
      {square, {0, 5}, 0},      // the left edge is outside (the ray rule's ≥)
      {square, {10, 5}, 1},     // the right edge is inside
      {square, {5, 0}, 0},      // the bottom edge is outside
      {square, {5, 10}, 1},     // the top edge is inside
      {square, {5, 5}, 1},      //
      {square, {11, 5}, 0},     //
      {square, {-1, 5}, 0},     //
      {concave, {5, 5}, 0},     // in the notch
      {concave, {5, 1}, 1},     // below the notch
      {concave, {2, 8}, 1},     // a left arm
      {concave, {8, 8}, 1},     // the right arm
      {collinear, {5, 5}, 1},   //
      {collinear, {10, 5}, 1},  // on a vertex of the right side
      {collinear, {12, 5}, 0},  //
      {triangle, {5, 5}, 1},    // on a sloped edge's crossing
      {triangle, {8, 5}, 0},    // x 7.5 is where the right edge crosses y 5
      {triangle, {7, 5}, 1},    //
      {step, {2, 5}, 1},        // on the line of the horizontal edge, left of it
      {step, {7, 5}, 1},        // on the horizontal edge
      {step, {7, 6}, 0},        // above it
      {step, {7, 4}, 1},        // below it
      {triangle, {5, 10}, 0},   // the apex: both edges end there, an even count
  };
  for (const HitCase& c : cases)
    EXPECT_EQ(olb::PointInPolygon(int(c.region.size()), c.region.data(), &c.click), c.inside)
        << c.click.x << "," << c.click.y << " in a polygon of " << c.region.size();
  // Degenerate polygons answer without dividing by zero.
  const std::vector<MapPoint> flat = {{0, 5}, {10, 5}, {20, 5}};
  MapPoint onLine{5, 5};
  EXPECT_EQ(olb::PointInPolygon(3, flat.data(), &onLine), 0);
  EXPECT_EQ(olb::PointInPolygon(0, flat.data(), &onLine), 0);
}

// A source over a string that gives at most `chunk` bytes per read.
struct TextSource {
  std::string text;
  size_t offset = 0;
  int chunk = 1;
  static long Read(void* context, char* buffer, int size) {
    auto* self = static_cast<TextSource*>(context);
    size_t n = std::min({size_t(size), size_t(self->chunk), self->text.size() - self->offset});
    std::copy_n(self->text.data() + self->offset, n, buffer);
    self->offset += n;
    return long(n);
  }
};

// Every line ReadMapLine gives for `text`, read with blocks of `bufferSize` bytes that the
// source hands out `chunk` at a time; the last entry is the line buffer at the final 0.
std::vector<std::string> ReadAll(const std::string& text, int bufferSize, int chunk) {
  TextSource source{text, 0, chunk};
  olb::MapSource from{TextSource::Read, &source};
  std::vector<char> buffer(static_cast<size_t>(bufferSize));
  char line[olb::kMapLineSize];
  int position = 0, fill = 0;
  std::vector<std::string> lines;
  while (olb::ReadMapLine(olb::kMapLineMaximum, line, &position, &fill, bufferSize, buffer.data(),
                          from))
    lines.push_back(line);
  return lines;
}

TEST(ImageMapReader, LinesAtEveryBlockSize) {
  olbtest::CurrentRunDir dir;
  const std::string text = "rect /a 0,0 1,1\r\n\r\n# c\rx\n\tpoint /p 1,2\nlast /l";
  const std::vector<std::string> expected = {"rect /a 0,0 1,1", "", "# cx", "\tpoint /p 1,2",
                                             "last /l"};
  for (int bufferSize : {1, 2, 3, 7, 16384})
    for (int chunk : {1, 5, 1 << 20})
      EXPECT_EQ(ReadAll(text, bufferSize, chunk), expected) << bufferSize << "/" << chunk;
  EXPECT_EQ(ReadAll("a\n", 4, 4), std::vector<std::string>{"a"});  // no empty line after LF
  EXPECT_EQ(ReadAll("", 4, 4), std::vector<std::string>{});
  EXPECT_EQ(ReadAll("\r\r", 4, 4), std::vector<std::string>{});  // only dropped bytes
  EXPECT_EQ(dir.ErrorLog(), "");
}

TEST(ImageMapReader, LongLinesEndTheScan) {
  olbtest::CurrentRunDir dir;
  std::string fits(500, 'a');
  // CR bytes do not count towards the length.
  EXPECT_EQ(ReadAll(fits + "\r\nb", 64, 64), (std::vector<std::string>{fits, "b"}));
  EXPECT_EQ(ReadAll(fits, 64, 64), std::vector<std::string>{fits});  // last line without LF
  EXPECT_EQ(dir.ErrorLog(), "");
  EXPECT_EQ(ReadAll("x\n" + fits + "a\nafter\n", 64, 64), std::vector<std::string>{"x"});
  EXPECT_EQ(dir.ErrorLog(), "Error: Buffer overflow in image map\r\n");
  dir.ClearErrorLog();
  EXPECT_EQ(ReadAll(std::string(600, 'b') + "\n", 16384, 16384), std::vector<std::string>{});
  EXPECT_EQ(dir.ErrorLog(), "Error: Buffer overflow in image map\r\n");
}

struct Parsed {
  int result = 0;
  MapRegionType type = MapRegionType::Default;
  std::string url;
  std::vector<MapPoint> points;
};

Parsed Parse(const std::string& text, int lineNumber = 7) {
  char line[olb::kMapLineSize] = {};
  std::copy_n(text.data(), std::min(text.size(), sizeof line - 1), line);
  MapPoint points[olb::kMaxMapPoints];
  char url[olb::kMapUrlSize] = "junk";
  Parsed p;
  int count = -1;
  p.result = olb::ParseMapLine(lineNumber, "maps/nav.map", &count, points, url, &p.type, line);
  p.url = url;
  p.points.assign(points, points + count);
  return p;
}

TEST(ImageMapParser, RegionLines) {
  olbtest::CurrentRunDir dir;
  struct Case {
    const char* line;
    MapRegionType type;
    const char* url;
    std::vector<MapPoint> points;
  };
  const Case cases[] = {
      {"rect /a.html 0,0 10,20", MapRegionType::Rect, "/a.html", {{0, 0}, {10, 20}}},
      {"  \tRECTANGLE\t\t/a  1,2   3,4 \t ", MapRegionType::Rect, "/a", {{1, 2}, {3, 4}}},
      {"Circle http://x/y 50,50 50,60", MapRegionType::Circle, "http://x/y", {{50, 50}, {50, 60}}},
      {"poly p 1,1 2,2 3,3", MapRegionType::Poly, "p", {{1, 1}, {2, 2}, {3, 3}}},
      {"POLYGON p 1,1", MapRegionType::Poly, "p", {{1, 1}}},
      {"default /d 1,1 2,2", MapRegionType::Default, "/d", {{1, 1}, {2, 2}}},
      {"point /p", MapRegionType::Point, "/p", {}},
      // Numbers: atol over the text before and after the comma.
      {"point /p 7", MapRegionType::Point, "/p", {{7, 0}}},
      {"point /p 3.9,4.2", MapRegionType::Point, "/p", {{3, 4}}},
      {"point /p -5,+6", MapRegionType::Point, "/p", {{-5, 6}}},
      {"point /p 1,2,3", MapRegionType::Point, "/p", {{1, 2}}},
      {"point /p 5,", MapRegionType::Point, "/p", {{5, 0}}},
      {"point /p ,9", MapRegionType::Point, "/p", {{0, 9}}},
      {"point /p a,b", MapRegionType::Point, "/p", {{0, 0}}},
      {"point /p 10 , 20", MapRegionType::Point, "/p", {{10, 0}, {0, 0}, {20, 0}}},
      // Beyond the range of a 32-bit long the values saturate; only 33 characters are read.
      {"point /p 99999999999999999999,-99999999999999999999",
       MapRegionType::Point,
       "/p",
       {{2147483647, -2147483648.0}}},
      {"point /p 000000000000000000000000000000000123,1", MapRegionType::Point, "/p", {{0, 1}}},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.line);
    EXPECT_EQ(p.result, 1) << c.line;
    EXPECT_EQ(p.type, c.type) << c.line;
    EXPECT_EQ(p.url, c.url) << c.line;
    EXPECT_EQ(p.points, c.points) << c.line;
  }
  EXPECT_EQ(dir.ErrorLog(), "");
}

TEST(ImageMapParser, SkippedLinesAndTheirErrors) {
  olbtest::CurrentRunDir dir;
  struct Case {
    const char* line;
    const char* error;  // the message after the line number, or "" for none
  };
  const std::string longUrl(256, 'u');
  const std::string longUrlLine = "rect /" + longUrl + " 0,0 1,1";
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"# comment", ""},
      {"  #rect /a 0,0 1,1", ""},
      {"// comment", ""},
      {"'comment", ""},
      {"/path 1,1", ""},
      {"square /a 0,0 1,1", "Unexpected region type"},
      {"rect", "Expected URI to associate with region"},
      {"default \t ", "Expected URI to associate with region"},
      {longUrlLine.c_str(), "URI longer than 255 characters"},
  };
  for (const Case& c : cases) {
    dir.ClearErrorLog();
    Parsed p = Parse(c.line, 12);
    EXPECT_EQ(p.result, 0) << c.line;
    std::string expected = c.error[0]
                               ? "Error: Parse error in image map maps/nav.map line number 12 " +
                                     std::string(c.error) + "\r\n"
                               : "";
    EXPECT_EQ(dir.ErrorLog(), expected) << c.line;
  }
  // A URL of exactly 255 characters is kept whole.
  Parsed fits = Parse("rect /" + std::string(254, 'u') + " 0,0 1,1");
  EXPECT_EQ(fits.result, 1);
  EXPECT_EQ(fits.url.size(), 255u);
}

TEST(ImageMapParser, APolygonKeepsEveryVertexALineCanHold) {
  std::string line = "poly /p";
  while (line.size() + 2 <= 500) line += " 1";
  Parsed p = Parse(line);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.points.size(), (line.size() - 7) / 2);
  EXPECT_GT(p.points.size(), 100u);
}

TEST(ImageMapParser, ClickedPoint) {
  struct Case {
    const char* query;
    MapPoint point;
  };
  const Case cases[] = {
      {"10,20", {10, 20}}, {"x=10&y=20", {0, 0}}, {"7", {7, 0}},
      {"3.9,4.2", {3, 4}}, {"-1,+2", {-1, 2}},    {"1,2,3", {1, 2}},
      {",", {0, 0}},       {"", {0, 0}},          {"99999999999999999999,1", {2147483647, 1}},
      {" 5, 6", {5, 6}},   {"5 ,6", {5, 6}},
  };
  for (const Case& c : cases) {
    MapPoint p{-1, -1};
    olb::ParseMapQuery(&p, c.query);
    EXPECT_EQ(p, c.point) << c.query;
  }
}

}  // namespace
