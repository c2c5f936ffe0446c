// Static serving end to end: redirects, refusals, HTTP/0.9 answers and Basic authentication.
#include <gtest/gtest.h>

#include "platform/password.h"
#include "tests/support/server.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

// Starts the server on a small site and compares its answers to hand-written requests, often byte
// for byte. Each test fills a registry builder with mappings and users, starts the server with it
// and then sends requests over new connections. The site is made before the server starts, because
// the mappings point into it. Tests that read a log stop the server first, so that the log is
// complete.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { MakeSite(dir); }
  void StartWith(RegistryBuilder& reg) { ASSERT_TRUE(server.Start(reg)); }
  // Exchange reads until the server closes the connection, so a request that keeps it open needs a
  // Client instead.
  std::string Get(const std::string& request) { return Exchange(server.port(), request); }
  std::string Status(const std::string& target, const std::string& method = "GET") {
    return StatusLine(Get(method + " " + target + " HTTP/1.0\r\n\r\n"));
  }

  // Declared before the server, which is built from it. Members are destroyed in reverse order, so
  // the server goes first and the directory outlives it.
  TestDir dir;
  TestServer server{dir};
};

TEST_F(Dispatch, RedirectsToIndexFilesAndCanonicalDirectoryUrls) {
  RegistryBuilder reg(server.port());
  reg.Set("HTTPD", "Port", std::to_string(server.port()));
  // Both mappings lead to the same empty directory and differ only in whether listings are
  // allowed. With listings /list is redirected to /list/; without them /nolist is not found, with
  // or without the slash.
  reg.AddMapping("/nolist", "www/empty", false);
  reg.AddMapping("/list", "www/empty", true);
  StartWith(reg);
  EXPECT_EQ(Get("GET / HTTP/1.0\r\n\r\n"), Moved("http://test.example/index.html"));
  {
    // The connection stays open: read the one response instead of waiting for the close.
    Client client;
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse(), Moved("http://test.example/index.html", true));
  }
  // Both forms lead straight to the index file; the one without a slash is not first sent to
  // /docs/.
  EXPECT_EQ(Get("GET /docs HTTP/1.0\r\n\r\n"), Moved("http://test.example/docs/index.html"));
  EXPECT_EQ(Get("GET /docs/ HTTP/1.0\r\n\r\n"), Moved("http://test.example/docs/index.html"));
  // A slash after the name of a file is dropped by a redirect.
  EXPECT_EQ(Get("GET /page.html/ HTTP/1.0\r\n\r\n"), Moved("http://test.example/page.html"));
  EXPECT_EQ(Get("GET /empty HTTP/1.0\r\n\r\n").substr(0, 12), "HTTP/1.0 404");
  EXPECT_EQ(Get("GET /list HTTP/1.0\r\n\r\n"), Moved("http://test.example/list/"));
  EXPECT_EQ(Status("/nolist"), "HTTP/1.0 404 Could not find the requested element");
  EXPECT_EQ(Status("/nolist/"), "HTTP/1.0 404 Could not find the requested element");
  // The redirect keeps the URL as the client wrote it and never adds a port.
  EXPECT_EQ(Get("GET /docs?x=1 HTTP/1.0\r\n\r\n"), Moved("http://test.example/docs/index.html"));
  // The %20 is decoded before the file is looked up, so this finds a name with a space in it.
  EXPECT_EQ(Status("/docs/a%20b.txt"), "HTTP/1.0 200 OK");
}

TEST_F(Dispatch, FailureTable) {
  RegistryBuilder reg(server.port());
  // Without the default mappings no entry covers /elsewhere, which is what produces the 500. With
  // a mapping for / the path would be looked up as a file.
  reg.ClearMappings();
  reg.AddMapping("/site", "www");
  StartWith(reg);
  EXPECT_EQ(Status("/elsewhere"), "HTTP/1.0 500 Error mapping path");
  EXPECT_EQ(Status("/site/x.txt", "POST"),
            "HTTP/1.0 405 Only GET and HEAD requests supported for this resource");
  EXPECT_EQ(Status("/site/x.txt", "DELETE"),
            "HTTP/1.0 405 Only GET and HEAD requests supported for this resource");
  EXPECT_EQ(Status("/site/none.txt"), "HTTP/1.0 404 Could not find the requested element");
  EXPECT_EQ(Status("/site/x.txt"), "HTTP/1.0 200 OK");
  // The mapped prefix matches in any letter case.
  EXPECT_EQ(Status("/SITE/x.txt"), "HTTP/1.0 200 OK");
  std::string forbidden = Get("GET /site/.hidden HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(forbidden), "HTTP/1.0 403 You do not have access to this resource");
  EXPECT_NE(forbidden.find("<H1>Error 403: Forbidden</H1>"), std::string::npos);
  // The target has 6 + 270 = 276 characters, and "GET " and " HTTP/1.0" bring the line to 289. The
  // refusal is therefore about the length of the target and not of the line.
  std::string tooLong = "/site/" + std::string(270, 'a');  // the line still fits 299
  EXPECT_EQ(Status(tooLong).substr(0, 12), "HTTP/1.0 414");
}

TEST_F(Dispatch, EveryEncodingOfDotDotIsRefused) {
  // This file lies beside www, outside both mappings. It really exists, so a path that climbed out
  // of the site would be answered with 200 and be noticed.
  dir.Write("outside.txt", "outside\n");
  RegistryBuilder reg(server.port());
  reg.ClearMappings();
  reg.AddMapping("/docs", "www/docs");
  reg.AddMapping("/", "www");
  StartWith(reg);
  // The list mixes plain and encoded dots, slashes and backslashes. In %252e one decoding leaves
  // the text %2e, which must not be decoded again into a dot. Single dots are refused too, even
  // where the rest of the path names a file of the site.
  const char* attempts[] = {
      "/../outside.txt",         "/docs/../x.txt",         "/docs/%2e%2e/x.txt",
      "/docs/%2E%2E/x.txt",      "/docs/.%2e/x.txt",       "/docs/%2e./x.txt",
      "/docs%2f..%2fx.txt",      "/docs/x%2f..%2f..%2foutside.txt",
      "/docs/%5c..%5cx.txt",     "/docs/..%5c..%5coutside.txt",
      "/docs/%252e%252e/x.txt",  "/docs/..\\x.txt",        "/docs/\\..\\x.txt",
      "/%2e%2e/outside.txt",     "/%2E%2e%2F%2E%2E%2Foutside.txt",
      "/docs/./index.html",      "/./x.txt",               "/docs/%2e/index.html",
  };
  for (const char* target : attempts) {
    std::string status = Status(target);
    // The spellings fail at different stages, so any of the three refusals will do here.
    EXPECT_TRUE(status == "HTTP/1.0 403 You do not have access to this resource" ||
                status == "HTTP/1.0 404 Could not find the requested element" ||
                status == "HTTP/1.0 500 Error mapping path")
        << target << " -> " << status;
    EXPECT_NE(status, "HTTP/1.0 200 OK") << target;
  }
  // These four must give exactly 403. The first would stay within the site and reach an existing
  // file, so the dots themselves are what is refused.
  EXPECT_EQ(Status("/docs/../x.txt"), "HTTP/1.0 403 You do not have access to this resource");
  EXPECT_EQ(Status("/docs/%2e%2e/x.txt"), "HTTP/1.0 403 You do not have access to this resource");
  EXPECT_EQ(Status("/docs/x%2f..%2f..%2foutside.txt"),
            "HTTP/1.0 403 You do not have access to this resource");
  EXPECT_EQ(Status("/docs/..%5c..%5coutside.txt"),
            "HTTP/1.0 403 You do not have access to this resource");
}

TEST_F(Dispatch, SimpleRequestsGetTheRawFileOrAShortText) {
  RegistryBuilder reg(server.port());
  StartWith(reg);
  // A request line without a version gets the bare body, with no status line or headers.
  EXPECT_EQ(Get("GET /x.txt\r\n"), "0123456789");
  EXPECT_EQ(Get("GET /missing.txt\r\n"), "File not found");
  // A directory gets a short text here, since an answer without headers cannot carry a redirect.
  EXPECT_EQ(Get("GET /docs\r\n"), "File IO Error");
  // The hidden file gets the same text as a missing one, where a request with a version gets 403.
  EXPECT_EQ(Get("GET /.hidden\r\n"), "File not found");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(dir.Read("logs/access.log"), "");  // HTTP/0.9 answers are not logged
}

TEST_F(Dispatch, BasicAuthenticationOverTheWire) {
  RegistryBuilder reg(server.port());
  // The hash is made from the password in capitals, and the logins below use other letter cases.
  // They can match only if the server brings what it receives to the same form.
  reg.AddUser("alice", plat::HashPassword("WONDERLAND"));
  reg.AddUser("bob", "Builder");  // an imported configuration with a plain password
  reg.AddGroup("staff", {"alice"});
  // The last argument may name a group or a user: staff admits alice as its member, and bob stands
  // for himself.
  reg.AddMapping("/private", "www/docs", false, "None", "staff");
  reg.AddMapping("/bob", "www/docs", false, "None", "bob");
  // No user or group has this name, so even correct credentials are refused below.
  reg.AddMapping("/root-only", "www/docs", false, "None", "nobody");
  StartWith(reg);

  std::string denied = Get("GET /private/index.html HTTP/1.0\r\n\r\n");
  // The page and the realm name the mapping /private and not the file that was asked for.
  std::string page =
      "<HTML><HEAD><TITLE>Access Denied</TITLE></HEAD><BODY>\n<H1>ACCESS DENIED</H1>\n"
      "You do not have access to /private\n</BODY></HTML>";
  EXPECT_EQ(denied, "HTTP/1.0 401 Access Denied\r\nServer: Olbrek 2.0\r\n"
                    "WWW-Authenticate: Basic realm=\"/private\"\r\nContent-Type: text/html\r\n"
                    "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);

  // The caller passes the whole header value, scheme included, so that other schemes and malformed
  // values can be sent too.
  auto auth = [&](const std::string& target, const std::string& credentials) {
    return StatusLine(Get("GET " + target + " HTTP/1.0\r\nAuthorization: " + credentials +
                          "\r\n\r\n"));
  };
  // alice:wonderland and ALICE:Wonderland (case does not matter), bob:builder.
  EXPECT_EQ(auth("/private/index.html", "Basic YWxpY2U6d29uZGVybGFuZA=="), "HTTP/1.0 200 OK");
  EXPECT_EQ(auth("/private/index.html", "basic QUxJQ0U6V29uZGVybGFuZA=="), "HTTP/1.0 200 OK");
  EXPECT_EQ(auth("/bob/index.html", "BASIC Ym9iOmJ1aWxkZXI="), "HTTP/1.0 200 OK");
  // Each value fails for a different reason, yet all get the same answer, so the client cannot
  // tell an unknown user from a wrong password.
  const char* refused[] = {
      "Basic YWxpY2U6d3Jvbmc=",        // alice:wrong
      "Basic bWFsbG9yeTp4",            // mallory:x
      "Basic Ym9iOmJ1aWxkZXI=",        // bob is not in staff
      "Digest username=\"alice\"",     // not Basic
      "Basic",                         // no credentials
      "Basic !!!!",                    // no Base64
      "Basic YWxpY2U=",                // no colon
  };
  for (const char* credentials : refused)
    EXPECT_EQ(auth("/private/index.html", credentials), "HTTP/1.0 401 Access Denied") << credentials;
  // Overlong credentials must end in the ordinary refusal as well.
  EXPECT_EQ(auth("/private/index.html", "Basic " + std::string(270, 'Q')),
            "HTTP/1.0 401 Access Denied");
  EXPECT_EQ(auth("/root-only/index.html", "Basic YWxpY2U6d29uZGVybGFuZA=="),
            "HTTP/1.0 401 Access Denied");
  EXPECT_EQ(server.Stop(), 0);
  // The granted user is named in the common log.
  std::string access = dir.Read("logs/access.log");
  EXPECT_NE(access.find("127.0.0.1 - alice ["), std::string::npos) << access;
  EXPECT_NE(access.find("127.0.0.1 - bob ["), std::string::npos) << access;
  // Refused logins are ordinary answers and leave no entry in the error log.
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

TEST_F(Dispatch, ProtectedRootHasAnEmptyRealm) {
  RegistryBuilder reg(server.port());
  reg.ClearMappings();
  reg.AddMapping("/", "www", false, "None", "alice");
  reg.AddUser("alice", "pw");
  StartWith(reg);
  std::string denied = Get("GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(StatusLine(denied), "HTTP/1.0 401 Access Denied");
  // The realm is the mapped path without its final slash, so /private stays whole and / becomes
  // empty. The page text then breaks off right after "access to ".
  EXPECT_EQ(HeaderValue(denied, "WWW-Authenticate"), "Basic realm=\"\"");
  EXPECT_NE(denied.find("You do not have access to \n</BODY></HTML>"), std::string::npos);
  // alice:pw
  EXPECT_EQ(Body(Get("GET /x.txt HTTP/1.0\r\nAuthorization: Basic YWxpY2U6cHc=\r\n\r\n")),
            "0123456789");
}

}  // namespace
}  // namespace olbtest
