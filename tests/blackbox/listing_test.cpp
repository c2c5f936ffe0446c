// Directory listings end to end: exact pages, keep-alive, log records, awkward names and a
// crawl that follows every link.
#include <gtest/gtest.h>
#include <sys/stat.h>  // mkfifo, for the test tree only

#include <deque>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "http/dates.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/server.h"
#include "tests/support/server_program.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

namespace fs = std::filesystem;

// The date column of an entry whose last-write time is kSiteTime, in this machine's zone.
std::string SiteDateColumn() {
  plat::CivilTime local;
  EXPECT_EQ(plat::UnixTimeToLocalCivilTime(kSiteTime, &local), 0);
  char date[olb::kLogDateSize];
  olb::FormatLogDate(date, local);
  return std::string(date) + "    ";
}

std::string Pad(const std::string& text, size_t width) {
  return text + std::string(text.size() < width ? width - text.size() : 0, ' ');
}

// One entry's line for a name without characters to escape.
std::string EntryLine(const std::string& target, const std::string& name, const std::string& size) {
  return "<A HREF=\"" + target + "\">" + Pad(name + "</A>", 39) + " " + SiteDateColumn() + " " +
         Pad(size, 15) + " </A>\r\n";
}

std::string PageHead(const std::string& url, const std::string& heading,
                     const std::string& parent) {
  return "<HTML><HEAD><TITLE>Directory of " + url + "</TITLE></HEAD>\r\n<BODY><H2>HTTP Directory of " +
         heading + "</H2><PRE>Name" + std::string(32, ' ') + "Last Modified" +
         std::string(18, ' ') + "Size</PRE><HR>\r\n<PRE>" +
         (parent.empty() ? "" : "<A HREF=\"" + parent + "\">Previous Directory<br></A>\r\n");
}

const std::string kTail = "</PRE><HR></BODY></HTML>";

std::string Listing(const std::string& page, bool keepAlive = false) {
  return std::string("HTTP/1.0 200 OK\r\nServer: Olbrek\r\n") +
         (keepAlive ? "Connection: Keep-Alive\r\nKeep-Alive: timeout=180\r\n" : "") +
         "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\n\r\n" +
         page;
}

// Sets every file and directory below `root` (and `root` itself) to kSiteTime.
void DateTree(const fs::path& root) {
  for (auto& entry : fs::recursive_directory_iterator(root))
    (void)plat::SetFileModifiedTime(entry.path().c_str(), kSiteTime);
  (void)plat::SetFileModifiedTime(root.c_str(), kSiteTime);
}

class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeSite(dir);
    dir.Write("tree/sub/inner.txt", "inner\n");
    dir.Write("tree/b.txt", std::string(1024, 'b'));
    dir.Write("tree/A.txt", "AAA");
    dir.Write("tree/a b.txt", "");
    fs::create_directories(dir.path() / "tree/empty");
    DateTree(dir.path() / "tree");
  }
  void StartWith(RegistryBuilder& reg) {
    if (!server.Start(reg)) {
      server.DumpLogs();
      FAIL() << "server did not start";
    }
  }
  void StartTree() {
    RegistryBuilder reg(server.port());
    reg.ClearMappings();
    reg.AddMapping("/", "tree", true);
    reg.AddMapping("/pre", "tree", true);
    StartWith(reg);
  }
  std::string Get(const std::string& request) { return Exchange(server.port(), request); }

  TestDir dir;
  TestServer server{dir};
};

TEST_F(Listings, ExactPagesUnderTheRootAndAPrefix) {
  StartTree();
  std::string top = EntryLine("empty/", "empty", "Directory") +
                    EntryLine("sub/", "sub", "Directory") + EntryLine("a%20b.txt", "a b.txt", "0") +
                    EntryLine("A.txt", "A.txt", "3") + EntryLine("b.txt", "b.txt", "1k");
  std::string sub = EntryLine("inner.txt", "inner.txt", "6");
  EXPECT_EQ(Get("GET / HTTP/1.0\r\n\r\n"), Listing(PageHead("/", "/", "") + top + kTail));
  EXPECT_EQ(Get("GET /sub/ HTTP/1.0\r\n\r\n"), Listing(PageHead("/sub/", "/sub/", "/") + sub + kTail));
  EXPECT_EQ(Get("GET /pre/ HTTP/1.0\r\n\r\n"), Listing(PageHead("/pre/", "/pre/", "") + top + kTail));
  EXPECT_EQ(Get("GET /pre/sub/ HTTP/1.0\r\n\r\n"),
            Listing(PageHead("/pre/sub/", "/pre/sub/", "/pre/") + sub + kTail));
  // The title keeps the URL as sent, the heading decodes it.
  EXPECT_EQ(Get("GET /pre/%73ub/ HTTP/1.0\r\n\r\n"),
            Listing(PageHead("/pre/%73ub/", "/pre/sub/", "/pre/") + sub + kTail));
  // The empty directory: the head and the tail, nothing between.
  std::string empty = PageHead("/pre/empty/", "/pre/empty/", "/pre/") + kTail;
  EXPECT_EQ(Get("GET /pre/empty/ HTTP/1.0\r\n\r\n"), Listing(empty));
  EXPECT_EQ(Get("HEAD /pre/empty/ HTTP/1.0\r\n\r\n"), Listing(empty).substr(0, Listing(empty).size() - empty.size()));
  EXPECT_EQ(server.ErrorLog(), "");
}

TEST_F(Listings, KeepAliveWhenAskedAndHeadKeepsTheStreamInStep) {
  StartTree();
  std::string page = PageHead("/pre/sub/", "/pre/sub/", "/pre/") +
                     EntryLine("inner.txt", "inner.txt", "6") + kTail;
  Client client;
  ASSERT_TRUE(client.Connect(server.port()));
  ASSERT_TRUE(client.Send("GET /pre/sub/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse(), Listing(page, true));
  ASSERT_TRUE(client.Send("GET /pre/sub/ HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse(), Listing(page, true));
  ASSERT_TRUE(client.Send("GET /pre/sub/ HTTP/1.0\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse(), Listing(page));
  EXPECT_TRUE(client.ClosedByServer());

  // A HEAD answered with keep-alive sends no page, so the next answer starts clean.
  std::string full = Listing(page, true);
  EXPECT_EQ(Get("HEAD /pre/sub/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
                "GET /pre/sub/ HTTP/1.0\r\n\r\n"),
            full.substr(0, full.size() - page.size()) + Listing(page));
}

TEST_F(Listings, ThreeLogRecords) {
  StartTree();
  std::string response = Get("GET /pre/sub/ HTTP/1.0\r\nReferer: http://r.example/\r\n\r\n");
  ASSERT_EQ(StatusLine(response), "HTTP/1.0 200 OK");
  Get("HEAD /pre/sub/ HTTP/1.0\r\n\r\n");
  EXPECT_EQ(server.ErrorLog(), "");
  ASSERT_EQ(server.Stop(), 0);
  const std::string date = R"(\[\d\d/\w\w\w/\d{4}:\d\d:\d\d:\d\d [-+]\d{4}\])";
  const std::string bytes = std::to_string(response.size());
  EXPECT_TRUE(std::regex_match(dir.Read("logs/access.log"),
                               std::regex("127\\.0\\.0\\.1 - - " + date + " \"GET /pre/sub/\" 200 " +
                                          bytes + "\r\n127\\.0\\.0\\.1 - - " + date +
                                          " \"HEAD /pre/sub/\" 200 " + bytes + "\r\n")))
      << dir.Read("logs/access.log");
  std::string count = dir.Read("logs/count.ini");
  EXPECT_NE(count.find("FilesSentOK=2"), std::string::npos) << count;
  EXPECT_TRUE(std::regex_search(count, std::regex(R"(/pre/sub/=2 \d\d/\w\w\w/)"))) << count;
  std::string reference = dir.Read("logs/reference.ini");
  EXPECT_TRUE(std::regex_search(reference, std::regex(R"(\[/pre/sub/\][^\[]*Direct=1 )")))
      << reference;
  EXPECT_NE(reference.find("http://r.example/=1 "), std::string::npos) << reference;
}

TEST_F(Listings, MarkupAndBrokenEscapesInTheUrlAreShownAsText) {
  // Windows refuses a name with these characters: there only the queries are tried.
  const bool markupName = !UnderWine();
  if (markupName) fs::create_directories(dir.path() / "tree/q\"<>&");
  StartTree();
  struct Case {
    const char* url;
    const char* title;
    const char* heading;
  };
  const Case cases[] = {
      {"/pre/q\"<>&/", "/pre/q&quot;&lt;&gt;&amp;/", "/pre/q&quot;&lt;&gt;&amp;/"},
      {"/pre/q%22%3C%3E%26/", "/pre/q%22%3C%3E%26/", "/pre/q&quot;&lt;&gt;&amp;/"},
      {"/pre/?%", "/pre/?%", "/pre/?%"},
      {"/pre/?x%zzy", "/pre/?x%zzy", "/pre/?x"},
      {"/pre/?a%00b", "/pre/?a%00b", "/pre/?a"},
      {"/pre/?<script>", "/pre/?&lt;script&gt;", "/pre/?&lt;script&gt;"},
  };
  for (const Case& c : cases) {
    if (!markupName && std::string(c.url).starts_with("/pre/q")) continue;
    std::string response = Get(std::string("GET ") + c.url + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(response), "HTTP/1.0 200 OK") << c.url;
    std::string body = Body(response);
    EXPECT_EQ(body.substr(0, body.find("</H2>")),
              std::string("<HTML><HEAD><TITLE>Directory of ") + c.title +
                  "</TITLE></HEAD>\r\n<BODY><H2>HTTP Directory of " + c.heading)
        << c.url;
    EXPECT_EQ(std::to_string(body.size()), HeaderValue(response, "Content-Length"));
  }
  EXPECT_EQ(server.ErrorLog(), "");
}

// Names are UTF-8: the page says so, and the name column counts a sequence as one
// character, so rows line up in a browser; links stay %-escaped byte by byte.
TEST_F(Listings, Utf8NamesAreCountedInCharactersAndThePageSaysUtf8) {
  const std::string snowman = "\xc3\xbcn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x98\x83.txt";  // 13
  std::string eAcute40;
  for (int i = 0; i < 40; ++i) eAcute40 += "\xc3\xa9";
  dir.Write("utf/" + snowman, "s");
  dir.Write("utf/" + eAcute40, "e");
  dir.Write("utf/plain.txt", "p");
  DateTree(dir.path() / "utf");
  RegistryBuilder reg(server.port());
  reg.AddMapping("/utf", "utf", true);
  StartWith(reg);
  std::string target40;
  for (int i = 0; i < 40; ++i) target40 += "%C3%A9";
  std::string shown35 = eAcute40.substr(0, 70);  // 35 characters, no "</A>" after them
  std::string page =
      PageHead("/utf/", "/utf/", "") + EntryLine("plain.txt", "plain.txt", "1") +
      "<A HREF=\"" + target40 + "\">" + shown35 + " " + SiteDateColumn() + " " + Pad("1", 15) +
      " </A>\r\n" +
      "<A HREF=\"%C3%BCn%C3%AFc%C3%B8d%C3%A9%20%E2%98%83.txt\">" + snowman + "</A>" +
      std::string(35 - 13, ' ') + " " + SiteDateColumn() + " " + Pad("1", 15) + " </A>\r\n" +
      kTail;
  EXPECT_EQ(Get("GET /utf/ HTTP/1.0\r\n\r\n"), Listing(page));
  EXPECT_EQ(server.ErrorLog(), "");
}

// Control bytes in a name or in the URL are never written raw into the page: they are
// shown as \xHH, as in the access log, each taking four columns that are never cut; the
// links stay %-escaped.
TEST_F(Listings, ControlBytesAreShownVisibly) {
  OLB_LINUX_ONLY("names with control bytes, which Windows refuses");
  const std::string fit = std::string(31, 'c') + "\x02";        // 31 + 4 columns: fits
  const std::string cut = std::string(33, 'a') + "\x01" + "b";  // 33 + 4: shown without it
  for (const std::string& name : {std::string("tab\there"), std::string("new\nline"),
                                  std::string("\x1b[31mred"), std::string("del\x7f"), fit, cut})
    dir.Write("ctl/" + name, "x");
  DateTree(dir.path() / "ctl");
  RegistryBuilder reg(server.port());
  reg.AddMapping("/ctl", "ctl", true);
  StartWith(reg);
  auto line = [](const std::string& target, const std::string& column) {
    return "<A HREF=\"" + target + "\">" + column + " " + SiteDateColumn() + " " + Pad("1", 15) +
           " </A>\r\n";
  };
  std::string page =
      PageHead("/ctl/", "/ctl/", "") +
      line("%1B%5B31mred", "\\x1B[31mred</A>" + std::string(35 - 11, ' ')) +
      line(std::string(33, 'a') + "%01b", std::string(33, 'a') + "</A>  ") +
      line(std::string(31, 'c') + "%02", std::string(31, 'c') + "\\x02") +
      line("del%7F", "del\\x7F</A>" + std::string(35 - 7, ' ')) +
      line("new%0Aline", "new\\x0Aline</A>" + std::string(35 - 11, ' ')) +
      line("tab%09here", "tab\\x09here</A>" + std::string(35 - 11, ' ')) + kTail;
  EXPECT_EQ(Get("GET /ctl/ HTTP/1.0\r\n\r\n"), Listing(page));
  // The heading shows the URL decoded: its escaped control bytes are shown, not sent raw.
  std::string body = Body(Get("GET /ctl/?a%01b%1B%7F%0D%0A HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(body.substr(0, body.find("</H2>")),
            "<HTML><HEAD><TITLE>Directory of /ctl/?a%01b%1B%7F%0D%0A</TITLE></HEAD>\r\n"
            "<BODY><H2>HTTP Directory of /ctl/?a\\x01b\\x1B\\x7F\\x0D\\x0A");
  EXPECT_EQ(server.ErrorLog(), "");
}

TEST_F(Listings, TenThousandEntries) {
  fs::create_directories(dir.path() / "many");
  constexpr int kEntries = 10000;
  for (int i = 0; i < kEntries; ++i)
    dir.Write("many/entry-with-a-longer-name-" + std::to_string(i) + ".txt", "");
  RegistryBuilder reg(server.port());
  reg.AddMapping("/many", "many", true);
  StartWith(reg);
  std::string response = Exchange(server.port(), "GET /many/ HTTP/1.0\r\n\r\n", 60000);
  ASSERT_EQ(StatusLine(response), "HTTP/1.0 200 OK");
  std::string body = Body(response);
  EXPECT_EQ(std::to_string(body.size()), HeaderValue(response, "Content-Length"));
  size_t lines = 0;
  for (size_t at = body.find("<A HREF=\"entry"); at != std::string::npos;
       at = body.find("<A HREF=\"entry", at + 1))
    ++lines;
  EXPECT_EQ(lines, size_t(kEntries));
  EXPECT_LT(body.find("entry-with-a-longer-name-0.txt"),
            body.find("entry-with-a-longer-name-1.txt"));
  EXPECT_LT(body.find("entry-with-a-longer-name-9999.txt"), body.rfind(kTail));
}

TEST_F(Listings, AFifoIsListedButNeverOpened) {
  OLB_LINUX_ONLY("pipes in the served folders");
  // Opening a FIFO for reading waits for a writer: a worker would hang, and the stop with it.
  ASSERT_EQ(::mkfifo(dir.Path("tree/sub/pipe").c_str(), 0644), 0);
  StartTree();
  std::string listing = Body(Get("GET /pre/sub/ HTTP/1.0\r\n\r\n"));
  EXPECT_NE(listing.find("<A HREF=\"pipe\">pipe</A>"), std::string::npos);
  // Only regular files are served: anything else is not found, answered at once.
  EXPECT_EQ(StatusLine(Exchange(server.port(), "GET /pre/sub/pipe HTTP/1.0\r\n\r\n", 5000)),
            "HTTP/1.0 404 Could not find the requested element");
  EXPECT_EQ(Exchange(server.port(), "GET /pre/sub/pipe\r\n", 5000), "File not found");
  EXPECT_EQ(server.ErrorLog(), "");
  EXPECT_EQ(server.Stop(), 0);
}

// Decodes %XX escapes (the links the listing writes use nothing else).
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The HREF targets of a listing page, in order.
std::vector<std::string> Links(const std::string& page) {
  std::vector<std::string> links;
  const std::string open = "<A HREF=\"";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    size_t start = at + open.size();
    links.push_back(page.substr(start, page.find('"', start) - start));
  }
  return links;
}

TEST_F(Listings, ACrawlFollowsEveryLinkWhateverTheNamesHold) {
  OLB_LINUX_ONLY("symbolic links and names that Windows refuses");
  // Relative path below crawl/ -> content; every name here is awkward in some way.
  std::map<std::string, std::string> files = {
      {"plain.txt", "plain"},
      {"a b.txt", "spaced"},
      {"<script>alert(1)<", "markup"},
      {"a&b\"c", "quote"},
      {"caf\xe9", "latin-1"},
      {"caf\xc3\xa9.txt", "utf-8"},
      {"100%", "percent"},
      {"x+y#z?q=1;r", "url syntax"},
      {"tab\there", "tab"},
      {"new\nline", "newline"},
      {"back\\slash", "backslash"},
      {std::string(150, 'n'), "long name"},
      {std::string(255, 'N'), "longest name"},
      {"sub dir/inner & more.txt", "inner"},
      {"sub dir/deeper/%41.txt", "deep"},
      {"sub dir/deeper/" + std::string(200, '\xe9'), "wide"},
  };
  // Listed with a link to them, but a request for them exceeds the request line (299
  // characters) or the local path (259), whatever the listing does.
  const std::set<std::string> tooLongToFetch = {std::string(255, 'N'),
                                                "sub dir/deeper/" + std::string(200, '\xe9')};
  for (auto& [path, content] : files) dir.Write("crawl/" + path, content);
  dir.Write("crawl/.dotted", "never served");
  fs::create_directories(dir.path() / "crawl/empty dir");
  fs::create_symlink("nowhere", dir.path() / "crawl/dangling");
  RegistryBuilder reg(server.port());
  reg.AddMapping("/c", "crawl", true);
  StartWith(reg);

  std::set<std::string> seenFiles;
  std::set<std::string> seenDirectories;
  std::deque<std::string> queue = {"/c/"};
  constexpr size_t kMaxFetches = 100;
  size_t fetches = 0;
  while (!queue.empty() && fetches++ < kMaxFetches) {
    std::string url = queue.front();
    queue.pop_front();
    if (!seenDirectories.insert(url).second) continue;
    std::string response = Get("GET " + url + " HTTP/1.0\r\n\r\n");
    ASSERT_EQ(StatusLine(response), "HTTP/1.0 200 OK") << url;
    for (const std::string& link : Links(Body(response))) {
      if (link[0] == '/') {  // the Previous Directory link
        EXPECT_EQ(url.compare(0, link.size(), link), 0) << url << " -> " << link;
        continue;
      }
      std::string target = url + link;
      std::string relative = Unescape(target.substr(std::string("/c/").size()));
      if (link.back() == '/') {
        EXPECT_TRUE(fs::is_directory(dir.path() / "crawl" / relative)) << target;
        queue.push_back(target);
        continue;
      }
      seenFiles.insert(relative);
      if (tooLongToFetch.count(relative) != 0) {
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "crawl" / relative)) << target;
        continue;
      }
      std::string got = Get("GET " + target + " HTTP/1.0\r\n\r\n");
      if (relative == ".dotted") {
        EXPECT_EQ(StatusLine(got), "HTTP/1.0 403 You do not have access to this resource");
      } else if (relative == "dangling" || relative == "back\\slash") {
        // A backslash in a URL is a separator, so that name cannot be asked for.
        EXPECT_EQ(StatusLine(got), "HTTP/1.0 404 Could not find the requested element");
      } else {
        EXPECT_EQ(StatusLine(got), "HTTP/1.0 200 OK") << target;
        EXPECT_EQ(Body(got), files[relative]) << target;
      }
    }
  }
  for (auto& [path, content] : files) EXPECT_EQ(seenFiles.count(path), 1u) << path;
  EXPECT_EQ(seenFiles.size(), files.size() + 2);  // and .dotted and dangling
  EXPECT_EQ(seenDirectories.size(), 4u);          // the top, sub dir, deeper, empty dir
}

}  // namespace
}  // namespace olbtest
