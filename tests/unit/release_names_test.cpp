// The release as users meet it agrees with the build's one version: the names of the setup
// program and the package that the README gives, and the manual pages' headers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/version.h"

namespace {

std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(OLBREK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReleaseNames, TheReadmeAndTheManualsNameTheBuildsVersion) {
  const std::string version = olb::kReleaseVersion;
  const std::string readme = SourceFile("README.md");
  const std::string names[] = {
      "olbrek-" + version + "-setup.exe",
      "olbrek-" + version + "-windows.zip",
      "olbrek_" + version + "-" + OLBREK_PACKAGE_REVISION + "_amd64.deb",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(readme.find(name + "`"), std::string::npos);
  }
  for (const char* page : {"man/olbrek.1", "man/olbcfg.1"}) {
    SCOPED_TRACE(page);
    const std::string text = SourceFile(page);
    EXPECT_NE(text.substr(0, text.find('\n')).find("\"Olbrek " + version + "\""),
              std::string::npos);
  }
}

}  // namespace
