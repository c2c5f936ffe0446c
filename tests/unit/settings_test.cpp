// Server settings: values, conversions, buffer limits and the corrupted-registry stop,
// loaded from a registry file written by each test.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/registry.h"
#include "log/error_log.h"
#include "net/socket_layer.h"
#include "platform/messages.h"
#include "platform/sockets.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/registry_builder.h"
#include "tests/support/registry_load.h"

namespace olb {
namespace {

using olbtest::RegistryBuilder;

// Every setting the server reads, with the values FullConfigurationIsReadWithItsConversions
// expects back.
RegistryBuilder FullSettings() {
  // Tests take this complete set and replace or remove single values, so the outcome of a load can
  // be put down to that change.
  RegistryBuilder keys(8080);
  keys.Set("", "DNS Entry", "www.example.test");
  // The process numbers all differ, so a value stored in the wrong field shows up. Error Path
  // comes without a trailing separator and CGI Pipes with one, which covers both cases of the path
  // conversion.
  keys.Set("HTTPD", "Initial Processes", "3")
      .Set("HTTPD", "Max Processes", "20")
      .Set("HTTPD", "Free Processes", "2")
      .Set("HTTPD", "Process Time-To-Live", "60")
      .Set("HTTPD", "Time-To-Live Checking", "5")
      .Set("HTTPD", "Port", "8080")
      .Set("HTTPD", "Reverse DNS lookups", "1")
      .Set("HTTPD", "Index File Name", "index.html")
      .Set("HTTPD", "Error Path", "errors")
      .Set("HTTPD", "CGI Pipes", "pipes/");
  keys.Set("Logs", "Log Path", "logs");
  keys.Set("Logs\\HTTPD Common", "Enabled", "1")
      .Set("Logs\\HTTPD Common", "File Name", "common.log")
      .Set("Logs\\HTTPD Common", "Reverse DNS lookup", "0");
  keys.Set("Logs\\HTTPD Count", "Enabled", "1")
      .Set("Logs\\HTTPD Count", "File Name", "count.ini")
      .Set("Logs\\HTTPD Count", "Count Files", "1")
      .Set("Logs\\HTTPD Count", "Count Connects", "0")
      .Set("Logs\\HTTPD Count", "Count KBytes", "1");
  // The file name is needed even though this log is disabled: MissingValueOrKeyIsCorruption
  // removes it and expects the load to fail.
  keys.Set("Logs\\HTTPD Reference", "Enabled", "0")
      .Set("Logs\\HTTPD Reference", "File Name", "ref.ini");
  return keys;
}

// The settings, the loaded registry and the message queue outlive a single test, so the fixture
// resets the settings before each one, unloads the registry after it and clears the queue both
// times.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a value left by an earlier test could satisfy an expectation that the current
    // load never met.
    MutableSettingsForTest() = ServerSettings{};
    plat::ResetMessageQueue();
  }
  void TearDown() override {
    RegistryUnload();
    plat::ResetMessageQueue();
  }
  // Loads the registry and the settings; true when the load reported the corrupted registry
  // (the critical error posts the shutdown).
  bool Load(const RegistryBuilder& keys) {
    // The registry must be loaded first, because LoadServerSettings takes its values from it.
    olbtest::LoadRegistryText(run_, keys.Text());
    LoadServerSettings();
    // Table tests call Load repeatedly without clearing the queue, and accepted rows follow
    // refused ones. They rely on each call reporting only its own shutdown.
    bool posted = olbtest::ShutdownPosted();
    if (posted) {
      EXPECT_TRUE(HadCriticalError());
    }
    return posted;
  }
  // GoogleTest builds a new fixture for each test and destroys it after TearDown, so this object
  // is still alive while the registry is unloaded.
  olbtest::CurrentRunDir run_;
};

TEST_F(SettingsTest, FullConfigurationIsReadWithItsConversions) {
  ASSERT_FALSE(Load(FullSettings()));
  const ServerSettings& s = Settings();
  EXPECT_STREQ(s.serverName.c_str(), "www.example.test");
  EXPECT_EQ(s.initialProcesses, 3);
  EXPECT_EQ(s.maxProcesses, 20);
  EXPECT_EQ(s.freeProcesses, 2);
  // The registry's 60 is stored multiplied by 1000, while the checking interval on the next line
  // keeps its plain 5.
  EXPECT_EQ(s.processTimeToLive, 60000);
  EXPECT_EQ(s.timeToLiveChecking, 5);
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.reverseDnsLookups, 1);
  EXPECT_STREQ(s.indexFileName.c_str(), "index.html");
  EXPECT_STREQ(s.errorPath.c_str(), "errors/");
  EXPECT_STREQ(s.cgiPipesPath.c_str(), "pipes/");
  EXPECT_STREQ(s.logPath.c_str(), "logs/");
  EXPECT_EQ(s.commonLogEnabled, 1);
  EXPECT_STREQ(s.commonLogFileName.c_str(), "common.log");
  EXPECT_EQ(s.commonLogReverseDns, 0);
  EXPECT_EQ(s.countLogEnabled, 1);
  EXPECT_STREQ(s.countLogFileName.c_str(), "count.ini");
  EXPECT_EQ(s.countFiles, 1);
  EXPECT_EQ(s.countConnects, 0);
  EXPECT_EQ(s.countKBytes, 1);
  EXPECT_EQ(s.referenceLogEnabled, 0);
  EXPECT_STREQ(s.referenceLogFileName.c_str(), "ref.ini");
}

// A number is 1 to 4 decimal digits within its range; any other text is refused with the
// reason on standard error, never guessed at as atol would ("54x1" moved the server to 54).
TEST_F(SettingsTest, NumbersAreDecimalDigitsWithinTheirRange) {
  struct Case {
    const char* name;
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"Port", "8080", true},
      {"Port", "1", true},
      {"Port", "9999", true},
      {"Port", "0080", true},
      {"Port", "54x1", false},
      {"Port", "", false},
      {"Port", "0", false},
      {"Port", "0000", false},
      {"Port", "0x10", false},
      {"Port", "-1", false},
      {"Port", "+81", false},
      {"Port", " 80", false},
      {"Port", "80 ", false},
      {"Initial Processes", "0", true},
      {"Initial Processes", "-5", false},
      {"Initial Processes", "3x", false},
      {"Max Processes", "0", true},  // starts; the pool's first connection fails
      {"Max Processes", "", false},
      {"Free Processes", "two", false},
      {"Process Time-To-Live", "0", true},
      {"Process Time-To-Live", "1e3", false},
      {"Time-To-Live Checking", "+2", false},
      {"Max Script Output", "1", true},
      {"Max Script Output", "9999", true},
      {"Max Script Output", "0", false},  // would end every script that writes a word
      {"Max Script Output", "1x", false},
      {"Max Script Output", "", false},
      {"Max Script Output", "-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " \"" + c.text + "\"");
    RegistryBuilder keys = FullSettings();
    keys.Set("HTTPD", c.name, c.text);
    MutableSettingsForTest() = ServerSettings{};
    EXPECT_EQ(Load(keys), !c.accepted);
    if (c.accepted) continue;
    // The reason names the value and the rule.
    std::string reason = RegistryFailureReason();
    EXPECT_NE(reason.find(std::string("\"") + c.name + "\"=\"" + c.text + "\" is not accepted: "),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find(" to 9999 in decimal digits is needed"), std::string::npos) << reason;
  }
  RegistryBuilder keys = FullSettings();
  keys.Set("HTTPD", "Port", "0080");
  keys.Set("HTTPD", "Process Time-To-Live", "0");
  ASSERT_FALSE(Load(keys));
  EXPECT_EQ(Settings().port, 80);
  EXPECT_EQ(Settings().processTimeToLive, 0);
}

// "Max Script Output" is optional: a configuration without it (written before it existed)
// gets the default, also at a reload after a configuration that had it.
TEST_F(SettingsTest, MaxScriptOutputIsOptionalWithItsDefault) {
  RegistryBuilder keys = FullSettings();
  keys.Set("HTTPD", "Max Script Output", "16");
  ASSERT_FALSE(Load(keys));
  EXPECT_EQ(Settings().maxScriptOutput, 16);
  ASSERT_FALSE(Load(FullSettings().Remove("HTTPD", "Max Script Output")));
  EXPECT_EQ(Settings().maxScriptOutput, 1024);
}

TEST_F(SettingsTest, FlagIsOnOnlyForExactlyOne) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // The whole text must equal "1": "11" and " 1" contain it and still mean off. None of these
  // texts stops the load, unlike the three-character "yes" in
  // ValueThatDoesNotFitItsBufferIsCorruption.
  const Case cases[] = {{"1", 1}, {"0", 0}, {"11", 0}, {"", 0}, {" 1", 0}, {"2", 0}};
  for (const Case& c : cases) {
    RegistryBuilder keys = FullSettings();
    keys.Set("HTTPD", "Reverse DNS lookups", c.text);
    // The same text goes to a flag under another key, to show that one rule serves both.
    keys.Set("Logs\\HTTPD Count", "Count Connects", c.text);
    EXPECT_FALSE(Load(keys)) << c.text;
    EXPECT_EQ(Settings().reverseDnsLookups, c.expected) << c.text;
    EXPECT_EQ(Settings().countConnects, c.expected) << c.text;
  }
}

TEST_F(SettingsTest, DirectoryValuesEndInOneSeparator) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A slash is added unless the text already ends in a slash or a backslash. It is a forward slash
  // even after a Windows path, so "C:\errors" becomes "C:\errors/", and an empty value becomes
  // "/".
  const Case cases[] = {
      {"errors", "errors/"},
      {"/srv/errors/", "/srv/errors/"},
      {"C:\\errors\\", "C:\\errors\\"},
      {"", "/"},
      {"C:\\errors", "C:\\errors/"},
  };
  for (const Case& c : cases) {
    RegistryBuilder keys = FullSettings();
    keys.Set("HTTPD", "Error Path", c.text);
    keys.Set("HTTPD", "CGI Pipes", c.text);
    keys.Set("Logs", "Log Path", c.text);
    EXPECT_FALSE(Load(keys)) << c.text;
    EXPECT_STREQ(Settings().errorPath.c_str(), c.expected);
    EXPECT_STREQ(Settings().cgiPipesPath.c_str(), c.expected);
    EXPECT_STREQ(Settings().logPath.c_str(), c.expected);
  }
  // The longest values that fit their buffers still get their separator.
  RegistryBuilder keys = FullSettings();
  // 259 and 299 characters are the longest accepted inputs, as the next test refuses 260 and 300.
  // With the separator the stored paths reach 260 and 300 characters, so the settings' own buffers
  // need room for one character more than the input.
  keys.Set("HTTPD", "Error Path", std::string(259, 'e'));
  keys.Set("Logs", "Log Path", std::string(299, 'l'));
  ASSERT_FALSE(Load(keys));
  EXPECT_EQ(Settings().errorPath.view(), std::string(259, 'e') + "/");
  EXPECT_EQ(Settings().logPath.view(), std::string(299, 'l') + "/");
}

TEST_F(SettingsTest, ValueThatDoesNotFitItsBufferIsCorruption) {
  struct Case {
    std::string key;
    std::string name;
    std::string text;
  };
  // Each text is too long for its value: Port takes four characters, so "65535" fails by its
  // length although it is a usable port number elsewhere.
  const Case cases[] = {
      {"HTTPD", "Port", "65535"},
      {"HTTPD", "Reverse DNS lookups", "yes"},
      {"", "DNS Entry", std::string(200, 'd')},
      {"HTTPD", "Index File Name", std::string(260, 'i')},
      {"HTTPD", "Error Path", std::string(260, 'e')},
      {"Logs", "Log Path", std::string(300, 'l')},
      {"Logs\\HTTPD Count", "Count KBytes", "yes"},
  };
  for (const Case& c : cases) {
    RegistryBuilder keys = FullSettings();
    keys.Set(c.key, c.name, c.text);
    MutableSettingsForTest() = ServerSettings{};
    EXPECT_TRUE(Load(keys)) << c.name;
  }
  // The load stops at once: values after the failing one keep their previous contents.
  RegistryBuilder keys = FullSettings();
  keys.Set("HTTPD", "Port", "65535");
  // The rows above have already filled some settings, so the zero and empty expectations below
  // need a fresh object.
  MutableSettingsForTest() = ServerSettings{};
  ASSERT_TRUE(Load(keys));
  // These checks fix the reading order: Process Time-To-Live comes before Port and is already
  // stored, while the index file name and log path come later and stay empty. Reordering the reads
  // would change the result.
  EXPECT_EQ(Settings().processTimeToLive, 60000);
  EXPECT_EQ(Settings().port, 0);
  EXPECT_TRUE(Settings().indexFileName.empty());
  EXPECT_TRUE(Settings().logPath.empty());
}

TEST_F(SettingsTest, MissingValueOrKeyIsCorruption) {
  {
    // Removing the last log's file name lets the earlier reads finish, so the count log's name is
    // already in place when the load stops.
    RegistryBuilder keys = FullSettings();
    keys.Remove("Logs\\HTTPD Reference", "File Name");
    EXPECT_TRUE(Load(keys));
    EXPECT_EQ(Settings().referenceLogEnabled, 0);
    EXPECT_STREQ(Settings().countLogFileName.c_str(), "count.ini");  // read before it
  }
  {
    RegistryBuilder keys = FullSettings();
    keys.RemoveKey("Logs\\HTTPD Common");
    EXPECT_TRUE(Load(keys));
  }
  {
    RegistryBuilder keys = FullSettings();
    keys.Remove("HTTPD", "Time-To-Live Checking");
    EXPECT_TRUE(Load(keys));
  }
}

TEST_F(SettingsTest, EmptyDnsEntryTakesTheLowerCaseHostName) {
  const uint8_t loopback[4] = {127, 0, 0, 1};
  std::memcpy(&localAddress, loopback, sizeof(localAddress));
  // A name cached earlier would be returned in place of a lookup of this address, so the cache is
  // cleared before the load.
  ClearHostNameCache();
  RegistryBuilder keys = FullSettings();
  // An empty entry is valid and asks for the host name, whereas an entry that is too long stops
  // the load.
  keys.Set("", "DNS Entry", "");
  ASSERT_FALSE(Load(keys));

  // The loopback address is named "localhost" by the hosts file of every test machine.
  const std::string expected = "localhost";
  EXPECT_EQ(Settings().serverName.view(), expected);
  // Cached: a changed address is not looked up again until the cache is cleared.
  localAddress = 0;
  EXPECT_EQ(std::string(GetServerHostName()), expected);
  ClearHostNameCache();
  // After clearing, the name is worked out again from the zero address, which comes back in its
  // dotted form.
  EXPECT_EQ(std::string(GetServerHostName()), "0.0.0.0");
  ClearHostNameCache();
}

}  // namespace
}  // namespace olb
