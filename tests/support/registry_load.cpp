// Registry text loaded into the store for configuration tests.
#include "tests/support/registry_load.h"

#include <gtest/gtest.h>

#include "config/registry.h"
#include "log/error_log.h"
#include "platform/messages.h"

namespace olbtest {

namespace {
constexpr int kMaxMessages = 100;  // more than any load posts
}  // namespace

void LoadRegistryText(const TestDir& dir, const std::string& text) {
  const std::string path = dir.Path("olbrek.reg");
  dir.Write("olbrek.reg", text);
  std::string error;
  EXPECT_EQ(olb::RegistryLoad(path.c_str(), &error), 0) << error;
  plat::ResetMessageQueue();
}

// The server's critical-error shutdown, as the server installs it, for tests that load
// tables without a running server.
const bool kShutdownInstalled = [] {
  olb::SetCriticalErrorShutdown([] { plat::PostQueuedMessage(plat::kMsgDestroy, 0, 0); });
  return true;
}();

bool ShutdownPosted() {
  (void)kShutdownInstalled;
  bool posted = false;
  plat::Message message;
  for (int i = 0; i < kMaxMessages && plat::TakeMessage(&message); ++i)
    if (message.message == plat::kMsgDestroy) posted = true;
  return posted;
}

}  // namespace olbtest
