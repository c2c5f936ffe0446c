// Builds the REGEDIT4 text of a complete server configuration for a test, with every value
// the server reads, so that a test changes or removes only what it is about.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace olbtest {

class RegistryBuilder {
 public:
  // Every value the server reads, for a server on `port` serving "www" at "/".
  explicit RegistryBuilder(int port);

  // `key` is relative to SOFTWARE\DODEZAR\Olbrek ("" for the root key itself, "HTTPD",
  // "Logs\\HTTPD Common", "Directory Mappings\\/docs/" ...).
  RegistryBuilder& Set(const std::string& key, const std::string& name, const std::string& value);
  RegistryBuilder& Remove(const std::string& key, const std::string& name);
  RegistryBuilder& RemoveKey(const std::string& key);
  // The value set for `name` in `key`, or "" when there is none.
  std::string Get(const std::string& key, const std::string& name) const;

  // Replaces the mappings; `rules` are (value name, value) pairs beyond Local Directory.
  RegistryBuilder& ClearMappings();
  RegistryBuilder& AddMapping(const std::string& prefix, const std::string& directory,
                              bool listings = false, const std::string& scripting = "None",
                              const std::string& user = "Anyone",
                              const std::string& location = "Anywhere");
  // Replaces the MIME table.
  RegistryBuilder& ClearMime();
  RegistryBuilder& AddMime(const std::string& extension, const std::string& type);
  RegistryBuilder& AddUser(const std::string& name, const std::string& password);
  RegistryBuilder& AddGroup(const std::string& name, const std::vector<std::string>& members);

  std::string Text() const;

 private:
  struct Key {
    std::string path;
    std::vector<std::pair<std::string, std::string>> values;
  };
  Key& KeyAt(const std::string& path);
  void Count(const std::string& key, const std::string& name);
  std::vector<Key> keys_;
};

}  // namespace olbtest
