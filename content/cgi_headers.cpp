// A script's header lines: parsed from the start of its output, and turned into the
// HTTP/1.0 response header sent in front of the rest.
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/settings.h"
#include "content/cgi.h"
#include "http/request.h"
#include "net/socket_layer.h"

namespace olb {
namespace {

// Reads a script's output line by line into a CgiHeader and writes a complete response header from
// it, with defaults for what the script left out. ParseCgiHeaders can be called again as more
// output arrives, since the position and the CgiHeader carry its progress between calls. StoreLine
// sorts each finished line into its field. Building does not check the status itself:
// CgiHeaderFault tells whether the stored one is usable, so it belongs between parsing and
// sending.
constexpr std::string_view kFullResponsePrefix = "HTTP/";
constexpr std::string_view kStatusPrefix = "Status:";
constexpr std::string_view kLocationPrefix = "Location:";
constexpr std::string_view kContentTypePrefix = "Content-type:";
constexpr std::string_view kPragmaPrefix = "Pragma:";
// The Status value begins at the ninth character: the one after the colon is skipped
// unread, whatever it is (so "Status:404" reads "04").
constexpr size_t kStatusValueStart = 8;
// The Location value is looked for from the tenth character on.
constexpr size_t kLocationValueStart = 9;
constexpr size_t kResponseHeaderReserve = 2048;
// A status code is three digits; the fault text shows at most this much of a bad value.
constexpr size_t kStatusCodeDigits = 3;
constexpr size_t kShownStatusLength = 40;
constexpr std::string_view kLineEnd = "\r\n";

// Returns the line's size when only blanks follow. A start beyond the size comes back unchanged,
// so callers must rule that out before they pass the result to substr.
size_t SkipBlanks(std::string_view line, size_t i) {
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i;
}

void StoreLine(std::string_view line, CgiHeader* header) {
  if (StartsWithNoCase(line, kStatusPrefix)) {
    // A bare "Status:" has 7 characters, so substr(8) would throw; taking the line's size gives an
    // empty value, which counts as no status.
    size_t start =
        line.size() > kStatusValueStart ? SkipBlanks(line, kStatusValueStart) : line.size();
    header->status.assign(line.substr(start));
  } else if (StartsWithNoCase(line, kLocationPrefix)) {
    size_t start = SkipBlanks(line, kLocationValueStart);
    if (start < line.size() && line[start] == '/') {
      header->location.assign("Location: http://");
      header->location.append(Settings().serverName.view());
      header->location.append(line.substr(start));
    } else {
      header->location.assign(line);
    }
  } else if (StartsWithNoCase(line, kContentTypePrefix)) {
    header->contentType.assign(line);
  } else if (StartsWithNoCase(line, kPragmaPrefix)) {
    header->pragma.assign(line);
  } else if (header->otherCount < kMaxCgiOtherLines) {
    header->otherLines[header->otherCount++].assign(line);
  }
}

void AddLine(std::string* out, std::string_view line) {
  out->append(line);
  out->append(kLineEnd);
}

}  // namespace

// The two flags are only ever set to 1, so the caller must clear them before the first call.
void ParseCgiHeaders(int* headerComplete, int* fullResponse, uint32_t* position, uint32_t end,
                     const char* data, CgiHeader* header) {
  std::string line;
  for (;;) {
    line.clear();
    uint32_t i = *position;
    while (i < end && data[i] != '\n') {
      if (data[i] != '\r') line.push_back(data[i]);  // a CR is dropped wherever it stands
      ++i;
    }
    // The position moves only past a line feed: for "Status: 200\nPra" it stops at 12, and "Pra"
    // is read again once more data follows it.
    if (i >= end) return;  // the unfinished line stays unread
    *position = i + 1;
    if (line.empty()) {
      *headerComplete = 1;
      return;
    }
    // Tested on each line, not just the first; going back to 0 hands over the output from its very
    // start.
    if (StartsWithNoCase(line, kFullResponsePrefix)) {
      *position = 0;
      *headerComplete = 1;
      *fullResponse = 1;
      return;
    }
    StoreLine(line, header);
  }
}

std::string CgiHeaderFault(const CgiHeader& header) {
  std::string_view status = header.status;
  if (status.empty()) return std::string();
  // The size is tested first so that the fourth character exists when it is read: "404" and "404
  // Not Found" pass, "4040" and "04" do not.
  bool valid = status.size() >= kStatusCodeDigits &&
               (status.size() == kStatusCodeDigits || IsBlank(status[kStatusCodeDigits]));
  for (size_t i = 0; valid && i < kStatusCodeDigits; ++i)
    valid = status[i] >= '0' && status[i] <= '9';
  if (valid) return std::string();
  std::string fault = "Status \"";
  AppendPrintable(fault, status.substr(0, kShownStatusLength));
  if (status.size() > kShownStatusLength) fault += "...";
  return fault + "\" is not a three-digit code";
}

void BuildCgiResponseHeader(const CgiHeader& header, std::string* out, std::string* statusText) {
  out->clear();
  out->reserve(kResponseHeaderReserve);
  // A given status wins over the 302 of a redirect, yet the Location line is still sent below it.
  if (!header.status.empty()) {
    out->append("HTTP/1.0 ");
    AddLine(out, header.status);
    std::string_view status = header.status;
    size_t word = 0;
    while (word < status.size() && !IsBlank(status[word])) ++word;
    statusText->assign(status.substr(0, word));
  } else if (!header.location.empty()) {
    AddLine(out, "HTTP/1.0 302 MOVED");
    statusText->assign("302");
  } else {
    AddLine(out, "HTTP/1.0 200 OK");
    statusText->assign("200");
  }
  if (!header.location.empty()) AddLine(out, header.location);
  AddLine(out, header.pragma.empty() ? std::string_view("Pragma: no-cache") : header.pragma);
  AddLine(out, header.contentType.empty() ? std::string_view("Content-type: text/html")
                                          : header.contentType);
  for (int32_t i = 0; i < header.otherCount && i < kMaxCgiOtherLines; ++i)
    AddLine(out, header.otherLines[i]);
  AddLine(out, "Server: Olbrek 2.0");
  // The empty line that ends the header; the script's remaining output follows it as the body.
  out->append(kLineEnd);
}

// Both outputs are set before the write, so they hold their values even when it fails. The length
// includes the closing empty line.
int SendCgiHeader(Connection& connection, std::string* statusText, uint32_t* headerLength,
                  const CgiHeader& header) {
  std::string built;
  BuildCgiResponseHeader(header, &built, statusText);
  *headerLength = uint32_t(built.size());
  return WriteSocket(connection, built.data(), long(built.size()));
}

}  // namespace olb
