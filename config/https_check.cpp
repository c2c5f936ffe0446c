// The HTTPS rules of the configuration check: which values need each other, the port, and
// the certificate pair loaded through the platform's TLS.
#include "config/https_check.h"

#include <filesystem>
#include <vector>

#include "base/text.h"
#include "config/config_defaults.h"
#include "config/config_numbers.h"
#include "config/settings.h"
#include "platform/clock.h"
#include "platform/tls.h"

namespace olb {
namespace {

constexpr const char* kNotAccepted = " is not accepted: ";
constexpr int64_t kSecondsPerDay = 24 * 60 * 60;
constexpr const char* kExposedKey =
    "may be read by other users than its owner: make it readable by its owner only";
constexpr const char* kTogether[] = {kHttpsPortName, kCertificateFileName, kKeyFileName};

// "FILE: line N: [KEY] "NAME"="VALUE"", as every message of the check begins.
std::string Where(const HttpsCheckInput& in, const RegNode* httpd, const char* name) {
  const RegValue* value = httpd == nullptr ? nullptr : RegTreeValue(*httpd, name);
  int line = value != nullptr ? value->line : (httpd != nullptr ? httpd->line : 0);
  std::string text = in.file + ": ";
  if (line > 0) text += "line " + std::to_string(line) + ": ";
  text += std::string("[") + kOlbrekKey + "\\" + kHttpdKey + "] \"" + name + "\"";
  if (value != nullptr) text += "=\"" + Printable(value->data) + "\"";
  return text;
}

const RegValue* ValueOf(const RegNode* httpd, const char* name) {
  return httpd == nullptr ? nullptr : RegTreeValue(*httpd, name);
}

// The moment a certificate's validity ends, in UTC: "2027-01-18 09:30 UTC".
std::string UtcDate(int64_t unix) {
  plat::CivilTime t = {};
  if (plat::UnixTimeToCivilTime(unix, &t) != 0) return std::to_string(unix);
  auto two = [](unsigned n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return std::to_string(t.wYear) + "-" + two(t.wMonth) + "-" + two(t.wDay) + " " + two(t.wHour) +
         ":" + two(t.wMinute) + " UTC";
}

std::string Resolved(const HttpsCheckInput& in, const std::string& name) {
  std::filesystem::path path(name);
  if (path.is_relative() && !in.runDirectory.empty()) path = in.runDirectory / path;
  return path.string();
}

bool IsKeyError(plat::TlsLoadError error) {
  return error == plat::TlsLoadError::kKeyMissing || error == plat::TlsLoadError::kKeyUnreadable ||
         error == plat::TlsLoadError::kKeyNotPem || error == plat::TlsLoadError::kKeyMismatch;
}

}  // namespace

void CheckHttpsSettings(const HttpsCheckInput& in, ConfigCheckResult* result) {
  const RegNode* httpd = RegTreeFind(in.olbrekKey, kHttpdKey);
  std::vector<const char*> missing;
  for (const char* name : kTogether)
    if (ValueOf(httpd, name) == nullptr) missing.push_back(name);
  if (missing.size() == std::size(kTogether)) return;  // no HTTPS

  const RegValue* httpsPort = ValueOf(httpd, kHttpsPortName);
  const RegValue* port = ValueOf(httpd, "Port");
  long https = 0;
  long plain = 0;
  if (httpsPort != nullptr && port != nullptr &&
      ParseConfigNumber(httpsPort->data, kPortRange, &https) &&
      ParseConfigNumber(port->data, kPortRange, &plain) && https == plain)
    result->refusals.push_back(
        Where(in, httpd, kHttpsPortName) + kNotAccepted +
        "it is the \"Port\" of plain HTTP too; HTTPS needs a port of its own");

  if (!missing.empty()) {
    std::string names;
    for (size_t i = 0; i < missing.size(); ++i)
      names += std::string(i == 0                    ? ""
                           : i + 1 == missing.size() ? " and "
                                                     : ", ") +
               "\"" + missing[i] + "\"";
    const char* present = nullptr;
    for (const char* name : kTogether)
      if (ValueOf(httpd, name) != nullptr && present == nullptr) present = name;
    std::string text = Where(in, httpd, present) +
                       ": HTTPS needs \"HTTPS Port\", \"Certificate File\" and \"Key File\" "
                       "together; " +
                       names + (missing.size() == 1 ? " is" : " are") + " missing";
    if (in.requireComplete)
      result->refusals.push_back(text);
    else
      result->notes.push_back(text + ": the server refuses the configuration until " +
                              (missing.size() == 1 ? "it is" : "they are") + " set");
    return;
  }

  const char* unavailable = plat::TlsUnavailableReason();
  if (unavailable != nullptr) {
    result->refusals.push_back(Where(in, httpd, kHttpsPortName) + kNotAccepted + unavailable);
    return;
  }
  std::string certificate = Resolved(in, ValueOf(httpd, kCertificateFileName)->data);
  std::string key = Resolved(in, ValueOf(httpd, kKeyFileName)->data);
  plat::TlsLoadResult loaded =
      plat::LoadTlsPair(certificate.c_str(), key.c_str(), in.nowUnix, nullptr);
  if (!loaded.loaded()) {
    const char* name = IsKeyError(loaded.error) ? kKeyFileName : kCertificateFileName;
    std::string reason = plat::TlsLoadErrorText(loaded.error);
    if (loaded.error == plat::TlsLoadError::kExpired)
      reason += " (it was valid until " + UtcDate(loaded.notAfterUnix) + ")";
    else if (!loaded.detail.empty())
      reason += " (" + Printable(loaded.detail) + ")";
    result->refusals.push_back(Where(in, httpd, name) + kNotAccepted + reason);
    return;
  }
  if (loaded.expiresSoon) {
    int64_t days = (loaded.notAfterUnix - in.nowUnix) / kSecondsPerDay;
    std::string when = days == 0 ? std::string("within a day")
                                 : "in " + std::to_string(days) + (days == 1 ? " day" : " days");
    result->notes.push_back(Where(in, httpd, kCertificateFileName) + ": the certificate expires " +
                            when + ", on " + UtcDate(loaded.notAfterUnix) + ": renew it");
  }
  if (loaded.keyReadableByOthers)
    result->notes.push_back(Where(in, httpd, kKeyFileName) + ": the key file " + kExposedKey);
}

std::string ExposedKeyNote(const char* keyFile) {
  if (keyFile == nullptr || keyFile[0] == '\0' || !plat::FileReadableByOthers(keyFile))
    return std::string();
  return std::string("\"Key File\" ") + Printable(keyFile) + " " + kExposedKey;
}

}  // namespace olb
