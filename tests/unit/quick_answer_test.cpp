// The quick answers' hand-over: what a runner does with a request that is ready, and what
// a parked connection's process is handed back (answered, partly sent, declined, read,
// peer closed, ended by a stop, a reload meanwhile). A quick answer is byte for byte the
// answer the process gives, with the same log record.
#include "server/quick_answer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "config/mappings.h"
#include "config/mime.h"
#include "config/registry.h"
#include "config/settings.h"
#include "config/users.h"
#include "http/dispatch.h"
#include "http/file_cache.h"
#include "log/access_log.h"
#include "net/socket_layer.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "server/idle_list.h"
#include "server/request_gate.h"
#include "tests/support/current_run_dir.h"
#include "tests/support/paired_connection.h"
#include "tests/support/registry_builder.h"
#include "tests/support/registry_load.h"

namespace olb {
namespace {

// Goes into the registry text alone; the tests talk over socket pairs and not over this port.
constexpr int kAnyPort = 8080;
constexpr auto kBound = std::chrono::seconds(5);
constexpr size_t kSmallBytes = 1000;
constexpr size_t kReadWholeBytes = 200 * 1024;  // above the cache's limit, read whole
constexpr size_t kAnswerLimit = 1024 * 1024;    // more than any answer here
// Ends with the blank line, so a request line followed by this is a whole header block. Without it
// an HTTP/1.0 request is not kept alive, and its hand-over is kEnded where it would be kAnswered.
const std::string kKeepAlive = "Connection: Keep-Alive\r\n\r\n";

// A served connection on a socket pair, with its process's request record.
struct Client {
  Client() {
    EXPECT_TRUE(pair.ok());
    served.generation = CurrentServingGeneration();
    JoinServedConnections(served);
  }
  // The order matters. Closing the peer makes a process that is still parked come back, and the
  // wait lets its thread finish with served, request and readResult before they are taken out of
  // the lists and released.
  ~Client() {
    pair.ClosePeer();
    // Not valid when the test never parked, or when HandedBack has already taken the result;
    // waiting on such a future is undefined.
    if (parked.valid()) parked.wait();
    LeaveQuickAnswers(served);
    LeaveServedConnections(served);
    ReleaseRequest(request);
  }
  // Everything the server sent, once it closes its end.
  std::string AnswerBytes() {
    // Closing the server's end first lets Receive stop at the end of the stream, short of its
    // limit. The connection cannot be used after this.
    pair.connection().socket.Close();
    return pair.Receive(kAnswerLimit);
  }
  // Does by hand what comes before an answer: the bytes are received into the connection's buffer,
  // with position at their start, and AnswerReadyRequest then runs on the test's own thread. The
  // result can thus be checked without any timing between threads.
  HandOver Answer(const std::string& bytes, const PinnedConfiguration& configuration) {
    EXPECT_TRUE(pair.Send(bytes));
    Connection& connection = pair.connection();
    connection.filled = int32_t(plat::ReceiveSome(connection.socket, connection.buffer,
                                                  size_t(connection.bufferSize), 1000));
    connection.position = 0;
    return AnswerReadyRequest(served, request, configuration, &readResult);
  }
  // A second thread plays the connection's process and sleeps in ParkUntilRequest. The
  // configuration is captured by reference and must outlive that thread; the fixture's does,
  // because a Client local to a test is destroyed, and its thread waited for, before TearDown
  // resets it.
  void Park(const PinnedConfiguration& configuration) {
    parked = std::async(std::launch::async, [this, &configuration] {
      return ParkUntilRequest(served, request, configuration, AnswerKind::kSmallFile,
                              &readResult);
    });
  }
  // Gives nullopt when nothing came back within kBound, so a comparison with a HandOver fails
  // where a plain get() would hang. Call it once for each Park: get() leaves the future invalid.
  std::optional<HandOver> HandedBack() {
    if (parked.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return parked.get();
  }

  olbtest::PairedConnection pair;
  // Built from the pair's connection, so pair has to be declared before it.
  ServedConnection served{pair.connection()};
  HttpRequest request;
  int readResult = -99;
  // Declared last and so destroyed first: the destructor of a future from std::async blocks until
  // its thread ends, while the members that thread uses still exist.
  std::future<HandOver> parked;
};

// Gives each test a fresh run directory and a loaded configuration, while the runners are shared
// by the whole suite. The ordinary path of a process, ProcessAnswer, supplies the reference that
// quick answers are compared with.
class QuickAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.Write("www/small.txt", std::string(kSmallBytes, 's'));
    run_.Write("www/whole.txt", std::string(kReadWholeBytes, 'w'));
    run_.Write("www/private/secret.txt", "secret");
    // Only the common log: its records are one append, which a runner may write.
    olbtest::RegistryBuilder registry(kAnyPort);
    registry.Set("Logs\\HTTPD Count", "Enabled", "0")
        .Set("Logs\\HTTPD Reference", "Enabled", "0")
        .AddUser("alice", "Secret")
        .AddMapping("/private/", "www/private", false, "None", "alice");
    olbtest::LoadRegistryText(run_, registry.Text());
    LoadServerSettings();
    LoadUsersAndGroups();
    LoadMimeTypes();
    LoadDirectoryMappings();
    OpenAccessLogs();
    ClearFileCache();
    // Made after the loads, and kept in an optional so that TearDown can drop it before it frees
    // the mappings, types and users.
    configuration_.emplace();
    // The small file is cached by its process's first answer.
    Client first;
    ASSERT_EQ(ProcessAnswer(first, "GET /small.txt HTTP/1.0\r\n\r\n"), AnswerKind::kSmallFile);
  }
  void TearDown() override {
    configuration_.reset();
    CloseAccessLogs();
    FreeDirectoryMappings();
    FreeMimeTypes();
    FreeUsersAndGroups();
    ClearFileCache();
    RegistryUnload();
  }
  static void SetUpTestSuite() { StartRunners(); }
  static void TearDownTestSuite() { StopRunners(); }

  // The process's own answer to `bytes`.
  AnswerKind ProcessAnswer(Client& client, const std::string& bytes) {
    // Takes the ordinary way through ReadRequest and DispatchRequest and never touches
    // AnswerReadyRequest. It fits only requests that read as kReadFull, so not HTTP/0.9 ones or
    // partial header blocks.
    EXPECT_TRUE(client.pair.Send(bytes));
    EXPECT_EQ(ReadRequest(client.request, client.pair.connection()), kReadFull);
    return DispatchRequest(client.request, client.pair.connection());
  }
  // Uses a connection of its own, and leaves one more record in the access log, which matters to a
  // caller that compares records.
  std::string ProcessAnswerBytes(const std::string& bytes) {
    Client client;
    (void)ProcessAnswer(client, bytes);
    return client.AnswerBytes();
  }
  // The last common-log record without its date.
  std::string LastRecord() const {
    std::string log = run_.Read("logs/access.log");
    if (log.size() < 2) return "";
    // The search starts before the final newline, which would otherwise be found itself. For
    // "a\nb\n", of size 4, it starts at index 2, finds the newline at 1, and the record is "b\n".
    size_t start = log.rfind('\n', log.size() - 2);
    std::string line = log.substr(start == std::string::npos ? 0 : start + 1);
    // The date is cut out with its brackets, since two answers to the same request may be logged
    // at different times. A line without both brackets in order comes back unchanged.
    size_t open = line.find('['), close = line.find(']');
    return open < close && close != std::string::npos ? line.erase(open, close - open + 1) : line;
  }
  const PinnedConfiguration& configuration() const { return *configuration_; }

  olbtest::CurrentRunDir run_;
  std::optional<PinnedConfiguration> configuration_;
};

// A request that is ready: answered whole as its process answers it, or left to the process
// with nothing sent.
// The rule that dispatch answers by and the quick answers follow, check by check in its
// order: only kStaticFile, mapped without a credentials check, is answered quickly.
TEST_F(QuickAnswerTest, RouteRequestTellsWhatARequestNames) {
  struct Case {
    const char* method;
    std::string url;
    MapMode mode;
    RequestTarget target;
    MapResult mapResult;
  };
  // The rows also fix which check wins. An escaped zero byte is found before the .map ending
  // counts, and a POST is refused with its path already granted. The length limit covers the whole
  // URL: a slash and kPathSize - 1 letters make kPathSize characters, already too long, and a long
  // query is refused after a path as short as "/a". The private file needs credentials when they
  // are not looked at, and is denied in full mode because the request carries none.
  const Case cases[] = {
      {"GET", "/small.txt", kMapFull, RequestTarget::kStaticFile, MapGranted},
      {"HEAD", "/small.txt?q", kMapWithoutCredentials, RequestTarget::kStaticFile, MapGranted},
      {"POST", "/small.txt", kMapWithoutCredentials, RequestTarget::kMethodNotAllowed,
       MapGranted},
      {"GET", "/nav.map", kMapFull, RequestTarget::kImageMap, MapGranted},
      {"GET", "/NAV.MAP", kMapFull, RequestTarget::kImageMap, MapGranted},
      {"GET", "/", kMapFull, RequestTarget::kDirectoryUrl, MapGranted},
      {"GET", "/small.txt%00.map", kMapFull, RequestTarget::kEscapedZeroByte, MapGranted},
      {"GET", "/private/secret.txt", kMapWithoutCredentials, RequestTarget::kNotGranted,
       MapNeedsCredentials},
      {"GET", "/private/secret.txt", kMapFull, RequestTarget::kNotGranted, MapDenied},
      {"GET", "/.hidden", kMapFull, RequestTarget::kNotGranted, MapForbidden},
      {"GET", "/" + std::string(kPathSize - 1, 'p'), kMapFull, RequestTarget::kTooLong,
       MapNotFound},
      {"GET", "/a?" + std::string(kPathSize, 'q'), kMapFull, RequestTarget::kTooLong,
       MapNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    HttpRequest request;
    // The assignments must succeed, so that a kTooLong result is the route's decision and not a
    // URL cut short by its own field.
    ASSERT_TRUE(request.method.assign(c.method));
    ASSERT_TRUE(request.url.assign(c.url));
    // Only lends its connection to the asker; nothing is sent over it.
    Client client;
    MapAsker asker = MapAskerOf(request, client.pair.connection());
    RoutedRequest route;
    RouteRequest(&route, request, asker, c.mode);
    EXPECT_EQ(route.target, c.target);
    EXPECT_EQ(route.mapResult, c.mapResult);
  }
}

TEST_F(QuickAnswerTest, AReadyRequestIsAnsweredAsItsProcessAnswersItOrLeftUntouched) {
  struct Case {
    const char* name;
    std::string bytes;
    HandOver handOver;
    int readResult;  // with kRequestRead
    bool answered;
  };
  // kAnswered and kEnded both mean a complete answer, and differ in whether the connection goes
  // on. kDeclined leaves the bytes unread in the buffer, while kRequestRead means the request is
  // already parsed and the process must continue from readResult without reading it again.
  const Case cases[] = {
      {"cached, kept alive", "GET /small.txt HTTP/1.0\r\n" + kKeepAlive, HandOver::kAnswered,
       0, true},
      {"cached HEAD", "HEAD /small.txt HTTP/1.0\r\n" + kKeepAlive, HandOver::kAnswered, 0, true},
      {"read whole", "GET /whole.txt HTTP/1.0\r\n" + kKeepAlive, HandOver::kAnswered, 0, true},
      {"not kept alive", "GET /small.txt HTTP/1.0\r\n\r\n", HandOver::kEnded, 0, true},
      {"a body", "POST /small.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", HandOver::kDeclined,
       0, false},
      {"a header block not whole", "GET /small.txt HTTP/1.0\r\nConnection: Ke",
       HandOver::kDeclined, 0, false},
      {"a missing file", "GET /none.txt HTTP/1.0\r\n" + kKeepAlive, HandOver::kRequestRead,
       kReadFull, false},
      {"credentials to check", "GET /private/secret.txt HTTP/1.0\r\n" + kKeepAlive,
       HandOver::kRequestRead, kReadFull, false},
      {"a directory", "GET / HTTP/1.0\r\n" + kKeepAlive, HandOver::kRequestRead, kReadFull,
       false},
      {"an HTTP/0.9 request", "GET /small.txt\r\n\r\n", HandOver::kRequestRead, kReadSimple,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = run_.Read("logs/access.log");
    Client client;
    EXPECT_EQ(client.Answer(c.bytes, configuration()), c.handOver);
    if (c.handOver == HandOver::kRequestRead) {
      EXPECT_EQ(client.readResult, c.readResult);
    }
    // With position still 0, the process can read the request from its first byte.
    if (c.handOver == HandOver::kDeclined) {
      EXPECT_EQ(client.pair.connection().position, 0);
    }
    // Nothing may have reached the client or the log, or the process's own answer would come on
    // top of it.
    if (!c.answered) {
      EXPECT_EQ(client.AnswerBytes(), "");
      EXPECT_EQ(run_.Read("logs/access.log"), before);
      continue;
    }
    // Must be read before ProcessAnswerBytes below, which appends the record it is compared with.
    std::string record = LastRecord();
    EXPECT_EQ(client.AnswerBytes(), ProcessAnswerBytes(c.bytes));
    EXPECT_EQ(LastRecord(), record);
  }
}

TEST_F(QuickAnswerTest, PipelinedBytesAfterAnAnswerAreTheProcesssToRead) {
  Client client;
  const std::string second = "GET /none.txt HTTP/1.0\r\n\r\n";
  // kDeclined here concerns the second request: position has moved past the first one, and the
  // process starts reading at exactly the bytes of the second.
  EXPECT_EQ(client.Answer("GET /small.txt HTTP/1.0\r\n" + kKeepAlive + second, configuration()),
            HandOver::kDeclined);
  const Connection& connection = client.pair.connection();
  EXPECT_EQ(std::string(connection.buffer + connection.position,
                        size_t(connection.filled - connection.position)),
            second);
}

// An answer the socket does not take whole is held, and its process sends the rest.
TEST_F(QuickAnswerTest, APartlySentAnswerIsFinishedByItsProcess) {
  for (const char* path : {"/small.txt", "/whole.txt"}) {
    SCOPED_TRACE(path);
    const std::string bytes = std::string("GET ") + path + " HTTP/1.0\r\n" + kKeepAlive;
    // Taken on another connection before the socket under test is filled.
    const std::string expected = ProcessAnswerBytes(bytes);
    Client client;
    // Bytes the client has not read yet fill the socket.
    const std::string filler(4 * 1024 * 1024, 'f');
    plat::SendPiece piece{filler.data(), filler.size()};
    uint64_t filled = 0;
    // With no time to wait, the send stops as soon as the socket is full, and filled tells how
    // many filler bytes went in. If the whole filler fitted, the test could not force a partial
    // answer, so it stops here.
    ASSERT_EQ(plat::SendAllGathered(client.pair.connection().socket, &piece, 1, 0, &filled),
              plat::kSendWouldWait);
    ASSERT_EQ(client.Answer(bytes, configuration()), HandOver::kPartlySent);
    // The client has to read on another thread, because FinishHeldAnswer can send the rest only
    // once the filler is drained. The exact byte count lets Receive end although the connection
    // stays open.
    auto reader = std::async(std::launch::async, [&client, filled, &expected] {
      return client.pair.Receive(size_t(filled) + expected.size());
    });
    FinishHeldAnswer(client.served, client.request);
    // The kept-alive state survives the hand-over, so the process can go on with the connection.
    EXPECT_EQ(client.pair.connection().keepAlive, 1);
    ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready);
    // The answer starts right behind the filler: with 200000 filler bytes taken, it is compared
    // from offset 200000.
    EXPECT_EQ(reader.get().substr(size_t(filled)), expected);
  }
}

// A parked connection: runners answer what they can while its process sleeps, and hand it
// back for anything else.
TEST_F(QuickAnswerTest, AParkedConnectionIsHandedBackForWhatARunnerDoesNotAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
    HandOver handOver;
  };
  const Case cases[] = {
      {"a body", "POST /small.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", HandOver::kDeclined},
      {"a missing file", "GET /none.txt HTTP/1.0\r\n\r\n", HandOver::kRequestRead},
      {"answered without keep-alive", "GET /small.txt HTTP/1.0\r\n\r\n", HandOver::kEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.Park(configuration());
    // Gives the thread time to park, so that the bytes arrive at a sleeping connection.
    plat::SleepMs(50);
    ASSERT_TRUE(client.pair.Send(c.bytes));
    EXPECT_EQ(client.HandedBack(), c.handOver);
  }
}

TEST_F(QuickAnswerTest, ARunnerAnswersAParkedConnectionUntilThePeerCloses) {
  const std::string bytes = "GET /small.txt HTTP/1.0\r\n" + kKeepAlive;
  const std::string expected = ProcessAnswerBytes(bytes);
  Client client;
  client.Park(configuration());
  // Receiving exactly one answer's length keeps the rounds apart. Three rounds with a single Park
  // show that an answer does not wake the process, and the timeout below confirms that it is still
  // parked.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.pair.Send(bytes));
    EXPECT_EQ(client.pair.Receive(expected.size()), expected);
  }
  EXPECT_EQ(client.parked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  client.pair.ClosePeer();
  EXPECT_EQ(client.HandedBack(), HandOver::kPeerClosed);
}

TEST_F(QuickAnswerTest, AStopEndsAParkedConnection) {
  Client client;
  client.Park(configuration());
  plat::SleepMs(50);
  // The client has neither sent nor closed anything, so the hand-back can come only from this
  // call, well before the idle time set by default would matter.
  EndIdleConnections();
  EXPECT_EQ(client.HandedBack(), HandOver::kEnded);
}

TEST_F(QuickAnswerTest, TheIdleTimeEndsAParkedConnection) {
  // Set before parking, and far below kBound, so the hand-back falls inside the wait. The setting
  // outlives the test, which is why the default is put back at the end.
  SetParkedIdleTime(200);
  Client client;
  client.Park(configuration());
  EXPECT_EQ(client.HandedBack(), HandOver::kEnded);
  SetParkedIdleTime(kParkedIdleTimeMs);
}

// A request that arrives during a reload waits for it, and is then read by its process on
// the new configuration.
TEST_F(QuickAnswerTest, ARequestArrivingDuringAReloadIsLeftToItsProcess) {
  Client client;
  client.Park(configuration());
  plat::SleepMs(50);
  // The change can begin although a connection is parked: a sleeping process does not hold up a
  // reload.
  ASSERT_TRUE(BeginConfigurationChange(1000));
  ASSERT_TRUE(client.pair.Send("GET /small.txt HTTP/1.0\r\n" + kKeepAlive));
  plat::SleepMs(100);
  // The request has been there for 100 ms, yet it is neither answered nor handed back while the
  // change is open.
  EXPECT_EQ(client.parked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  FreeDirectoryMappings();
  LoadDirectoryMappings();
  EndConfigurationChange();
  EXPECT_EQ(client.HandedBack(), HandOver::kDeclined);
  // The bytes were received but not parsed, so nothing worked out from the old mappings goes along
  // with them.
  EXPECT_GT(client.pair.connection().filled, 0);
  EXPECT_EQ(client.pair.connection().position, 0);
}

}  // namespace
}  // namespace olb
