// The small site most black-box tests serve: files with fixed contents and dates.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_dir.h"

namespace olbtest {

// Last-write time of every file of the site, and its response form.
constexpr long long kSiteTime = 981173106;
constexpr const char* kSiteDate = "Sat, 03 Feb 2001 04:05:06 GMT";

// www/x.txt ("0123456789"), www/index.html, www/page.html, www/docs/index.html,
// www/docs/a b.txt, www/empty/ (no index file), www/.hidden, www/data.unknownext, www/README,
// www/zero.txt (0 bytes); errors/ exists and is empty; logs/ exists.
void MakeSite(const TestDir& dir);

// The status line of a response (without CR LF).
std::string StatusLine(const std::string& response);
// The value of a header of a response, or "" when it is absent.
std::string HeaderValue(const std::string& response, const std::string& name);
// The body after the empty line.
std::string Body(const std::string& response);
// The common-log lines of logs/access.log after the date, such as "GET /x" 200 10.
std::vector<std::string> CommonLogTails(const TestDir& dir);
// The whole error response the server builds: status line, header and its HTML page.
std::string ErrorPage(int status, const std::string& title, const std::string& message);
// The whole 301 response to `location`, with the keep-alive lines when asked for.
std::string Moved(const std::string& location, bool keepAlive = false);

}  // namespace olbtest
