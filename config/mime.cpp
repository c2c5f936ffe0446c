// The MIME type table: loaded from the "MIME" key, upper-cased and sorted, then searched
// by binary search for the extension of every file that is sent.
#include "config/mime.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/published.h"
#include "base/text.h"
#include "config/registry.h"
#include "config/settings.h"
#include "log/error_log.h"

namespace olb {
namespace {

constexpr size_t kExtensionBuffer = 15;     // a subkey name: 14 characters
constexpr size_t kDescriptionBuffer = 127;  // "MIME Description": 126 characters
constexpr size_t kLookupKeyLength = 19;     // characters of an extension that are searched
constexpr size_t kKeyPathSize = 64;         // the path of the "MIME" key

struct MimeTable {
  int32_t count = 0;                      // entries loaded (never more than the registry's count)
  std::vector<std::string> extensions;    // upper case, ascending byte-wise
  std::vector<std::string> contentTypes;  // as stored
};

// Loading fills the staged table; connections read the published one they pinned.
Published<MimeTable>& publishedMime = *new Published<MimeTable>;
MimeTable& mimeTable = publishedMime.Staged();

// Byte-wise comparison with every byte taken as unsigned.
int CompareBytes(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return int(*x) - int(*y);
}

void SortTable(MimeTable& table) {
  int32_t count = table.count;
  if (count < 2) return;
  for (int32_t end = count; end > 1; --end) {
    for (int32_t i = 0; i + 1 < end; ++i) {
      if (CompareBytes(table.extensions[i].c_str(), table.extensions[i + 1].c_str()) > 0) {
        std::swap(table.extensions[i], table.extensions[i + 1]);
        std::swap(table.contentTypes[i], table.contentTypes[i + 1]);
      }
    }
  }
}

// Index of the text after the last dot at index 1 or later, or -1 when there is none.
long ExtensionStart(const char* path) {
  size_t length = strlen(path);
  for (size_t i = length; i-- > 1;) {
    if (path[i] == '.') return long(i + 1);
  }
  return -1;
}

}  // namespace

void LoadMimeTypes() {
  PublishOnReturn<MimeTable> publish(publishedMime);
  FixedText<kKeyPathSize> path;
  (void)path.assign(kRootKeyPath);
  (void)path.append("\\MIME");
  RegKey key;
  if (OpenRegKey(nullptr, path.c_str(), &key) != kRegOk) {
    ReportCorruptedRegistry();
    return;
  }
  long count = 0;
  if (ReadRegistryNumber("MIME Types", key, kAnyConfigNumber, &count) != 0) {
    ReportCorruptedRegistry();
    return;
  }
  MimeTable& table = mimeTable;
  table = MimeTable{};
  if (count > 0) {
    table.extensions.reserve(size_t(count));
    table.contentTypes.reserve(size_t(count));
  }
  for (long index = 0; index < count; ++index) {
    char name[kExtensionBuffer];
    if (EnumRegKey(key, int(index), name, sizeof(name)) != kRegOk) {
      ReportCorruptedRegistry();
      return;
    }
    RegKey subkey;
    if (OpenRegKey(&key, name, &subkey) != kRegOk) {
      ReportCorruptedRegistry();
      return;
    }
    char description[kDescriptionBuffer];
    if (RegQueryText(subkey, "MIME Description", description, sizeof(description)) !=
        kRegOk) {
      ReportCorruptedRegistry();
      return;
    }
    if (CloseRegKey(&subkey) != 0) LogError("Error closing registry key");
    table.extensions.emplace_back(name);
    table.contentTypes.emplace_back(description);
    table.count = int32_t(index + 1);
  }
  if (CloseRegKey(&key) != 0) LogError("Error closing registry key");
  for (std::string& extension : table.extensions) UpperInPlace(extension.data());
  SortTable(table);
}

void FreeMimeTypes() {
  publishedMime.Clear();
}

const char* LookupMimeType(const char* fileName) {
  const MimeTable& table = publishedMime.Get();
  if (table.count <= 0) return nullptr;
  long start = ExtensionStart(fileName);
  FixedText<kLookupKeyLength + 1> lookupKey;
  if (start >= 0) (void)lookupKey.assign(fileName + start);  // cut to the first 19
  UpperInPlace(lookupKey.data);
  int32_t low = 0;
  int32_t high = table.count - 1;
  while (low <= high) {
    int32_t middle = (low + high) / 2;
    int order = CompareBytes(lookupKey.c_str(), table.extensions[middle].c_str());
    if (order == 0) return table.contentTypes[middle].c_str();
    if (order < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

void GetFileExtension(char* out, const char* path) {
  long start = ExtensionStart(path);
  if (start < 0) {
    out[0] = '\0';
    return;
  }
  size_t length = strlen(path + start);
  std::memmove(out, path + start, length + 1);
}

}  // namespace olb
