// The rules of the HTTPS settings: "HTTPS Port" beside "Port", and the certificate pair
// loaded as a start would load it, with the reasons it is refused and the notes it draws.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_check.h"
#include "config/regfile.h"

namespace olb {

// What the rules are applied to.
struct HttpsCheckInput {
  const std::string& file;          // the configuration file, as messages name it
  const RegNode& olbrekKey;         // the tree's kOlbrekKey
  const std::string& runDirectory;  // relative file names start here ("": the current one)
  int64_t nowUnix;                  // expiry is judged against this moment
  // False while a user sets the values one by one (olbcfg set): a value that waits for
  // the others is then a note, not a refusal.
  bool requireComplete = true;
};

// Adds the refusals and notes of the HTTPS settings to `result`. None when the three
// values are all absent: the server speaks plain HTTP alone, as before.
void CheckHttpsSettings(const HttpsCheckInput& input, ConfigCheckResult* result);

// The note a start writes to the error log when the key file of the loaded settings may
// be read by other users than its owner; empty when it may not (or there is no HTTPS).
std::string ExposedKeyNote(const char* keyFile);

}  // namespace olb
