// The CGI environment block as exact bytes, for requests read by the real request reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/settings.h"
#include "content/cgi.h"
#include "http/request.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/paired_connection.h"

namespace {

using olb::HttpRequest;

// Every variable as the block holds it, NUL-terminated, and the final NUL.
std::string Block(std::initializer_list<const char*> variables) {
  std::string block;
  for (const char* v : variables) {
    block.append(v);
    block.push_back('\0');
  }
  block.push_back('\0');
  return block;
}

class CgiEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pair_.ok());
    saved_ = olb::MutableSettingsForTest();
    olb::ServerSettings& s = olb::MutableSettingsForTest();
    ASSERT_TRUE(s.serverName.assign("www.example.test"));
    s.port = 8080;
    s.reverseDnsLookups = 0;
    const unsigned char address[4] = {10, 1, 2, 3};  // network byte order
    pair_.connection().clientAddress = plat::IPv4SocketAddress(0);
    std::memcpy(&pair_.connection().clientAddress.address, address, sizeof address);
    const unsigned char reached[4] = {10, 9, 8, 7};
    pair_.connection().reachedAddress = plat::IPv4SocketAddress(0);
    std::memcpy(&pair_.connection().reachedAddress.address, reached, sizeof reached);
  }
  void TearDown() override {
    olb::ReleaseRequest(request_);
    olb::MutableSettingsForTest() = saved_;
  }

  // Reads `raw` with the request reader, sets the CGI fields, and builds the block.
  std::string Build(const std::string& raw, const char* query, const char* remoteUser = "") {
    olb::ReleaseRequest(request_);
    EXPECT_TRUE(pair_.Send(raw));
    EXPECT_EQ(olb::ReadRequest(request_, pair_.connection()), olb::kReadFull) << raw;
    (void)request_.remoteUser.assign(remoteUser);
    (void)request_.pathInfo.assign("/a/b");
    (void)request_.pathTranslated.assign("scripts/a/b");
    (void)request_.scriptName.assign("/cgi-bin/tool");
    (void)request_.documentRoot.assign("scripts/");
    std::string block;
    olb::BuildCgiEnvironment("scripts/tool", query, request_, pair_.connection(), &block);
    return block;
  }

  olbtest::CurrentRunDir run_;
  olbtest::PairedConnection pair_;
  HttpRequest request_;
  olb::ServerSettings saved_;
  // The script's own directory is current when it runs: the path is made absolute from
  // the run directory.
  const std::string translated_ = "PATH_TRANSLATED=" + run_.path().string() + "/scripts/a/b";
  // The script's file and the mapping's folder, absolute too; the folder without its final
  // separator.
  const std::string filename_ = "SCRIPT_FILENAME=" + run_.path().string() + "/scripts/tool";
  const std::string root_ = "DOCUMENT_ROOT=" + run_.path().string() + "/scripts";
};

TEST_F(CgiEnvironmentTest, PlainGetHasTheFixedVariablesInOrder) {
  // No body and no Content-Length: CONTENT_LENGTH=0. With look-ups off REMOTE_HOST is the
  // dotted address. The block ends with two NULs.
  EXPECT_EQ(
      Build("GET /cgi-bin/tool/a/b?x=1 HTTP/1.0\r\n\r\n", "x=1"),
      Block({"CONTENT_LENGTH=0", "SERVER_SOFTWARE=Olbrek 2.0", "SERVER_NAME=www.example.test",
             "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "SERVER_PROTOCOL=HTTP/1.0",
             "SERVER_PORT=8080", "REMOTE_HOST=10.1.2.3", "REMOTE_ADDR=10.1.2.3", "QUERY_STRING=x=1",
             "PATH_INFO=/a/b", translated_.c_str(), "SCRIPT_NAME=/cgi-bin/tool",
             filename_.c_str(), root_.c_str(), "REQUEST_URI=/cgi-bin/tool/a/b?x=1",
             "SERVER_ADDR=10.9.8.7"}));
}

TEST_F(CgiEnvironmentTest, EveryRecognisedHeaderThenTheOthersInArrivalOrder) {
  std::string raw =
      "POST /cgi-bin/tool HTTP/1.1\r\n"
      "X-First: 1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Encoding: gzip\r\n"
      "Content-Length: 3\r\n"
      "User-Agent: test agent\r\n"
      "Accept: text/html\r\n"
      "Accept: */*\r\n"
      "Accept-Language: de\r\n"
      "Referer: http://r.test/\r\n"
      "If-Modified-Since: Sat, 03 Feb 2001 04:05:06 GMT\r\n"
      "Pragma: no-cache\r\n"
      "From: a@b.test\r\n"
      "Date: Sun, 04 Feb 2001 00:00:00 GMT\r\n"
      "MIME-Version: 1.0\r\n"
      "Cookie: id=42; theme=dark\r\n"
      "Proxy: http://evil.test:3128/\r\n"
      "Authorization: Basic YTpi\r\n"
      "Connection: Keep-Alive\r\n"
      "x-last: z\r\n"
      "\r\nabc";
  EXPECT_EQ(
      Build(raw, "", "alice"),
      Block({"CONTENT_ENCODING=gzip", "CONTENT_TYPE=application/x-www-form-urlencoded",
             "CONTENT_LENGTH=3", "SERVER_SOFTWARE=Olbrek 2.0", "SERVER_NAME=www.example.test",
             "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST", "SERVER_PROTOCOL=HTTP/1.1",
             "SERVER_PORT=8080", "REMOTE_USER=alice", "AUTH_TYPE=Basic", "REMOTE_HOST=10.1.2.3",
             "REMOTE_ADDR=10.1.2.3", "QUERY_STRING=", "PATH_INFO=/a/b",
             translated_.c_str(), "SCRIPT_NAME=/cgi-bin/tool", filename_.c_str(),
             root_.c_str(), "REQUEST_URI=/cgi-bin/tool", "SERVER_ADDR=10.9.8.7",
             "HTTP_USER_AGENT=test agent", "HTTP_ACCEPT=text/html, */*", "HTTP_ACCEPT_LANGUAGE=de",
             "HTTP_REFERER=http://r.test/", "HTTP_IF_MODIFIED_SINCE=Sat, 03 Feb 2001 04:05:06 GMT",
             "HTTP_PRAGMA=no-cache", "HTTP_FROM=a@b.test",
             "HTTP_DATE=Sun, 04 Feb 2001 00:00:00 GMT", "HTTP_MIME_VERSION=1.0",
             // Content-Encoding also under the name HTTP libraries read it by.
             "HTTP_CONTENT_ENCODING=gzip",
             // Extra headers keep their hyphens, and a name with one is given again
             // right after it with "_" for "-"; Proxy is never passed (a script's HTTP
             // libraries would take HTTP_PROXY as their proxy).
             "HTTP_X-FIRST=1", "HTTP_X_FIRST=1", "HTTP_COOKIE=id=42; theme=dark",
             "HTTP_X-LAST=z", "HTTP_X_LAST=z"}));
}

TEST_F(CgiEnvironmentTest, ContentLengthIsTheBodyLengthAndLongValuesAreNeverCut) {
  std::string block = Build("POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "");
  EXPECT_EQ(block.substr(0, 17), std::string("CONTENT_LENGTH=0\0", 17));
  block = Build("POST /x HTTP/1.0\r\nContent-Length: 02 \r\n\r\nab", "");
  EXPECT_EQ(block.substr(0, 17), std::string("CONTENT_LENGTH=2\0", 17));
  block = Build("POST /x HTTP/1.0\r\nContent-Length: 0000000007\r\n\r\nabcdefg", "");
  EXPECT_EQ(block.substr(0, 17), std::string("CONTENT_LENGTH=7\0", 17));
  // Fifty long extra headers take far more than 4096 bytes: every value arrives whole.
  std::string raw = "GET /x HTTP/1.0\r\n";
  std::string value(250, 'v');
  for (int i = 0; i < olb::kMaxExtraHeaders; ++i)
    raw += "X-H" + std::to_string(i) + ": " + value + "\r\n";
  block = Build(raw + "\r\n", "");
  EXPECT_GT(block.size(), 4096u * 3);
  for (int i = 0; i < olb::kMaxExtraHeaders; ++i) {
    std::string variable = "HTTP_X-H" + std::to_string(i) + "=" + value + std::string(1, '\0');
    EXPECT_NE(block.find(variable), std::string::npos) << i;
  }
  EXPECT_EQ(block.substr(block.size() - 2), std::string(2, '\0'));
}

TEST_F(CgiEnvironmentTest, ServerNameIsTheHostWithoutAPort) {
  struct Case {
    const char* dnsEntry;
    const char* serverName;
  };
  const Case cases[] = {
      {"localhost:4711", "localhost"}, {"www.example.test", "www.example.test"},
      {"10.0.0.1:80", "10.0.0.1"},     {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},              {"host:", "host"},
      {"host:8o", "host:8o"},          {":80", ":80"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(olb::MutableSettingsForTest().serverName.assign(c.dnsEntry));
    std::string block = Build("GET /x HTTP/1.0\r\n\r\n", "");
    std::string variable = std::string("\0SERVER_NAME=", 13) + c.serverName + '\0';
    EXPECT_NE(block.find(variable), std::string::npos) << c.dnsEntry;
    // The port keeps its own variable.
    EXPECT_NE(block.find(std::string("\0SERVER_PORT=8080\0", 18)), std::string::npos);
  }
}

TEST_F(CgiEnvironmentTest, UnderscoredNamesNeverReachScriptsAndRepeatsAreJoined) {
  // No name with "_" is passed, in any order or mix, so a client cannot give the variable
  // of a header a proxy wrote. A recognised header's variable is never repeated by an extra
  // header's spelling (a blank before the colon keeps Accept-Language an extra one). A
  // repeated header is one variable, its values joined in arrival order where it first
  // stood.
  std::string block = Build(
      "GET /x HTTP/1.0\r\n"
      "X_Forwarded_For: 6.6.6.6\r\n"
      "X-Forwarded-For: 1.2.3.4\r\n"
      "X_Forwarded-For: 6.6.6.6\r\n"
      "X-Dup: one\r\n"
      "If-None-Match: \"e\"\r\n"
      "X_Only_Underscores: dropped\r\n"
      "Accept-Language: de\r\n"
      "Accept-Language : fr\r\n"
      "x-dup: two\r\n"
      "X-DUP:\r\n"
      "\r\n",
      "");
  const std::string after = std::string("SERVER_ADDR=10.9.8.7\0", 21);
  std::string extras = block.substr(block.find(after) + after.size());
  EXPECT_EQ(extras, Block({"HTTP_ACCEPT_LANGUAGE=de", "HTTP_X-FORWARDED-FOR=1.2.3.4",
                           "HTTP_X_FORWARDED_FOR=1.2.3.4", "HTTP_X-DUP=one, two, ",
                           "HTTP_X_DUP=one, two, ", "HTTP_IF-NONE-MATCH=\"e\"",
                           "HTTP_IF_NONE_MATCH=\"e\"", "HTTP_ACCEPT-LANGUAGE=: fr"}));
}

TEST_F(CgiEnvironmentTest, ExtraHeaderValuesArriveWholeUpToTheLineLimit) {
  // An 8 KiB line, its value whole; a value made of continuation lines, whole too.
  const std::string arg(8192 - 12, 'a');
  const std::string joined = std::string(1000, 'b') + " " + std::string(1000, 'c');
  std::string block = Build("GET /x HTTP/1.0\r\nX-HgArg-1: " + arg + "\r\nX-Long: " +
                                std::string(1000, 'b') + "\r\n " + std::string(1000, 'c') +
                                "\r\n\r\n",
                            "");
  EXPECT_NE(block.find(std::string("\0HTTP_X_HGARG_1=", 16) + arg + '\0'), std::string::npos);
  EXPECT_NE(block.find(std::string("\0HTTP_X_LONG=", 13) + joined + '\0'), std::string::npos);
}

}  // namespace
