// Splitting a URL at its first "?" into path and query.
#include "http/dispatch.h"

#include <gtest/gtest.h>

#include <string>

namespace olb {
namespace {

// The result says whether a "?" was found, not whether a query follows: "/x?" gives 1 with an
// empty query.
TEST(SplitQueryTest, PathBeforeTheFirstQuestionMarkQueryAfterIt) {
  struct Case {
    std::string url;
    int result;
    std::string path;
    std::string query;
  };
  const Case cases[] = {
      {"/a/b.html", 0, "/a/b.html", ""},
      {"/cgi-bin/x?a=1&b=2", 1, "/cgi-bin/x", "a=1&b=2"},
      {"/map.map?10,20", 1, "/map.map", "10,20"},
      {"/x?", 1, "/x", ""},
      {"?q", 1, "", "q"},
      {"?", 1, "", ""},
      {"", 0, "", ""},
      {"/x?a?b", 1, "/x", "a?b"},  // only the first "?" splits
      {"/%3F?x", 1, "/%3F", "x"},  // an escaped "?" is part of the path
  };
  for (const Case& c : cases) {
    // Old text in both buffers shows that an empty part is really written as an empty string and
    // not just left alone.
    char query[kPathSize] = "stale";
    char path[kPathSize] = "stale";
    EXPECT_EQ(SplitQuery(query, path, c.url.c_str()), c.result) << c.url;
    EXPECT_EQ(std::string(path), c.path) << c.url;
    EXPECT_EQ(std::string(query), c.query) << c.url;
  }
}

// Each part keeps at most kPathSize - 1 characters, leaving room for the terminating zero. Cutting
// the path does not move the query, which still starts after the "?" at index 400.
TEST(SplitQueryTest, LongPartsAreCutToTheirRoom) {
  std::string path(400, 'p');
  std::string query(400, 'q');
  char queryOut[kPathSize];
  char pathOut[kPathSize];
  EXPECT_EQ(SplitQuery(queryOut, pathOut, (path + "?" + query).c_str()), 1);
  EXPECT_EQ(std::string(pathOut), path.substr(0, kPathSize - 1));
  EXPECT_EQ(std::string(queryOut), query.substr(0, kPathSize - 1));
}

}  // namespace
}  // namespace olb
