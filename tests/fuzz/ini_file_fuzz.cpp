// The INI reader and writer of the count and reference logs: any text parses; a value set
// under any section and key name reads back as set, also after the text is written and
// read again; and names survive their escaping.
#include <string>
#include <string_view>

#include "log/ini_file.h"
#include "tests/fuzz/fuzz_target.h"

namespace {
constexpr size_t kValueRoom = 100;  // the logs read counters into buffers of this size
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The input is the INI text; its first two lines (when there are) also serve as a
  // section and a key name, as URLs and Referer texts become names in the logs.
  std::string_view section = input.substr(0, input.find('\n'));
  std::string_view rest = section.size() < input.size() ? input.substr(section.size() + 1) : "";
  std::string_view key = rest.substr(0, rest.find('\n'));

  if (olb::UnescapeIniName(olb::EscapeIniName(section)) != section)
    olbfuzz::PropertyFailed("a name does not survive its escaping");

  olb::IniDocument document;
  olb::ParseIniText(input, &document);
  char out[kValueRoom];
  (void)olb::IniGetString(document, section, key, "0", out, sizeof out);
  const std::string value = "12 34/Dec/2026";
  if (olb::IniSetString(document, section, key, value) != 0) return 0;
  if (olb::IniGetString(document, section, key, "", out, sizeof out) != value.size() ||
      value != out)
    olbfuzz::PropertyFailed("a value set does not read back");
  olb::IniDocument again;
  olb::ParseIniText(olb::SerializeIni(document), &again);
  if (olb::IniGetString(again, section, key, "", out, sizeof out) != value.size() || value != out)
    olbfuzz::PropertyFailed("a value set does not read back from the written text");
  return 0;
}
