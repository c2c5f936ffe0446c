// A real browser over HTTPS: headless Chromium, which trusts an authority made for the run
// through the certificate database of a throwaway home folder (certutil), and is given no
// flag that weakens its certificate checks. It loads a page with images (each of them
// decoded), a listing, follows an image-map click's redirect, opens a Basic-auth area with
// the credentials in the address, and posts a form to a CGI script; every response it
// received must be "secure" in its own judgement, and no request may fail. The browser is
// driven through its DevTools pipe by tests/support/browser_steps.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "tests/support/https_site.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/shell_run.h"
#include "tests/support/site.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_dir.h"

namespace olbtest {
namespace {

// The whole browser session (each of its steps has its own bound of 20 s).
constexpr int kSessionLimitSeconds = 240;
// The name the certificate is for; the browser maps it to 127.0.0.1 and every other name
// to nothing, so that it sends nothing off the machine.
constexpr const char* kHost = "olbrek.test";
// An image bigger than one TLS record of the server's (16 KiB pieces).
constexpr size_t kLargeImagePadding = 100 * 1024;

// A 1 by 1 GIF.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01"
    "\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
    "D\x01\x00;",
    43);

std::string Svg(int width, int height, const std::string& padding = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) + "\"><!--" + padding +
         "--><rect width=\"100%\" height=\"100%\" fill=\"teal\"/></svg>\n";
}

// What the browser session reported: each name's values in their order.
using Report = std::multimap<std::string, std::string>;

Report ReadReport(const std::string& text) {
  Report report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) report.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return report;
}

std::string One(const Report& report, const std::string& name) {
  auto found = report.find(name);
  return found == report.end() ? "(none)" : found->second;
}

std::vector<std::string> All(const Report& report, const std::string& name) {
  std::vector<std::string> values;
  for (auto [at, end] = report.equal_range(name); at != end; ++at) values.push_back(at->second);
  return values;
}

class BrowserHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    dir.Write("www/gallery.html",
              "<html><body><img src=\"dot.gif\"><img src=\"pictures/wide.svg\">"
              "<img src=\"pictures/large.svg\"></body></html>\n");
    dir.Write("www/dot.gif", kGif);
    dir.Write("www/pictures/wide.svg", Svg(300, 20));
    dir.Write("www/pictures/large.svg", Svg(64, 48, std::string(kLargeImagePadding, 'x')));
    dir.Write("www/map/index.html",
              "<html><body style=\"margin:0\"><a href=\"shapes.map\"><img src=\"shapes.svg\" "
              "ismap width=\"400\" height=\"200\"></a></body></html>\n");
    dir.Write("www/map/shapes.svg", Svg(400, 200));
    dir.Write("www/map/shapes.map",
              "rect /page.html 0,0 100,100\n"
              "default /index.html\n");
    dir.Write("www/private/secret.html", "<html><body>for alice</body></html>\n");
    dir.Write("www/form.html",
              "<html><head><meta charset=\"utf-8\"></head><body><form method=\"post\" "
              "action=\"/cgi-bin/echo.sh\">"
              "<input name=\"name\"><select name=\"colour\"><option>red</option>"
              "<option>blue</option></select><textarea name=\"note\"></textarea>"
              "</form></body></html>\n");
    dir.Write("scripts/echo.sh",
              "#!/bin/sh\n"
              "printf 'Content-type: text/plain\\r\\n\\r\\n'\n"
              "printf '%s %s %s\\n' \"$REQUEST_METHOD\" \"$HTTPS\" \"$CONTENT_TYPE\"\n"
              "head -c \"$CONTENT_LENGTH\"\n");
    std::filesystem::permissions(dir.path() / "scripts/echo.sh", std::filesystem::perms(0755));
    std::filesystem::create_directories(dir.path() / "pipes");

    TestAuthority authority = MakeTestAuthority();
    TestServerCertificateSpec spec;
    spec.hosts = {kHost};
    TestCertificate certificate = MakeSignedCertificate(authority, spec);
    dir.Write("authority.pem", authority.certificatePem);
    WriteCertificatePair(dir, certificate);
  }
  void TearDown() override {
    if (HasFailure()) server.DumpLogs();
  }
  std::string Base() const {
    return std::string("https://") + kHost + ":" + std::to_string(httpsPort);
  }
  // Starts the server and waits until the HTTPS port takes connections.
  void StartServer() {
    RegistryBuilder reg(server.port());
    SetHttpsSettings(reg, httpsPort, std::string(kHost), server.port());
    reg.AddMime("svg", "image/svg+xml");
    reg.AddMapping("/pictures", "www/pictures", true);
    reg.AddMapping("/private", "www/private", false, "None", "alice");
    reg.AddMapping("/cgi-bin", "scripts", false, "CGI");
    reg.AddUser("alice", "wonder");
    ASSERT_TRUE(server.Start(reg));
    ASSERT_TRUE(AwaitHttpsPort(httpsPort)) << "the HTTPS port never opened";
  }

  TestDir dir;
  TestServer server{dir};
  uint16_t httpsPort = FreePort();
};

TEST_F(BrowserHttps, ImagesListingMapClickPasswordAndFormWithTheCertificateTrusted) {
  OLB_LINUX_ONLY("the Windows build has no HTTPS yet");
  if (std::system("command -v chromium > /dev/null && command -v certutil > /dev/null && "
                  "python3 --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "chromium, certutil (libnss3-tools) or python3 is not installed "
                    "(scripts/deps.sh installs them)";
  // The browser trusts the authority through the NSS database of the home folder it is
  // given, as a user's browser on Linux does; nothing of this machine's own trust changes.
  Ran trust = RunIn(dir,
                    "mkdir -p home/.pki/nssdb && certutil -N -d sql:home/.pki/nssdb "
                    "--empty-password && certutil -A -d sql:home/.pki/nssdb -t C,, "
                    "-n 'Olbrek Test Authority' -i authority.pem");
  ASSERT_EQ(trust.status, 0) << trust.out << trust.err;
  StartServer();

  const std::string base = Base();
  const std::string go = "{\"go\": \"" + base;
  const std::string credentials =
      "https://alice:wonder@" + std::string(kHost) + ":" + std::to_string(httpsPort);
  const std::vector<std::string> steps = {
      go + "/gallery.html\"}",
      R"js({"eval": "Array.from(document.images,)js"
      R"js( i => [i.complete, i.naturalWidth, i.naturalHeight])"})js",
      go + "/pictures/\"}",
      R"js({"eval": "Array.from(document.links, a => a.textContent)"})js",
      go + "/map/index.html\"}",
      R"js({"click": "img", "at": [30, 50]})js",
      go + "/map/index.html\"}",
      R"js({"click": "img", "at": [300, 150]})js",
      "{\"go\": \"" + credentials + "/private/secret.html\"}",
      R"js({"eval": "document.body.innerText"})js",
      go + "/form.html\"}",
      R"js({"submit": "const f = document.forms[0]; f.name.value = 'Ada L\u00f6w & co';)js"
      R"js( f.colour.value = 'blue'; f.note.value = 'one\\ntwo'; f.submit()"})js",
      R"js({"eval": "document.body.innerText"})js",
  };
  std::string list;
  for (const std::string& step : steps) list += (list.empty() ? "[" : ", ") + step;
  dir.Write("steps.json", list + "]");
  // As root (CI runs the suite as root) Chromium starts only without its sandbox, which
  // needs a user of its own; the sandbox guards the machine against the pages, and these
  // are the test's own. Nothing here touches the certificate checks.
  Ran root = RunIn(dir, "id -u");
  const std::string sandbox = root.out == "0\n" ? " --no-sandbox" : "";
  const std::string rules = std::string("MAP ") + kHost + " 127.0.0.1, MAP * ~NOTFOUND";
  Ran session =
      RunIn(dir, "HOME=\"$PWD/home\" timeout " + std::to_string(kSessionLimitSeconds) +
                     " python3 '" OLBREK_SOURCE_DIR
                     "/tests/support/browser_steps.py' steps.json "
                     "report.txt chromium --headless" +
                     sandbox +
                     " --user-data-dir=\"$PWD/profile\" --no-first-run --no-default-browser-check"
                     " --disable-gpu --disable-extensions --disable-sync"
                     " --disable-background-networking --disable-component-update"
                     " --password-store=basic --no-proxy-server --window-size=800,600"
                     " --host-resolver-rules='" +
                     rules + "' about:blank");
  const Report report = ReadReport(dir.Read("report.txt"));
  if (One(report, "started") != "yes")
    GTEST_SKIP() << "chromium cannot start here: " << One(report, "browser_error") << "\n"
                 << session.err << dir.Read("browser.log");
  ASSERT_EQ(One(report, "browser_error"), "(none)") << dir.Read("browser.log");

  struct Expected {
    int step;
    std::string url;
    std::string value;  // "": no value to compare
  } expected[] = {
      {1, base + "/gallery.html", "[[true, 1, 1], [true, 300, 20], [true, 64, 48]]"},
      {3, base + "/pictures/", ""},
      {5, base + "/page.html", ""},   // the click at 30,50 is in the rectangle
      {7, base + "/index.html", ""},  // the click at 300,150 falls to the default
      {9, base + "/private/secret.html", "\"for alice\""},
      {12, base + "/cgi-bin/echo.sh",
       "\"POST on application/x-www-form-urlencoded\\n"
       "name=Ada+L%C3%B6w+%26+co&colour=blue&note=one%0D%0Atwo\""},
  };
  for (const Expected& e : expected) {
    const std::string step = "step " + std::to_string(e.step);
    SCOPED_TRACE(step);
    EXPECT_EQ(One(report, step + " error"), "(none)");
    EXPECT_EQ(One(report, step + " url"), e.url);
    if (!e.value.empty()) {
      EXPECT_EQ(One(report, step + " value"), e.value);
    }
  }
  // The listing shows both pictures.
  const std::string links = One(report, "step 3 value");
  EXPECT_NE(links.find("\"large.svg\""), std::string::npos) << links;
  EXPECT_NE(links.find("\"wide.svg\""), std::string::npos) << links;
  // Every response, redirects included, came over a connection the browser judged secure,
  // from the server (the password area's under the address with the credentials), and no
  // request failed.
  const std::vector<std::string> responses = All(report, "response");
  EXPECT_FALSE(responses.empty());
  const std::string withCredentials = credentials + "/";
  bool redirected = false;
  for (const std::string& response : responses) {
    SCOPED_TRACE(response);
    EXPECT_TRUE(response.find(" secure " + base + "/") != std::string::npos ||
                response.find(" secure " + withCredentials) != std::string::npos);
    redirected =
        redirected || response.rfind("301 secure " + base + "/map/shapes.map?30,50", 0) == 0;
  }
  EXPECT_TRUE(redirected) << "no redirect of the map click among the responses";
  // The password area asked first, then took alice's credentials.
  const std::string log = dir.Read("logs/access.log");
  std::smatch asked, answered;
  EXPECT_TRUE(std::regex_search(
      log, asked, std::regex(R"(- - \[[^\]]*\] "GET /private/secret\.html" 401 \d+\r\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, answered, std::regex(R"(- alice \[[^\]]*\] "GET /private/secret\.html" 200 36\r\n)")))
      << log;
  if (!asked.empty() && !answered.empty()) {
    EXPECT_LT(asked.position(0), answered.position(0));
  }
  EXPECT_EQ(All(report, "failure"), std::vector<std::string>());
  if (HasFailure()) std::cout << dir.Read("report.txt") << dir.Read("browser.log");
}

}  // namespace
}  // namespace olbtest
