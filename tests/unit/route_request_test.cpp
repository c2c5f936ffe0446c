// What a request names: the rule dispatch routes every request by.
#include <gtest/gtest.h>

#include <string>

#include "config/mappings.h"
#include "config/mime.h"
#include "config/registry.h"
#include "config/settings.h"
#include "config/users.h"
#include "http/dispatch.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/paired_connection.h"
#include "tests/support/registry_builder.h"
#include "tests/support/registry_load.h"

namespace olb {
namespace {

// Checks how a request's method, URL and map mode turn into a target and a mapping result. The
// fixture writes a small site and a registry with one protected directory, then loads the
// configuration that RouteRequest consults. The test builds a fresh request and connection for
// each row and compares both fields of the route.
constexpr int kAnyPort = 8080;

class RouteRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.Write("www/small.txt", "small");
    run_.Write("www/private/secret.txt", "secret");
    olbtest::RegistryBuilder registry(kAnyPort);
    registry.AddUser("alice", "Secret")
        .AddMapping("/private/", "www/private", false, "None", "alice");
    olbtest::LoadRegistryText(run_, registry.Text());
    LoadServerSettings();
    LoadUsersAndGroups();
    LoadMimeTypes();
    LoadDirectoryMappings();
  }
  // Frees in the reverse order of the loads, with the registry last.
  void TearDown() override {
    FreeDirectoryMappings();
    FreeMimeTypes();
    FreeUsersAndGroups();
    RegistryUnload();
  }

  // As a member it is built before SetUp and destroyed after TearDown, so it spans all loading and
  // freeing.
  olbtest::CurrentRunDir run_;
};

// The rule that dispatch answers by, check by check in its order: what a request names
// and how its mapping grants it.
TEST_F(RouteRequestTest, RouteRequestTellsWhatARequestNames) {
  struct Case {
    const char* method;
    std::string url;
    MapMode mode;
    RequestTarget target;
    MapResult mapResult;
  };
  // The secret file appears in both modes: without credentials the answer is that they are needed,
  // while the full check denies the request, which carries none. No nav.map is written, so the
  // image map is told by its URL alone, in either case of letters. The last row has a short path,
  // yet its query makes it too long.
  const Case cases[] = {
      {"GET", "/small.txt", kMapFull, RequestTarget::kStaticFile, MapGranted},
      {"HEAD", "/small.txt?q", kMapWithoutCredentials, RequestTarget::kStaticFile, MapGranted},
      {"POST", "/small.txt", kMapWithoutCredentials, RequestTarget::kMethodNotAllowed, MapGranted},
      {"GET", "/nav.map", kMapFull, RequestTarget::kImageMap, MapGranted},
      {"GET", "/NAV.MAP", kMapFull, RequestTarget::kImageMap, MapGranted},
      {"GET", "/", kMapFull, RequestTarget::kDirectoryUrl, MapGranted},
      {"GET", "/small.txt%00.map", kMapFull, RequestTarget::kEscapedZeroByte, MapGranted},
      {"GET", "/private/secret.txt", kMapWithoutCredentials, RequestTarget::kNotGranted,
       MapNeedsCredentials},
      {"GET", "/private/secret.txt", kMapFull, RequestTarget::kNotGranted, MapDenied},
      {"GET", "/.hidden", kMapFull, RequestTarget::kNotGranted, MapForbidden},
      {"GET", "/" + std::string(kPathSize - 1, 'p'), kMapFull, RequestTarget::kTooLong,
       MapNotFound},
      {"GET", "/a?" + std::string(kPathSize, 'q'), kMapFull, RequestTarget::kTooLong, MapNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    HttpRequest request;
    ASSERT_TRUE(request.method.assign(c.method));
    // Asserted because the longest rows exceed kPathSize: a URL that did not fit here would leave
    // the row testing something else.
    ASSERT_TRUE(request.url.assign(c.url));
    olbtest::PairedConnection pair;
    // Must hold before the connection is used to build the asker.
    ASSERT_TRUE(pair.ok());
    MapAsker asker = MapAskerOf(request, pair.connection());
    RoutedRequest route;
    RouteRequest(&route, request, asker, c.mode);
    EXPECT_EQ(route.target, c.target);
    EXPECT_EQ(route.mapResult, c.mapResult);
  }
}

}  // namespace
}  // namespace olb
