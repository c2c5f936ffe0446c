// olbcfg init: a complete default configuration and the folders it names.
#include "tools/olbcfg/command_context.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "config/settings.h"
#include "platform/files.h"
#include "platform/sockets.h"

namespace olb::olbcfg {

// Builds a default configuration from the options, writes it to the store named by c.registry and
// creates the default folders beside it. The options fill one DefaultSite through references, so
// the later checks and BuildDefaultConfiguration work on the same values. Option errors and an
// existing store end the command before the save. After the save, a folder that cannot be created
// or a missing site folder gives only a note, and the status stays 0.
int CommandInit(Context& c) {
  DefaultSite site;
  long& port = site.port;
  std::string& root = site.root;
  std::string& listen = site.listenAddress;
  bool force = false;
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string& arg = c.args[i];
    if (arg == "--force") {
      force = true;
    } else if (arg == "--port" || arg == "--root" || arg == "--listen") {
      // The next argument is taken as the value whatever it looks like: with "--root --force" the
      // root becomes "--force" and force stays false.
      if (i + 1 >= c.args.size()) return Fail(c, "init: " + arg + " needs a value");
      const std::string& value = c.args[++i];
      plat::SocketAddress address;
      if (arg == "--listen") {
        if (value.size() > kListenAddressMax || !ParseListenAddress(value.c_str(), &address))
          return Fail(c,
                      "init: --listen \"" + Printable(value) + "\" is not " + kListenAddressForm);
        listen = value;
      } else if (arg == "--root") {
        root = value;
      } else {
        std::string problem = NumberProblem("Port", value);
        if (!problem.empty()) return Fail(c, problem);
        port = AtoL(value.c_str());
      }
    } else {
      return Fail(c, "init: unexpected argument \"" + arg + "\"");
    }
  }
  while (root.size() > 1 && plat::IsPathSeparator(root.back())) root.pop_back();
  // Derived only after the trailing separators are gone, and checked against kPathMax separately
  // from the root.
  std::string errorPath = DefaultErrorPath(root);
  for (const std::string& problem :
       {FolderProblem("--root", root, kPathMax), TextProblem("the error path", errorPath, kPathMax)})
    if (!problem.empty()) return Fail(c, problem);
  const std::string shown = ConfigStoreShown(c.registry);
  if (!force && ConfigStoreExists(c.registry))
    return Fail(c, shown + " already exists; use --force to replace it");

  std::string port_text = std::to_string(port);
  // Redirects carry the host from "DNS Entry" and never a port of their own.
  std::string dnsEntry = DefaultDnsEntry(port);

  // Starts empty and takes nothing from an existing store, so --force merges no earlier mappings
  // or users.
  RegTree tree;
  BuildDefaultConfiguration(site, &tree);

  std::string error;
  if (SaveConfigFile(c.registry, tree, &error) != 0) return Fail(c, error);

  // The default log and pipe folders, beside the registry file.
  std::filesystem::path base = std::filesystem::path(c.registry).parent_path();
  for (const char* folder : {kDefaultLogsFolder, kDefaultPipesFolder}) {
    std::error_code ec;
    // A folder that already exists is no error here, and its contents stay.
    std::filesystem::create_directories(base / folder, ec);
    if (ec) Note(c, "cannot create the folder " + (base / folder).string());
  }
  c.out->append("wrote " + shown + ": port " + port_text + ", site " + root + ", DNS Entry " +
                dnsEntry + "\n");
  if (!DirectoryBesideRegistry(c, root)) Note(c, "the site folder " + root + " does not exist yet");
  return 0;
}

}  // namespace olb::olbcfg
