// Where the console's lines, boxes and error reports go, the same on every system: to a
// check's error sink, to a full-screen console's diversion, or else to the backend's outputs
// (platform/console_outputs.h), made printable on the way.
#include "platform/console.h"

#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/console_outputs.h"

namespace plat {
namespace {

std::mutex gRoutingMutex;
ConsoleDiversion gDiversion = {nullptr, nullptr};  // under gRoutingMutex
ErrorReportSink gErrorSink = nullptr;              // under gRoutingMutex
void* gErrorSinkContext = nullptr;

// A line for standard error: control bytes other than the line breaks are made visible.
std::string ErrorLine(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    olb::AppendPrintable(line, text.substr(start, end - start));
    if (end < text.size()) line += '\n';
    start = end + 1;
  }
  line += '\n';
  return line;
}

}  // namespace

void ConsolePrintLine(const char* line) {
  std::string text;
  olb::AppendPrintable(text, line == nullptr ? "" : line);
  std::lock_guard<std::mutex> lock(gRoutingMutex);
  if (gDiversion.box != nullptr) return;
  OutputActivityLine(text);
}

void ConsolePrintLines(const char* block, size_t size) {
  std::string text;
  std::lock_guard<std::mutex> lock(gRoutingMutex);
  if (gDiversion.box != nullptr) return;
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && block[end] != '\0') ++end;
    text.clear();
    olb::AppendPrintable(text, std::string_view(block + start, end - start));
    OutputActivityLine(text);
    start = end + 1;
  }
}

void ConsoleMessageBox(const char* caption, const char* text) {
  caption = caption == nullptr ? "" : caption;
  text = text == nullptr ? "" : text;
  {
    std::lock_guard<std::mutex> lock(gRoutingMutex);
    if (gDiversion.box != nullptr) {
      gDiversion.box(caption, text);
      return;
    }
  }
  // Not under the lock: the user may take a while to answer.
  if (ShowDesktopBox(caption, text)) return;
  std::string prefix = "[";
  prefix += caption;
  prefix += "] ";
  OutputErrorLines(ErrorLine(prefix, text));
}

void ConsoleSetErrorReportSink(ErrorReportSink sink, void* context) {
  std::lock_guard<std::mutex> lock(gRoutingMutex);
  gErrorSink = sink;
  gErrorSinkContext = context;
}

void ConsoleReportError(const char* text) {
  text = text == nullptr ? "" : text;
  {
    std::lock_guard<std::mutex> lock(gRoutingMutex);
    // A check that collects the reports comes first; the terminal console draws the rest.
    if (gErrorSink != nullptr) {
      gErrorSink(text, gErrorSinkContext);
      return;
    }
    if (gDiversion.report != nullptr) {
      gDiversion.report(text);
      return;
    }
  }
  OutputErrorLines(ErrorLine("olbrek: ", text));
}

void DivertConsoleOutput(const ConsoleDiversion* to) {
  std::lock_guard<std::mutex> lock(gRoutingMutex);
  gDiversion = to == nullptr ? ConsoleDiversion{nullptr, nullptr} : *to;
}

}  // namespace plat
