// olbcfg cert --self-signed: a certificate and key for people who have none, written beside
// the configuration, and the three HTTPS values set to use them.
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/config_numbers.h"
#include "config/https_check.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/tls.h"
#include "tools/olbcfg/command_context.h"

namespace olb::olbcfg {
namespace {

// Turns the command's options into a certificate and key pair made in memory, writes both files,
// and then points the HTTPS settings at them. File names and port come from the loaded
// configuration, with defaults for those that are empty. The settings are first changed only in
// the loaded tree; that tree is checked and saved last, so the stored configuration changes only
// after both files are written and the check has passed.
constexpr const char* kUsage = "usage: cert --self-signed [--host NAME]... [--days N]";
constexpr int kDefaultDays = 365;
// The names a pair made for this machine answers to when no --host is given.
constexpr const char* kDefaultHosts[] = {"localhost", "127.0.0.1", "::1"};
constexpr const char* kDefaultCertificateFile = "olbrek-cert.pem";
constexpr const char* kDefaultKeyFile = "olbrek-key.pem";
constexpr long kDefaultHttpsPort = 8443;
constexpr long kSecondHttpsPort = 4443;  // when "Port" holds 8443 itself
// Counts characters, leading zeros included, so "00365" is refused by its length before it is
// parsed.
constexpr size_t kMaxDaysDigits = 4;

// A missing key, a missing value and an empty value all come back as an empty string, so the
// caller gives each of them the default.
std::string ValueIn(const RegNode* key, const char* name) {
  const RegValue* value = key == nullptr ? nullptr : RegTreeValue(*key, name);
  return value == nullptr ? std::string() : value->data;
}

// Where a value names a file relative to the run directory, the path olbcfg writes it at.
std::string BesideRegistry(const Context& c, const std::string& name) {
  std::filesystem::path path(name);
  std::string run = RunDirectoryOf(c.registry);
  // With the registry "conf/olbrek.reg", "olbrek-key.pem" becomes "conf/olbrek-key.pem". An
  // absolute name stays as it is, and so does a relative one when the registry path has no folder
  // part.
  if (path.is_relative() && !run.empty()) path = run / path;
  return path.string();
}

}  // namespace

int CommandCert(Context& c) {
  bool selfSigned = false;
  std::vector<std::string> hosts;
  int days = kDefaultDays;
  for (size_t i = 0; i < c.args.size(); ++i) {
    const std::string& arg = c.args[i];
    if (arg == "--self-signed") {
      selfSigned = true;
    } else if ((arg == "--host" || arg == "--days") && i + 1 < c.args.size()) {
      // Steps past the value so that the loop doesn't read it as an option. A "--host" or "--days"
      // that ends the line has no value and gets the usage text instead.
      const std::string& value = c.args[++i];
      if (arg == "--host") {
        hosts.push_back(value);
        continue;
      }
      long number = 0;
      if (value.size() > kMaxDaysDigits ||
          !ParseConfigNumber(value, NumberRange{1, plat::kSelfSignedMaxDays}, &number))
        return Fail(c, "cert: --days \"" + Printable(value) + "\" is not " +
                           ConfigNumberRule(NumberRange{1, plat::kSelfSignedMaxDays}));
      // The cast can't lose anything: at most four characters were let through. A repeated --days
      // replaces the earlier one, while each --host adds a name.
      days = int(number);
    } else {
      return Fail(c, std::string(kUsage));
    }
  }
  if (!selfSigned) return Fail(c, std::string(kUsage));
  if (const char* unavailable = plat::TlsUnavailableReason()) return Fail(c, unavailable);
  // One --host is enough to replace the whole default list; the defaults aren't added to it.
  if (hosts.empty()) hosts.assign(std::begin(kDefaultHosts), std::end(kDefaultHosts));

  RegTree tree;
  std::string error;
  if (LoadConfigFile(c.registry, &tree, &error) != 0) return Fail(c, error + kInitHint);
  // Creates the key when it is missing. The pointer leads into the tree and is used again below to
  // store the values.
  RegNode* httpd = Key(tree, kHttpdKey);
  // A renewal writes over the files the configuration names; otherwise the pair goes beside
  // the configuration. A port already set stays.
  std::string certificateName = ValueIn(httpd, kCertificateFileName);
  std::string keyName = ValueIn(httpd, kKeyFileName);
  if (certificateName.empty()) certificateName = kDefaultCertificateFile;
  if (keyName.empty()) keyName = kDefaultKeyFile;
  std::string httpsPort = ValueIn(httpd, kHttpsPortName);
  // Remembered for the closing message, since httpsPort is filled in next. With "Port" at 8443 the
  // choice is 4443; with "Port" at 80 it is 8443.
  bool portChosen = httpsPort.empty();
  if (portChosen)
    httpsPort = std::to_string(ValueIn(httpd, "Port") == std::to_string(kDefaultHttpsPort)
                                   ? kSecondHttpsPort
                                   : kDefaultHttpsPort);
  // Done before the pair is made, so a name that can't be stored stops the command with no file
  // written.
  for (const std::string& problem : {TextProblem(kCertificateFileName, certificateName, kPathMax),
                                     TextProblem(kKeyFileName, keyName, kPathMax)})
    if (!problem.empty()) return Fail(c, problem);

  plat::SelfSignedPair pair;
  // Whole seconds, taken once: the certificate and the check below work from the same moment.
  int64_t now = plat::UnixTimeMs() / 1000;
  if (plat::MakeSelfSignedPair(hosts, days, now, &pair) != 0) {
    // The hosts are looked at only after a failure, to name the first one that is empty or holds a
    // character from this list. If none does, the general message is given.
    for (const std::string& host : hosts)
      if (host.empty() || host.find_first_of(" ,/\\@\"'") != std::string::npos)
        return Fail(c,
                    "cert: --host \"" + Printable(host) + "\" is not a host name or an IP address");
    return Fail(c, "cert: the certificate could not be made");
  }
  std::string certificatePath = BesideRegistry(c, certificateName);
  std::string keyPath = BesideRegistry(c, keyName);
  // The key first, readable by its owner only; the certificate names it.
  if (plat::WriteFileAtomic(keyPath.c_str(), pair.keyPem.data(), pair.keyPem.size()) != 0)
    return Fail(c, "cannot write " + keyPath);
  if (plat::WriteFileAtomic(certificatePath.c_str(), pair.certificatePem.data(),
                            pair.certificatePem.size()) != 0)
    return Fail(c, "cannot write " + certificatePath);

  // Stores the names as configured, not the joined paths, so a relative name stays relative to the
  // run directory.
  RegTreeSetText(*httpd, kHttpsPortName, httpsPort);
  RegTreeSetText(*httpd, kCertificateFileName, certificateName);
  RegTreeSetText(*httpd, kKeyFileName, keyName);
  ConfigCheckResult https;
  // The empty relative name yields the program's root key, so the check sees the edited tree and
  // not what is still stored.
  CheckHttpsSettings(HttpsCheckInput{ConfigStoreShown(c.registry), *Key(tree, ""),
                                     RunDirectoryOf(c.registry), now, true},
                     &https);
  ReportCheck(c, https, c.registry, c.registry);
  if (!https.passed()) return 1;
  if (SaveConfigFile(c.registry, tree, &error) != 0) return Fail(c, error);

  std::string names;
  for (const std::string& host : hosts) names += (names.empty() ? "" : ", ") + host;
  c.out->append("wrote " + certificatePath + " and " + keyPath +
                " (the key readable by its owner only)" +
                ": a self-signed ECDSA P-256 certificate for " + names + ", valid for " +
                std::to_string(days) + (days == 1 ? " day\n" : " days\n"));
  c.out->append("HTTPD/HTTPS Port = " + httpsPort +
                (portChosen ? " (it was not set)\n" : " (as it was)\n"));
  c.out->append("HTTPD/Certificate File = " + certificateName + "\n");
  c.out->append("HTTPD/Key File = " + keyName + "\n");
  c.out->append("SHA-256 fingerprint " + pair.fingerprint + "\n");
  c.out->append(
      "Browsers warn about a self-signed certificate: compare the fingerprint they "
      "show with this one before you accept it.\n");
  return 0;
}

}  // namespace olb::olbcfg
