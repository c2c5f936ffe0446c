// REGEDIT4 text for test configurations.
#include "tests/support/registry_builder.h"

#include <algorithm>

#include "base/text.h"

namespace olbtest {
namespace {

// Keeps a configuration as an ordered list of keys, each with an ordered list of name and value
// pairs, and renders it as registry text on demand. The Add methods write through Set and then
// have Count refresh the parent's number of entries, so the totals follow the keys. Lookups ignore
// case. Most methods return the builder itself, so calls can be chained.
const char kRoot[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DODEZAR\\Olbrek";

// Puts a backslash before each backslash and double quote, so a value cannot end its quoted text
// early: logs\a becomes logs\\a.
std::string EscapeRegText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The four totals start at 0, which also places each parent key ahead of its subkeys in the text.
// The Add calls at the end then raise them, to 1 mapping and 3 MIME types.
RegistryBuilder::RegistryBuilder(int port) {
  Set("", "DNS Entry", "test.example");
  Set("HTTPD", "Initial Processes", "2");
  Set("HTTPD", "Max Processes", "32");
  Set("HTTPD", "Free Processes", "1");
  Set("HTTPD", "Process Time-To-Live", "60");
  Set("HTTPD", "Time-To-Live Checking", "2");
  Set("HTTPD", "Port", std::to_string(port));
  Set("HTTPD", "Reverse DNS lookups", "0");
  Set("HTTPD", "Index File Name", "index.html");
  Set("HTTPD", "Error Path", "errors");
  Set("HTTPD", "CGI Pipes", "pipes");
  Set("Logs", "Log Path", "logs");
  Set("Logs\\HTTPD Common", "Enabled", "1");
  Set("Logs\\HTTPD Common", "File Name", "access.log");
  Set("Logs\\HTTPD Common", "Reverse DNS lookup", "0");
  Set("Logs\\HTTPD Count", "Enabled", "1");
  Set("Logs\\HTTPD Count", "File Name", "count.ini");
  Set("Logs\\HTTPD Count", "Count Files", "1");
  Set("Logs\\HTTPD Count", "Count Connects", "1");
  Set("Logs\\HTTPD Count", "Count KBytes", "1");
  Set("Logs\\HTTPD Reference", "Enabled", "1");
  Set("Logs\\HTTPD Reference", "File Name", "reference.ini");
  Set("Directory Mappings", "Number of Directories", "0");
  Set("MIME", "MIME Types", "0");
  Set("Users", "Number of Users", "0");
  Set("Groups", "Number of Groups", "0");
  AddMapping("/", "www");
  AddMime("html", "text/html");
  AddMime("txt", "text/plain");
  AddMime("gif", "image/gif");
}

// Finds the key or appends an empty one, so a path occurs once in keys_. The reference is good
// only until keys_ next grows or shrinks, because the vector may move its elements.
RegistryBuilder::Key& RegistryBuilder::KeyAt(const std::string& path) {
  for (Key& k : keys_)
    if (olb::EqualsNoCase(k.path, path)) return k;
  keys_.push_back(Key{path, {}});
  return keys_.back();
}

RegistryBuilder& RegistryBuilder::Set(const std::string& key, const std::string& name,
                                      const std::string& value) {
  Key& k = KeyAt(key);
  for (auto& v : k.values) {
    if (olb::EqualsNoCase(v.first, name)) {
      // An overwritten value keeps its position and the spelling its name was first given.
      v.second = value;
      return *this;
    }
  }
  k.values.emplace_back(name, value);
  return *this;
}

// Searches by itself instead of through KeyAt, which would add a missing key and cannot be called
// on a const builder.
std::string RegistryBuilder::Get(const std::string& key, const std::string& name) const {
  for (const Key& k : keys_) {
    if (!olb::EqualsNoCase(k.path, key)) continue;
    for (const auto& v : k.values)
      if (olb::EqualsNoCase(v.first, name)) return v.second;
  }
  return "";
}

// The key itself stays, even with no values left, and a key that did not exist is created empty;
// Text still writes its heading.
RegistryBuilder& RegistryBuilder::Remove(const std::string& key, const std::string& name) {
  Key& k = KeyAt(key);
  std::erase_if(k.values, [&](const auto& v) { return olb::EqualsNoCase(v.first, name); });
  return *this;
}

RegistryBuilder& RegistryBuilder::RemoveKey(const std::string& key) {
  std::erase_if(keys_, [&](const Key& k) {
    // The added backslash limits the match to real subkeys: removing "MIME" takes "MIME\html"
    // along but would leave a key named "MIMEX".
    return olb::EqualsNoCase(k.path, key) || olb::StartsWithNoCase(k.path, key + "\\");
  });
  return *this;
}

// Recounts the direct subkeys instead of adding one, so setting an existing entry again does not
// raise the total. "Groups\staff" counts for "Groups", while "Groups\staff\Members" has a further
// backslash and does not.
void RegistryBuilder::Count(const std::string& key, const std::string& name) {
  const std::string prefix = key + "\\";
  int n = 0;
  for (const Key& k : keys_) {
    if (!olb::StartsWithNoCase(k.path, prefix)) continue;
    if (k.path.find('\\', prefix.size()) == std::string::npos) ++n;
  }
  Set(key, name, std::to_string(n));
}

RegistryBuilder& RegistryBuilder::ClearMappings() {
  RemoveKey("Directory Mappings");
  // RemoveKey took the parent key too, so it is made anew with its total at 0.
  Set("Directory Mappings", "Number of Directories", "0");
  return *this;
}

RegistryBuilder& RegistryBuilder::AddMapping(const std::string& prefix, const std::string& directory,
                                             bool listings, const std::string& scripting,
                                             const std::string& user, const std::string& location) {
  // The slashes in a prefix do not split the key: "/docs/deep" is a single subkey, and Count sees
  // it as one mapping.
  std::string key = "Directory Mappings\\" + prefix;
  Set(key, "Local Directory", directory);
  Set(key, "Allow Directory Listings", listings ? "1" : "0");
  Set(key, "Scripting", scripting);
  Set(key, "Authorized User", user);
  Set(key, "Authorized Location", location);
  Count("Directory Mappings", "Number of Directories");
  return *this;
}

RegistryBuilder& RegistryBuilder::ClearMime() {
  RemoveKey("MIME");
  Set("MIME", "MIME Types", "0");
  return *this;
}

RegistryBuilder& RegistryBuilder::AddMime(const std::string& extension, const std::string& type) {
  Set("MIME\\" + extension, "MIME Description", type);
  // Runs after Set, so that a new extension's key is already there to be counted.
  Count("MIME", "MIME Types");
  return *this;
}

RegistryBuilder& RegistryBuilder::AddUser(const std::string& name, const std::string& password) {
  Set("Users\\" + name, "Password", password);
  Count("Users", "Number of Users");
  return *this;
}

RegistryBuilder& RegistryBuilder::AddGroup(const std::string& name,
                                           const std::vector<std::string>& members) {
  std::string key = "Groups\\" + name;
  Set(key, "Number of Members", std::to_string(members.size()));
  // KeyAt is called for its side effect: members are keys without values, and the Members key
  // exists even for an empty list.
  KeyAt(key + "\\Members");
  for (const std::string& m : members) KeyAt(key + "\\Members\\" + m);
  Count("Groups", "Number of Groups");
  return *this;
}

std::string RegistryBuilder::Text() const {
  std::string out = "REGEDIT4\r\n";
  for (const Key& k : keys_) {
    out += "\r\n[";
    out += kRoot;
    // The root key has an empty path and gets no trailing backslash in its heading.
    if (!k.path.empty()) {
      out += '\\';
      out += k.path;
    }
    out += "]\r\n";
    for (const auto& v : k.values) {
      // Appended piece by piece: GCC's restrict check misreads a chain of temporaries here.
      out += '"';
      out += EscapeRegText(v.first);
      out += "\"=\"";
      out += EscapeRegText(v.second);
      out += "\"\r\n";
    }
  }
  return out;
}

}  // namespace olbtest
