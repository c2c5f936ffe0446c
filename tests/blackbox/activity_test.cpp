// The activity lines the headless server prints: the processes hand them over in batches,
// and every line still appears, once, in the order the requests were answered, also when a
// stop comes before the batch is due.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/server.h"
#include "tests/support/site.h"

namespace olbtest {
namespace {

constexpr int kPollStepMs = 20;
constexpr int kPollLimitMs = 10000;

std::string KeepAliveGet(int n) {
  return "GET /x.txt?n=" + std::to_string(n) + " HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
}

// The request numbers of the activity lines printed so far, in their order.
std::vector<int> PrintedNumbers(const std::string& out) {
  std::vector<int> numbers;
  const std::string mark = "      /x.txt?n=";
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(line.find("     200"), std::string::npos) << line;
    numbers.push_back(std::stoi(out.substr(at + mark.size())));
  }
  return numbers;
}

// Sends `count` keep-alive requests on one connection, each after the previous answer.
void SendBurst(uint16_t port, int count) {
  Client client;
  ASSERT_TRUE(client.Connect(port));
  for (int n = 0; n < count; ++n) {
    ASSERT_TRUE(client.Send(KeepAliveGet(n)));
    ASSERT_EQ(Body(client.ReadResponse()), "0123456789") << "request " << n;
  }
}

std::vector<int> ZeroTo(int count) {
  std::vector<int> numbers;
  for (int n = 0; n < count; ++n) numbers.push_back(n);
  return numbers;
}

TEST(Activity, ABurstPrintsEveryLineOnceAndInOrder) {
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  // Far more lines than one batch holds at this pace.
  constexpr int kRequests = 600;
  SendBurst(server.port(), kRequests);
  std::vector<int> printed;
  for (int waited = 0; waited < kPollLimitMs; waited += kPollStepMs) {
    printed = PrintedNumbers(server.Stdout());
    if (printed.size() >= size_t(kRequests)) break;
    plat::SleepMs(kPollStepMs);
  }
  EXPECT_EQ(printed, ZeroTo(kRequests));
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(PrintedNumbers(server.Stdout()), ZeroTo(kRequests));
}

TEST(Activity, AStopPrintsTheLinesStillWaiting) {
  TestDir dir;
  MakeSite(dir);
  TestServer server(dir);
  // The batch would not be due for ten minutes: only the stop can print it.
  server.AddArguments({"--activity-delay-ms", "600000"});
  ASSERT_TRUE(server.Start(RegistryBuilder(server.port())));
  constexpr int kRequests = 5;
  SendBurst(server.port(), kRequests);
  plat::SleepMs(200);
  EXPECT_TRUE(PrintedNumbers(server.Stdout()).empty());
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(PrintedNumbers(server.Stdout()), ZeroTo(kRequests));
  EXPECT_EQ(server.ErrorLog(), "-\r\n");
}

}  // namespace
}  // namespace olbtest
