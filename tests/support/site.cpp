// The black-box tests' site.
#include "tests/support/site.h"

#include <filesystem>
#include <regex>

#include "platform/files.h"

namespace olbtest {

void MakeSite(const TestDir& dir) {
  dir.Write("www/x.txt", "0123456789");
  dir.Write("www/index.html", "<html>home</html>\n");
  dir.Write("www/page.html", "<html>page</html>\n");
  dir.Write("www/docs/index.html", "<html>docs</html>\n");
  dir.Write("www/docs/a b.txt", "spaced\n");
  dir.Write("www/.hidden", "secret\n");
  dir.Write("www/data.unknownext", "data");
  dir.Write("www/README", "readme");
  dir.Write("www/zero.txt", "");
  std::filesystem::create_directories(dir.path() / "www/empty");
  std::filesystem::create_directories(dir.path() / "errors");
  std::filesystem::create_directories(dir.path() / "logs");
  // The times are set after the last file is written, since writing a file changes its modified
  // time. Directories keep the time they got at creation.
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "www"))
    if (entry.is_regular_file())
      (void)plat::SetFileModifiedTime(entry.path().c_str(), kSiteTime);
}

// Without a CR LF, find returns npos and the whole response comes back.
std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// The name must match in case and be followed by a colon and one space; the first match wins.
std::string HeaderValue(const std::string& response, const std::string& name) {
  // Keeping the first CR LF of the empty line gives the last header an end to search for. Without
  // an empty line, npos + 2 wraps to 1, the header shrinks to one character and the result is "".
  std::string header = response.substr(0, response.find("\r\n\r\n") + 2);
  // The leading CR LF ties the name to the start of a line, so "Length" does not match inside
  // "Content-Length".
  std::string key = "\r\n" + name + ": ";
  size_t at = header.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  return header.substr(start, header.find("\r\n", start) - start);
}

// A response without an empty line gives "", the same as one with an empty body.
std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::vector<std::string> CommonLogTails(const TestDir& dir) {
  std::vector<std::string> tails;
  std::string log = dir.Read("logs/access.log");
  // The dot does not match CR or LF, so a match stays within one line, and a last line not yet
  // ended by CR LF is left out.
  std::regex line("\\] (.*)\r\n");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    tails.push_back((*it)[1]);
  return tails;
}

std::string Moved(const std::string& location, bool keepAlive) {
  return "HTTP/1.0 301 Moved\r\nServer: Olbrek 2.0\r\nLocation: " + location + "\r\n" +
         (keepAlive ? "Connection: Keep-Alive\r\nKeep-Alive: timeout=180\r\n" : "") +
         "Content-Length: 0\r\n\r\n";
}

// `message` serves as both the reason phrase of the status line and the text of the page, while
// `title` shows up just in the heading. The page is built first because Content-Length needs its
// size.
std::string ErrorPage(int status, const std::string& title, const std::string& message) {
  std::string page = "<HTML><HEAD><TITLE>Server Error</TITLE></HEAD><BODY>\n<H1>Error " +
                     std::to_string(status) + ": " + title + "</H1>\n" + message +
                     "\n</BODY></HTML>";
  return "HTTP/1.0 " + std::to_string(status) + " " + message +
         "\r\nServer: Olbrek 2.0\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

}  // namespace olbtest
