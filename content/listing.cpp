// The directory listing: an HTML page with the entries of a mapped directory. The whole
// page is built in memory first, so that the response carries its exact length.
#include "content/listing.h"

#include <cstring>
#include <new>
#include <string_view>

#include "base/arena.h"
#include "base/text.h"
#include "content/generators.h"
#include "http/dates.h"
#include "http/response.h"
#include "log/access_log.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace olb {
namespace {

// Columns of an entry's line.
constexpr size_t kDateColumnWidth = 30;
constexpr size_t kSizeColumnWidth = 15;
constexpr uint64_t kBytesPerKilobyte = 1024;
constexpr size_t kNumberTextSize = 24;
constexpr size_t kLongestNumber = 20;  // digits of the largest 64-bit value

constexpr std::string_view kLinkOpen = "<A HREF=\"";
constexpr std::string_view kLinkOpenEnd = "\">";
constexpr std::string_view kLinkClose = "</A>";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kDirectorySize = "Directory";
constexpr std::string_view kKilobyteSuffix = "k";
constexpr std::string_view kColumnGap = " ";

// The widest forms a byte can take: "&quot;" in HTML text, "%XX" in a link target.
constexpr size_t kWidestHtmlByte = 6;
constexpr size_t kWidestLinkByte = 3;

constexpr std::string_view kTitleOpen = "<HTML><HEAD><TITLE>Directory of ";
constexpr std::string_view kHeadingOpen = "</TITLE></HEAD>\r\n<BODY><H2>HTTP Directory of ";
constexpr std::string_view kColumnHeader =
    "</H2><PRE>Name                                "
    "Last Modified                  Size</PRE><HR>\r\n<PRE>";
constexpr std::string_view kParentOpen = "<A HREF=\"";
constexpr std::string_view kParentClose = "\">Previous Directory<br></A>\r\n";
constexpr std::string_view kPageTail = "</PRE><HR></BODY></HTML>";

// The decoded copy of the URL for the heading: the request's URL field fits it whole, and
// decoding never makes a text longer.
constexpr size_t kDecodedUrlSize = 512;

constexpr std::string_view kHeaderStart = "HTTP/1.0 200 OK\r\nServer: Olbrek\r\n";
constexpr std::string_view kKeepAliveLines =
    "Connection: Keep-Alive\r\n"
    "Keep-Alive: timeout=180\r\n";
constexpr size_t kResponseHeaderSize = 512;

constexpr std::string_view kFailureText = "Failure to create directory listing";

// A write position in a buffer whose room the caller has made sure of.
struct Writer {
  char* at;

  void Put(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void Fill(size_t count) {
    std::memset(at, ' ', count);
    at += count;
  }
  // Text shown in the page: the four characters with a meaning in HTML become references.
  void PutHtml(std::string_view text) {
    for (char c : text) {
      switch (c) {
        case '&': Put("&amp;"); break;
        case '<': Put("&lt;"); break;
        case '>': Put("&gt;"); break;
        case '"': Put("&quot;"); break;
        default: *at++ = c;
      }
    }
  }
  // A name or URL shown in the page: HTML-escaped, and each control byte written visibly
  // as \xHH, as the access log writes it, never raw.
  void PutShown(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    for (char c : text) {
      if (IsControlByte(c)) {
        auto byte = static_cast<unsigned char>(c);
        Put("\\x");
        *at++ = kHexDigits[byte >> 4];
        *at++ = kHexDigits[byte & 0x0F];
      } else {
        PutHtml(std::string_view(&c, 1));
      }
    }
  }
  // A link target: letters, digits, "." and "/" as they are, every other byte %-escaped.
  void PutLinkTarget(std::string_view name) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    for (char c : name) {
      auto byte = static_cast<unsigned char>(c);
      bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                   (byte >= '0' && byte <= '9') || byte == '.' || byte == '/';
      if (plain) {
        *at++ = c;
      } else {
        *at++ = '%';
        *at++ = kHexDigits[byte >> 4];
        *at++ = kHexDigits[byte & 0x0F];
      }
    }
  }
  // `text`, then blanks up to `width` (nothing is cut when it is wider).
  void PutColumn(std::string_view text, size_t width) {
    Put(text);
    if (text.size() < width) Fill(width - text.size());
  }
};

// The columns a control byte takes in the page: it is shown as \xHH.
constexpr size_t kShownControlWidth = 4;

// The bytes of the character that begins at `at`: a whole, well-formed UTF-8 sequence
// (no overlong form, no surrogate, nothing above U+10FFFF), or any other single byte.
size_t CharacterLength(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length;
  unsigned char low = 0x80;  // the range of the byte after the lead
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  if (text.size() - at < length) return 1;
  if (byte(at + 1) < low || byte(at + 1) > high) return 1;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 1;
  return length;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Order of two names: letters compared as upper case, then by unsigned byte value; a name
// that is the beginning of the other comes first.
int CompareSortNames(const char* a, const char* b) {
  for (;; ++a, ++b) {
    auto ca = static_cast<unsigned char>(AsciiUpper(*a));
    auto cb = static_cast<unsigned char>(AsciiUpper(*b));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

// True when `a` belongs before `b` or ties with it.
bool ComesFirstOrTies(const ListingEntry* a, const ListingEntry* b) {
  if (a->isDirectory != b->isDirectory) return a->isDirectory != 0;
  return CompareSortNames(a->sortName, b->sortName) <= 0;
}

// Everything the directory search gathers: the entries in the search's order.
struct Gathered {
  Arena* arena = nullptr;
  int biasMinutes = 0;
  ListingEntry* first = nullptr;
  ListingEntry** tail = &first;
  uint64_t linesLength = 0;
  bool timeFailed = false;
  bool outOfMemory = false;
};

int AddEntry(const plat::DirectoryEntry& found, void* context) {
  Gathered& gathered = *static_cast<Gathered*>(context);
  std::string_view name(found.name, found.nameLength);
  if (name == "." || name == "..") return 0;
  plat::CivilTime modified;
  if (plat::UnixTimeToLocalCivilTime(found.modifiedUnix, &modified) != 0) {
    gathered.timeFailed = true;
    return 1;
  }
  char date[kLogDateSize];
  FormatLogDateWithBias(date, modified, gathered.biasMinutes);

  // One block per entry: the record, its sort name and its line.
  size_t sortNameSize = name.size() + 2;  // a directory's "/" and the NUL
  size_t fixed = sizeof(ListingEntry) + sortNameSize;
  char* block = gathered.arena->Allocate(fixed + ListingLineBound(name.size()));
  if (block == nullptr) {
    gathered.outOfMemory = true;
    return 1;
  }
  auto* entry = new (block) ListingEntry;
  char* sortName = block + sizeof(ListingEntry);
  char* line = block + fixed;
  std::memcpy(sortName, name.data(), name.size());
  size_t end = name.size();
  if (found.isDirectory) sortName[end++] = '/';
  sortName[end] = '\0';
  size_t lineLength = MakeListingLine(line, name, found.isDirectory, found.size, date);
  gathered.arena->Shrink(block, fixed + lineLength);

  entry->isDirectory = found.isDirectory ? 1 : 0;
  entry->sortName = sortName;
  entry->line = line;
  entry->lineLength = int(lineLength);
  *gathered.tail = entry;
  gathered.tail = &entry->next;
  gathered.linesLength += lineLength;
  return 0;
}

// Gathers the response in the free part of the connection's buffer and sends it in
// batches. Bytes of a following request that are already in the buffer are kept, moved
// to its front.
class BatchSender {
 public:
  explicit BatchSender(Connection& connection) : connection_(connection) {
    int32_t unread = connection.filled > connection.position
                         ? connection.filled - connection.position : 0;
    if (unread > 0) {
      std::memmove(connection.buffer, connection.buffer + connection.position, size_t(unread));
      connection.position = 0;
      connection.filled = unread;
    } else if (connection.filled >= 0) {
      connection.position = 0;
      connection.filled = 0;
    }
    if (connection.buffer != nullptr && connection.bufferSize > unread) {
      room_ = connection.buffer + unread;
      capacity_ = size_t(connection.bufferSize - unread);
    }
  }

  // False once a send has failed; nothing more is sent then.
  bool Add(const char* data, size_t length) {
    if (failed_) return false;
    if (used_ + length >= capacity_ && !Flush()) return false;
    if (length >= capacity_) return Send(data, length);
    std::memcpy(room_ + used_, data, length);
    used_ += length;
    return true;
  }
  bool Add(std::string_view text) { return Add(text.data(), text.size()); }
  bool Flush() {
    if (failed_) return false;
    size_t length = used_;
    used_ = 0;
    return length == 0 || Send(room_, length);
  }

 private:
  bool Send(const char* data, size_t length) {
    if (WriteSocket(connection_, data, long(length)) != 0) failed_ = true;
    return !failed_;
  }

  Connection& connection_;
  char* room_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  bool failed_ = false;
};

void SendListingFailure(const HttpRequest& request, Connection& connection, const char* logLine) {
  LogError(logLine);
  SendErrorResponse(request, connection, kFailureText.data(), "Internal Server Error", 500);
}

}  // namespace

ListingEntry* MergeListingEntries(ListingEntry* later, ListingEntry* earlier) {
  ListingEntry* first = nullptr;
  ListingEntry** tail = &first;
  while (later != nullptr && earlier != nullptr) {
    ListingEntry** taken = ComesFirstOrTies(earlier, later) ? &earlier : &later;
    *tail = *taken;
    tail = &(*taken)->next;
    *taken = (*taken)->next;
  }
  *tail = earlier != nullptr ? earlier : later;
  return first;
}

ListingEntry* SortListingEntries(ListingEntry* first) {
  if (first == nullptr || first->next == nullptr) return first;
  ListingEntry* slow = first;
  ListingEntry* fast = first;
  while (fast->next != nullptr && fast->next->next != nullptr) {
    slow = slow->next;
    fast = fast->next->next;
  }
  ListingEntry* later = slow->next;
  slow->next = nullptr;
  ListingEntry* earlier = SortListingEntries(first);
  return MergeListingEntries(SortListingEntries(later), earlier);
}

void DecodeUrl(char* text) {
  const char* read = text;
  char* write = text;
  while (*read != '\0') {
    if (read[0] == '%' && read[1] != '\0' && read[2] != '\0') {
      *write++ = char(HexValue(read[1]) * 16 + HexValue(read[2]));
      read += 3;
    } else {
      *write++ = *read++;
    }
  }
  *write = '\0';
}

NameColumn CutNameColumn(std::string_view name) {
  NameColumn column;
  while (column.bytes < name.size() && column.characters < kNameColumnWidth) {
    if (IsControlByte(name[column.bytes])) {
      // Its visible form is never cut either: it is shown whole or not at all.
      if (column.characters + kShownControlWidth > kNameColumnWidth) break;
      ++column.bytes;
      column.characters += kShownControlWidth;
      continue;
    }
    column.bytes += CharacterLength(name, column.bytes);
    ++column.characters;
  }
  return column;
}

size_t ListingLineBound(size_t nameLength) {
  // A cut name keeps at most four bytes for each of its characters.
  constexpr size_t kLongestCharacter = 4;
  size_t shown = nameLength < kNameColumnWidth * kLongestCharacter
                     ? nameLength : kNameColumnWidth * kLongestCharacter;
  constexpr size_t kDirectoryMark = 1;
  constexpr size_t kWidestDate = kLogDateSize > kDateColumnWidth ? kLogDateSize : kDateColumnWidth;
  constexpr size_t kWidestSize = kLongestNumber + 1 > kSizeColumnWidth ? kLongestNumber + 1
                                                                       : kSizeColumnWidth;
  return kLinkOpen.size() + kWidestLinkByte * nameLength + kDirectoryMark + kLinkOpenEnd.size() +
         kWidestHtmlByte * shown + kLinkClose.size() + kNameColumnWidth + kColumnGap.size() +
         kWidestDate + kColumnGap.size() + kWidestSize + kColumnGap.size() + kLinkClose.size() +
         kLineEnd.size();
}

size_t MakeListingLine(char* out, std::string_view name, bool isDirectory, uint64_t size,
                       const char* logDate) {
  Writer w{out};
  w.Put(kLinkOpen);
  w.PutLinkTarget(name);
  if (isDirectory) w.Put("/");
  w.Put(kLinkOpenEnd);
  // The column is counted in the name's own characters, whatever their references take.
  NameColumn column = CutNameColumn(name);
  w.PutShown(name.substr(0, column.bytes));
  if (column.characters < kNameColumnWidth) {
    w.Put(kLinkClose);
    w.Fill(kNameColumnWidth - column.characters);
  }
  w.Put(kColumnGap);
  w.PutColumn(std::string_view(logDate, strnlen(logDate, kLogDateSize - 1)), kDateColumnWidth);
  w.Put(kColumnGap);
  if (isDirectory) {
    w.PutColumn(kDirectorySize, kSizeColumnWidth);
  } else {
    char number[kNumberTextSize];
    size_t digits;
    if (size < kBytesPerKilobyte) {
      digits = FormatUnsigned(size, number);
    } else {
      digits = FormatUnsigned(size / kBytesPerKilobyte, number);
      number[digits++] = kKilobyteSuffix[0];
    }
    w.PutColumn(std::string_view(number, digits), kSizeColumnWidth);
  }
  w.Put(kColumnGap);
  w.Put(kLinkClose);
  w.Put(kLineEnd);
  return size_t(w.at - out);
}

size_t ListingHeadBound(size_t urlLength) {
  // The URL appears three times at most: in the title, the heading and the parent link.
  constexpr size_t kUrlAppearances = 3;
  return kTitleOpen.size() + kHeadingOpen.size() + kColumnHeader.size() + kParentOpen.size() +
         kParentClose.size() + kUrlAppearances * kWidestHtmlByte * urlLength;
}

size_t MakeListingHead(char* out, std::string_view url, std::string_view prefix) {
  Writer w{out};
  w.Put(kTitleOpen);
  w.PutShown(url);
  w.Put(kHeadingOpen);
  FixedText<kDecodedUrlSize> decoded;
  (void)decoded.assign(url);  // a longer URL (never from the request field) is shown cut
  DecodeUrl(decoded.data);
  w.PutShown(decoded.view());
  w.Put(kColumnHeader);

  // The parent: the URL up to the "/" before its last name, or its first character.
  size_t kept = url.empty() ? 0 : 1;
  for (size_t i = url.size() >= 2 ? url.size() - 2 : 0; i >= 1; --i) {
    if (url[i] == '/') {
      kept = i + 1;
      break;
    }
  }
  if (kept > prefix.size() && kept != url.size()) {
    w.Put(kParentOpen);
    w.PutHtml(url.substr(0, kept));
    w.Put(kParentClose);
  }
  return size_t(w.at - out);
}

void ListDirectory(HttpRequest& request, Connection& connection, const char* matchedPrefix,
                   const char* directory) {
  static_assert(kDecodedUrlSize >= sizeof(request.url.data));
  char logDate[kLogDateSize];
  CurrentLogDate(logDate);

  Arena arena;
  std::string_view url = request.url.view();
  char* head = arena.Allocate(ListingHeadBound(url.size()));
  if (head == nullptr) {
    SendListingFailure(request, connection, kFailureText.data());
    return;
  }
  size_t headLength = MakeListingHead(head, url, matchedPrefix != nullptr ? matchedPrefix : "");

  Gathered gathered;
  gathered.arena = &arena;
  gathered.biasMinutes = plat::TimeZoneBiasMinutes();
  if (plat::ReadDirectory(directory, AddEntry, &gathered) != 0 || gathered.outOfMemory) {
    SendListingFailure(request, connection, kFailureText.data());
    return;
  }
  if (gathered.timeFailed) {
    SendListingFailure(request, connection, "Couldn't convert file times");
    return;
  }
  uint64_t pageLength = headLength + gathered.linesLength + kPageTail.size();

  bool keepAlive = EqualsNoCase(request.connection.view(), "Keep-Alive");
  FixedText<kResponseHeaderSize> header;
  char number[kNumberTextSize];
  FormatUnsigned(pageLength, number);
  // Constant lines and one number: the header always fits.
  (void)(header.assign(kHeaderStart) && (!keepAlive || header.append(kKeepAliveLines)) &&
         header.append("Content-Type: text/html; charset=utf-8\r\nContent-Length: ") && header.append(number) &&
         header.append("\r\n\r\n"));
  connection.keepAlive = keepAlive ? 1 : 0;

  // A HEAD request gets the header alone: a page after it would be read as the next
  // response on a kept-alive connection.
  BatchSender sender(connection);
  bool sent = sender.Add(header.view());
  if (request.method.view() != "HEAD") {
    sent = sent && sender.Add(head, headLength);
    for (ListingEntry* entry = SortListingEntries(gathered.first); sent && entry != nullptr;
         entry = entry->next)
      sent = sender.Add(entry->line, size_t(entry->lineLength));
    sent = sent && sender.Add(kPageTail);
  }
  if (!(sent && sender.Flush())) return;

  auto byteCount = static_cast<uint32_t>(header.size() + pageLength);
  WriteCommonLogEntry(byteCount, "200", request.url.c_str(), request.method.c_str(), logDate,
                      request.remoteUser.c_str(), connection.clientAddressLength,
                      connection.clientAddress);
  CountRequest(byteCount, logDate, request.url.c_str());
  WriteReferenceEntry(logDate, request.referer.c_str(), request.url.c_str());
}

}  // namespace olb
