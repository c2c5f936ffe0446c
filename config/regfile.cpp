// The REGEDIT4 file format: parsing bytes into a key tree and writing the tree back.
// Pure text work over a buffer; no file or operating-system call happens here.
#include "config/regfile.h"

#include <algorithm>
#include <string_view>

namespace olb {
namespace {

// ParseRegFile accepts either header, but FormatRegFile writes only this one, so a file that came
// in under the 5.00 header goes out as REGEDIT4.
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kDwordDigits = 8;

// Changes ASCII letters only. Other bytes compare as they stand, so the key order does not depend
// on the locale.
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// Orders names as the registry enumerates them: byte-wise on the upper-cased text.
int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The unsigned cast puts bytes from 0x80 up after ASCII even where char is signed.
    unsigned char ca = static_cast<unsigned char>(Upper(a[i]));
    unsigned char cb = static_cast<unsigned char>(Upper(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // With an equal common part the shorter name sorts first: "ab" comes before "ABC".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Dropping '\r' as well lets CR LF and bare LF files go through the same line loop, which splits
// at '\n' alone.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked c with IsHexDigit; any other character falls through to the last
// line and yields a meaningless number.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return unsigned(c - '0');
  if (c >= 'a' && c <= 'f') return unsigned(c - 'a' + 10);
  return unsigned(c - 'A' + 10);
}

// Splits a key path at its backslashes. False when a component is empty.
bool SplitPath(std::string_view path, std::vector<std::string_view>* parts) {
  parts->clear();
  // An empty path is valid and has no parts, so RegTreeFind and RegTreeCreate answer it with the
  // starting node itself. The parts are views into `path`, whose text must outlive them.
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    // Catches a leading, doubled or trailing backslash: for "A\" the second round starts at the
    // end of the text and gets an empty part.
    if (part.empty()) return false;
    parts->push_back(part);
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The position where a child named `name` is or would be inserted.
std::vector<std::unique_ptr<RegNode>>::iterator ChildPosition(RegNode& node,
                                                              std::string_view name) {
  // The binary search relies on children being sorted by CompareNoCase. CreateChild keeps that
  // order by inserting at the position found here.
  return std::lower_bound(node.children.begin(), node.children.end(), name,
                          [](const std::unique_ptr<RegNode>& child, std::string_view key) {
                            return CompareNoCase(child->name, key) < 0;
                          });
}

RegNode* FindChild(RegNode& node, std::string_view name) {
  auto it = ChildPosition(node, name);
  if (it != node.children.end() && CompareNoCase((*it)->name, name) == 0) return it->get();
  return nullptr;
}

// Returns the existing child when the name differs only in case, so the spelling seen first is the
// one that stays.
RegNode* CreateChild(RegNode& node, std::string_view name) {
  auto it = ChildPosition(node, name);
  if (it != node.children.end() && CompareNoCase((*it)->name, name) == 0) return it->get();
  auto child = std::make_unique<RegNode>();
  child->name = std::string(name);
  // The vector holds owning pointers, so later insertions move the pointers and not the nodes; a
  // RegNode* stays good until its key is deleted.
  return node.children.insert(it, std::move(child))->get();
}

// A linear scan, because values stay in file order. The result points into the vector, so adding
// or erasing a value can invalidate it.
RegValue* FindValue(RegNode& key, std::string_view name) {
  for (RegValue& v : key.values)
    if (CompareNoCase(v.name, name) == 0) return &v;
  return nullptr;
}

// Reads a quoted text starting at s[*pos] == '"', with the \\ and \" escapes. On success
// *pos is just past the closing quote.
bool ParseQuoted(std::string_view s, size_t* pos, std::string* out, std::string* why) {
  // On failure `out` may hold part of the text and *pos is unchanged. On success, for example,
  // "a\"b" at position 0 gives a"b and leaves *pos at 6.
  out->clear();
  size_t i = *pos + 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\') {
      // A backslash as the last character has nothing to escape and is reported as a missing
      // closing quote.
      if (i + 1 >= s.size()) break;
      char next = s[i + 1];
      if (next != '\\' && next != '"') {
        *why = "unknown escape \\";
        why->push_back(next);
        why->append(" (write a backslash as \\\\)");
        return false;
      }
      out->push_back(next);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  *why = "missing closing quote";
  return false;
}

// Checks the byte list of a hex value: pairs of hex digits separated by commas.
bool ValidHexList(std::string_view list) {
  list = TrimLeft(TrimRight(list));
  // An empty list is a value of zero bytes, so "hex:" alone is accepted.
  if (list.empty()) return true;
  size_t i = 0;
  while (true) {
    while (i < list.size() && IsBlank(list[i])) ++i;
    size_t digits = 0;
    while (i < list.size() && IsHexDigit(list[i])) {
      ++i;
      ++digits;
    }
    // Each round must find one or two digits, which also refuses a trailing comma: "0a,1" passes,
    // while "0a," fails in the round after the comma.
    if (digits == 0 || digits > 2) return false;
    while (i < list.size() && IsBlank(list[i])) ++i;
    if (i == list.size()) return true;
    if (list[i] != ',') return false;
    ++i;
  }
}

// Parses the data after "=". Sets `remove` for the deletion form "-".
bool ParseData(std::string_view data, RegValue* value, bool* remove, std::string* why) {
  *remove = false;
  data = TrimLeft(TrimRight(data));
  if (data.empty()) {
    *why = "missing value data after =";
    return false;
  }
  if (data == "-") {
    *remove = true;
    return true;
  }
  if (data.front() == '"') {
    size_t pos = 0;
    if (!ParseQuoted(data, &pos, &value->data, why)) return false;
    // Nothing but blanks may follow the text, so a ; comment after a quoted value is an error.
    if (!TrimLeft(data.substr(pos)).empty()) {
      *why = "unexpected text after the closing quote";
      return false;
    }
    value->isText = true;
    value->raw.clear();
    return true;
  }
  constexpr std::string_view kDword = "dword:";
  if (data.size() >= kDword.size() && CompareNoCase(data.substr(0, kDword.size()), kDword) == 0) {
    std::string_view digits = data.substr(kDword.size());
    // The limit of 8 digits keeps the number within 32 bits, so the loop below cannot overflow. A
    // blank after the colon is refused too, as it is no hex digit.
    if (digits.empty() || digits.size() > kDwordDigits ||
        !std::all_of(digits.begin(), digits.end(), IsHexDigit)) {
      *why = "a dword needs 1 to 8 hexadecimal digits";
      return false;
    }
    uint32_t number = 0;
    // For "dword:1f" this gives 1 * 16 + 15 = 31, and readers get the text "31".
    for (char c : digits) number = number * 16 + HexValue(c);
    value->data = std::to_string(number);
    value->isText = true;
    // Keeping the source form makes FormatNode write the dword back as it stood, not as quoted
    // decimal text.
    value->raw = std::string(data);
    return true;
  }
  constexpr std::string_view kHex = "hex";
  if (data.size() >= kHex.size() && CompareNoCase(data.substr(0, kHex.size()), kHex) == 0) {
    size_t colon = data.find(':');
    std::string_view type =
        data.substr(kHex.size(),
                    colon == std::string_view::npos ? std::string_view::npos : colon - kHex.size());
    // The type is what stands between "hex" and the colon: empty for "hex:", "(7)" for "hex(7):".
    // For "hexa:00" it is "a", which is refused.
    bool typeOk = type.empty();
    if (!typeOk && type.size() >= 3 && type.front() == '(' && type.back() == ')') {
      std::string_view inner = type.substr(1, type.size() - 2);
      typeOk = !inner.empty() && inner.size() <= kDwordDigits &&
               std::all_of(inner.begin(), inner.end(), IsHexDigit);
    }
    if (colon == std::string_view::npos || !typeOk || !ValidHexList(data.substr(colon + 1))) {
      *why = "malformed hex value";
      return false;
    }
    // The bytes are checked but not decoded; they live on only in `raw`.
    value->data.clear();
    value->isText = false;
    value->raw = std::string(data);
    return true;
  }
  *why = "unknown value type (expected \"text\", dword: or hex:)";
  return false;
}

// `line` must be non-empty and start at a non-blank character, which ParseRegFile ensures before
// the call. The name stays empty for @, so @= and ""= address the same default value.
bool ParseValueLine(std::string_view line, int lineNumber, RegNode* key, std::string* why) {
  std::string name;
  size_t pos = 0;
  if (line.front() == '@') {
    pos = 1;
  } else if (line.front() == '"') {
    if (!ParseQuoted(line, &pos, &name, why)) return false;
  } else {
    *why = "expected a [key], a \"name\"=value or @=value line";
    return false;
  }
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '=') {
    *why = "missing = after the value name";
    return false;
  }
  // True before the first key line and also after a [-key] line, which leaves no current key.
  if (key == nullptr) {
    *why = "value before the first [key] line";
    return false;
  }
  RegValue value;
  value.name = name;
  value.line = lineNumber;
  bool remove = false;
  if (!ParseData(line.substr(pos + 1), &value, &remove, why)) return false;
  if (remove) {
    // The result is ignored on purpose: deleting a value that is not there is no error.
    RegTreeDeleteValue(*key, name);
    return true;
  }
  // A repeated name replaces the earlier value in its old place in the list, so the last line wins
  // and names stay unique within the key.
  if (RegValue* existing = FindValue(*key, name)) {
    *existing = std::move(value);
    existing->name = name;
  } else {
    key->values.push_back(std::move(value));
  }
  return true;
}

// Unquoted data that ends in a backslash continues on the next line (long hex values).
bool ContinuesOnNextLine(std::string_view line) {
  line = TrimLeft(TrimRight(line));
  if (line.empty() || line.back() != '\\') return false;
  size_t pos = 0;
  if (line.front() == '"') {
    std::string name, why;
    // The reason is dropped here because ParseValueLine parses the same line again and reports it.
    if (!ParseQuoted(line, &pos, &name, &why)) return false;
  } else if (line.front() == '@') {
    pos = 1;
  } else {
    // Key lines and comments never continue, even when they end in a backslash.
    return false;
  }
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  if (pos >= line.size() || line[pos] != '=') return false;
  std::string_view data = TrimLeft(line.substr(pos + 1));
  return !data.empty() && data.front() != '"';
}

void AppendEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
}

void FormatNode(const RegNode& node, const std::string& path, std::string* out) {
  // A key without values is written only when nothing below it implies it.
  if (!node.values.empty() || node.children.empty()) {
    out->append("[");
    out->append(path);
    out->append("]");
    out->append(kLineEnd);
    for (const RegValue& v : node.values) {
      if (v.name.empty()) {
        out->append("@");
      } else {
        out->append("\"");
        AppendEscaped(out, v.name);
        out->append("\"");
      }
      out->append("=");
      // Set for dword and hex values, which go out verbatim; a value with empty `raw` is written
      // as quoted text.
      if (!v.raw.empty()) {
        out->append(v.raw);
      } else {
        out->append("\"");
        AppendEscaped(out, v.data);
        out->append("\"");
      }
      out->append(kLineEnd);
    }
    out->append(kLineEnd);
  }
  for (const auto& child : node.children) FormatNode(*child, path + "\\" + child->name, out);
}

}  // namespace

int ParseRegFile(const char* data, size_t length, RegTree* out, std::string* error) {
  out->root.values.clear();
  out->root.children.clear();
  error->clear();
  std::string_view text(data == nullptr ? "" : data, data == nullptr ? 0 : length);
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());

  // Every refusal goes through here, so a failed parse leaves an empty tree and not the keys read
  // so far.
  auto fail = [&](size_t lineNumber, const std::string& why) {
    out->root.values.clear();
    out->root.children.clear();
    *error = "line " + std::to_string(lineNumber) + ": " + why;
    return -1;
  };

  size_t pos = 0;
  size_t lineNumber = 0;
  RegNode* current = nullptr;
  bool sawHeader = false;
  // The second condition runs the body once for empty input, so that it is refused for its missing
  // header instead of passing as an empty tree.
  while (pos < text.size() || lineNumber == 0) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without '\n' this lands one past the end, which ends the loop.
    pos = end + 1;
    ++lineNumber;
    // Joining continuation lines advances lineNumber; this keeps the line where the value began,
    // for its `line` field and for errors.
    size_t firstLine = lineNumber;

    if (line.find('\0') != std::string_view::npos) return fail(lineNumber, "NUL byte in line");
    line = TrimRight(line);

    if (!sawHeader) {
      if (line != kHeader4 && line != kHeader5)
        return fail(lineNumber, "first line must be REGEDIT4");
      sawHeader = true;
      continue;
    }

    // Declared outside the if because `line` becomes a view of it and is used to the end of this
    // round.
    std::string joined;
    if (ContinuesOnNextLine(line)) {
      joined = std::string(line.substr(0, line.size() - 1));
      while (pos < text.size()) {
        size_t next = text.find('\n', pos);
        if (next == std::string_view::npos) next = text.size();
        std::string_view more = text.substr(pos, next - pos);
        pos = next + 1;
        ++lineNumber;
        if (more.find('\0') != std::string_view::npos) return fail(lineNumber, "NUL byte in line");
        more = TrimLeft(TrimRight(more));
        bool again = !more.empty() && more.back() == '\\';
        if (again) more.remove_suffix(1);
        joined.append(more);
        if (!again) break;
      }
      line = joined;
    }

    std::string_view body = TrimLeft(line);
    if (body.empty() || body.front() == ';') continue;

    if (body.front() == '[') {
      // Also refuses a lone "[", so the body has at least two characters when both brackets are
      // cut off below.
      if (body.back() != ']') return fail(firstLine, "key line without closing ]");
      std::string_view path = body.substr(1, body.size() - 2);
      bool remove = !path.empty() && path.front() == '-';
      if (remove) path.remove_prefix(1);
      std::vector<std::string_view> parts;
      if (path.empty() || !SplitPath(path, &parts))
        return fail(firstLine, "empty key name in [" + std::string(path) + "]");
      if (remove) {
        RegTreeDelete(out->root, std::string(path));
        // The old current key may have been inside the deleted subtree, so the pointer must not be
        // used again.
        current = nullptr;
        continue;
      }
      current = &out->root;
      for (std::string_view part : parts) current = CreateChild(*current, part);
      // Parents created on the way keep 0 until a [key] line of their own, and a key opened again
      // keeps its first line.
      if (current->line == 0) current->line = int(firstLine);
      continue;
    }

    std::string why;
    if (!ParseValueLine(body, int(firstLine), current, &why)) return fail(firstLine, why);
  }
  return 0;
}

std::string FormatRegFile(const RegTree& tree) {
  std::string out(kHeader4);
  out.append(kLineEnd);
  out.append(kLineEnd);
  // Starts at the hives because the root has no name to write; values placed directly on the root
  // are not written.
  for (const auto& child : tree.root.children) FormatNode(*child, child->name, &out);
  return out;
}

const RegNode* RegTreeFind(const RegNode& from, const std::string& path) {
  // The cast is sound because the other overload only searches and changes nothing.
  return RegTreeFind(const_cast<RegNode&>(from), path);
}

RegNode* RegTreeFind(RegNode& from, const std::string& path) {
  std::vector<std::string_view> parts;
  if (!SplitPath(path, &parts)) return nullptr;
  RegNode* node = &from;
  for (std::string_view part : parts) {
    node = FindChild(*node, part);
    if (node == nullptr) return nullptr;
  }
  return node;
}

RegNode* RegTreeCreate(RegNode& from, const std::string& path) {
  std::vector<std::string_view> parts;
  // The whole path is checked before the first key is created, so a malformed path returns null
  // and leaves the tree as it was.
  if (!SplitPath(path, &parts)) return nullptr;
  RegNode* node = &from;
  for (std::string_view part : parts) node = CreateChild(*node, part);
  return node;
}

bool RegTreeDelete(RegNode& from, const std::string& path) {
  std::vector<std::string_view> parts;
  // An empty path would name `from` itself, which its own child list cannot remove, and
  // parts.back() below needs at least one part.
  if (!SplitPath(path, &parts) || parts.empty()) return false;
  RegNode* parent = &from;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    parent = FindChild(*parent, parts[i]);
    if (parent == nullptr) return false;
  }
  // Uses ChildPosition and not FindChild because erase needs the iterator. The position may hold a
  // different name, hence the comparison.
  auto it = ChildPosition(*parent, parts.back());
  if (it == parent->children.end() || CompareNoCase((*it)->name, parts.back()) != 0) return false;
  // Destroys the key with its whole subtree; pointers to any node or value in it dangle
  // afterwards.
  parent->children.erase(it);
  return true;
}

void RegTreeSetText(RegNode& key, const std::string& name, const std::string& text) {
  RegValue* value = FindValue(key, name);
  if (value == nullptr) {
    key.values.emplace_back();
    value = &key.values.back();
    value->name = name;
  }
  value->data = text;
  value->isText = true;
  // Without this, FormatNode would write the old dword or hex form in place of the new text.
  value->raw.clear();
}

const RegValue* RegTreeValue(const RegNode& key, const std::string& name) {
  return FindValue(const_cast<RegNode&>(key), name);
}

bool RegTreeDeleteValue(RegNode& key, const std::string& name) {
  for (auto it = key.values.begin(); it != key.values.end(); ++it) {
    if (CompareNoCase(it->name, name) == 0) {
      key.values.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace olb
