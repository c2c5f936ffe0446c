// The server side of the TLS session over a loopback socket pair, driven without ever
// blocking (want-read waits in the platform's readiness set), against a client built on
// the library in a thread of the test: the protocols and ciphers it takes and refuses,
// resumption, renegotiation, ALPN, and what it makes of bytes that are no TLS.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/ready_set.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "tests/support/test_certificates.h"

namespace olbtest {
namespace {

using plat::TlsStatus;

constexpr int kMaxSteps = 100000;
constexpr int kWaitMs = 10000;
constexpr int64_t kStepLimitMs = 20000;

int64_t Now() {
  return plat::UnixTimeMs() / 1000;
}

plat::TlsServerContext Context(TestKeyKind kind = TestKeyKind::kEcP256) {
  // The client writes through the library's own socket calls: a write to a closed end must
  // fail, not end the test.
  EXPECT_EQ(plat::NetStartup(), 0);
  TestCertificateSpec spec;
  spec.key = kind;
  TestCertificate made = MakeTestCertificate(spec);
  plat::TlsServerContext context;
  plat::TlsLoadResult result =
      plat::LoadTlsPairFromPem(made.certificatePem, made.keyPem, Now(), &context);
  EXPECT_TRUE(result.loaded()) << result.detail;
  return context;
}

// Runs one step of the server until it is not waiting: a want-read waits in the readiness
// set, a want-write tries again (a loopback pair drains as fast as the client reads).
TlsStatus Drive(plat::ReadySet& ready, const std::function<TlsStatus()>& step) {
  int64_t deadline = plat::MonotonicMs() + kStepLimitMs;
  for (int i = 0; i < kMaxSteps && plat::MonotonicMs() < deadline; ++i) {
    TlsStatus status = step();
    if (status == TlsStatus::kWantRead) {
      void* token = nullptr;
      if (ready.Wait(&token, 1, kWaitMs) < 0) return TlsStatus::kFailed;
    } else if (status == TlsStatus::kWantWrite) {
      plat::SleepMs(1);
    } else {
      return status;
    }
  }
  ADD_FAILURE() << "the step did not finish";
  return TlsStatus::kFailed;
}

// The server end of one connection: the non-blocking socket, its readiness set, a session.
struct ServerEnd {
  plat::Socket socket;
  plat::ReadySet ready;
  plat::TlsSession session;
  TlsStatus Handshake() {
    return Drive(ready, [this] { return session.Handshake(); });
  }
  std::string ReadSome() {
    char buffer[4096];
    size_t count = 0;
    TlsStatus status = Drive(ready, [&] { return session.Read(buffer, sizeof buffer, &count); });
    return status == TlsStatus::kDone ? std::string(buffer, count) : std::string();
  }
  bool WriteAll(const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      size_t count = 0;
      TlsStatus status = Drive(
          ready, [&] { return session.Write(data.data() + sent, data.size() - sent, &count); });
      if (status != TlsStatus::kDone) return false;
      sent += count;
    }
    return true;
  }
};

// What the client asks for.
struct ClientSpec {
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  const char* ciphers = nullptr;  // TLS 1.2's list; null for the library's own
  bool oldProtocols = false;      // security level 0, so that the client offers TLS 1.1
  std::vector<std::string> alpn;
  SSL_SESSION* resume = nullptr;
  // Runs after a successful handshake, with the connection.
  std::function<void(SSL*)> then;
};

ClientSpec Offering(int minVersion, int maxVersion, const char* ciphers,
                    bool oldProtocols = false) {
  ClientSpec spec;
  spec.minVersion = minVersion;
  spec.maxVersion = maxVersion;
  spec.ciphers = ciphers;
  spec.oldProtocols = oldProtocols;
  return spec;
}

struct ClientEnd {
  bool connected = false;
  std::string error;  // the library's reason when the handshake failed
  bool reused = false;
  SSL_SESSION* session = nullptr;  // the client's session, for a resumption (owned)
  ~ClientEnd() { SSL_SESSION_free(session); }
};

void RunClient(intptr_t fd, const ClientSpec& spec, ClientEnd* out) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (spec.oldProtocols) SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, spec.minVersion);
  SSL_CTX_set_max_proto_version(ctx, spec.maxVersion);
  if (spec.ciphers != nullptr) SSL_CTX_set_cipher_list(ctx, spec.ciphers);
  if (!spec.alpn.empty()) {
    std::string wire;
    for (const std::string& name : spec.alpn) wire += char(name.size()) + name;
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            unsigned(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, int(fd));
  if (spec.resume != nullptr) SSL_set_session(ssl, spec.resume);
  if (SSL_connect(ssl) == 1) {
    out->connected = true;
    out->reused = SSL_session_reused(ssl) == 1;
    if (spec.then) spec.then(ssl);
    out->session = SSL_get1_session(ssl);
  } else {
    char text[256] = "";
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    out->error = text;
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// One connection: the client in its thread on one end of a socket pair, the server here on
// the other. `serve` runs the server's side after the session was started.
struct Connection {
  ServerEnd server;
  plat::Socket clientSocket;
  ClientEnd client;
  std::thread thread;
  Connection(const plat::TlsServerContext& context, const ClientSpec& spec) {
    EXPECT_EQ(plat::SocketPair(&server.socket, &clientSocket), 0);
    EXPECT_EQ(server.ready.Open(), 0);
    EXPECT_EQ(server.ready.Add(server.socket, this), 0);
    EXPECT_EQ(server.session.Start(context, server.socket), 0);
    intptr_t fd = clientSocket.native();
    thread = std::thread([this, fd, spec] { RunClient(fd, spec, &client); });
  }
  // Waits for the client's thread; the server's end is closed first so that a client that
  // still reads sees the end.
  void Finish() {
    server.socket.Shutdown();
    if (thread.joinable()) thread.join();
  }
  ~Connection() { Finish(); }
};

// The client sends "ping", reads the server's answer of `answerSize` bytes, and says
// goodbye.
ClientSpec PingClient(ClientSpec spec, size_t answerSize, std::string* answer) {
  spec.then = [answerSize, answer](SSL* ssl) {
    SSL_write(ssl, "ping", 4);
    char buffer[16384];
    while (answer->size() < answerSize) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      answer->append(buffer, size_t(n));
    }
    SSL_shutdown(ssl);
  };
  return spec;
}

TEST(TlsSession, AHandshakeNeverWaits) {
  plat::TlsServerContext context = Context();
  plat::Socket server;
  plat::Socket client;
  ASSERT_EQ(plat::SocketPair(&server, &client), 0);
  plat::TlsSession session;
  ASSERT_EQ(session.Start(context, server), 0);
  // Nothing has arrived: the step returns at once, asking for bytes.
  EXPECT_EQ(session.Handshake(), TlsStatus::kWantRead);
  EXPECT_EQ(session.Handshake(), TlsStatus::kWantRead);
  // A moved session goes on where the first one was.
  plat::TlsSession moved = std::move(session);
  EXPECT_FALSE(session.valid());
  EXPECT_EQ(moved.Handshake(), TlsStatus::kWantRead);
  EXPECT_EQ(session.Handshake(), TlsStatus::kFailed);
}

TEST(TlsSession, TlsOneTwoAndOneThreeCarryDataBothWays) {
  plat::TlsServerContext ec = Context();
  plat::TlsServerContext rsa = Context(TestKeyKind::kRsa2048);
  struct Case {
    const plat::TlsServerContext* context;
    int version;
    const char* protocol;
  } cases[] = {
      {&ec, TLS1_3_VERSION, "TLSv1.3"},
      {&ec, TLS1_2_VERSION, "TLSv1.2"},
      {&rsa, TLS1_3_VERSION, "TLSv1.3"},
      {&rsa, TLS1_2_VERSION, "TLSv1.2"},
  };
  // More than the socket pair holds: the server's writes meet a full socket.
  const std::string big(size_t(1) << 20, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    ClientSpec spec;
    spec.minVersion = spec.maxVersion = c.version;
    std::string answer;
    Connection conn(*c.context, PingClient(spec, big.size(), &answer));
    ASSERT_EQ(conn.server.Handshake(), TlsStatus::kDone) << conn.server.session.FailureReason();
    EXPECT_EQ(conn.server.session.Protocol(), c.protocol);
    EXPECT_FALSE(conn.server.session.Resumed());
    EXPECT_EQ(conn.server.ReadSome(), "ping");
    EXPECT_TRUE(conn.server.WriteAll(big));
    // The client's close_notify, then the server's own.
    char byte;
    size_t count = 0;
    EXPECT_EQ(Drive(conn.server.ready, [&] { return conn.server.session.Read(&byte, 1, &count); }),
              TlsStatus::kClosed);
    EXPECT_EQ(conn.server.session.Close(), TlsStatus::kDone);
    conn.Finish();
    EXPECT_TRUE(conn.client.connected) << conn.client.error;
    EXPECT_EQ(answer.size(), big.size());
  }
}

TEST(TlsSession, OldProtocolsAndCiphersWithoutForwardSecrecyAreRefused) {
  plat::TlsServerContext ec = Context();
  plat::TlsServerContext rsa = Context(TestKeyKind::kRsa2048);
  struct Case {
    const char* what;
    const plat::TlsServerContext* context;
    ClientSpec spec;
    bool accepted;
    const char* serverReason;  // a piece of the server's reason when refused
  } cases[] = {
      {"TLS 1.1", &rsa, Offering(TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT@SECLEVEL=0", true), false,
       "unsupported protocol"},
      {"TLS 1.0", &ec, Offering(TLS1_VERSION, TLS1_VERSION, "DEFAULT@SECLEVEL=0", true), false,
       "unsupported protocol"},
      {"RSA key exchange", &rsa,
       Offering(TLS1_2_VERSION, TLS1_2_VERSION,
                "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256"),
       false, "no shared cipher"},
      {"a CBC suite with ECDHE", &rsa,
       Offering(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES128-SHA"),
       false, "no shared cipher"},
      {"ECDHE with RSA", &rsa,
       Offering(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"), true, ""},
      {"ECDHE with ECDSA", &ec,
       Offering(TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection conn(*c.context, c.spec);
    TlsStatus status = conn.server.Handshake();
    conn.Finish();
    if (c.accepted) {
      EXPECT_EQ(status, TlsStatus::kDone) << conn.server.session.FailureReason();
      EXPECT_TRUE(conn.client.connected);
    } else {
      EXPECT_EQ(status, TlsStatus::kFailed);
      EXPECT_NE(conn.server.session.FailureReason().find(c.serverReason), std::string::npos)
          << conn.server.session.FailureReason();
      EXPECT_FALSE(conn.client.connected);
    }
  }
}

TEST(TlsSession, ASessionResumesOnTheSameContextOnly) {
  plat::TlsServerContext context = Context();
  plat::TlsServerContext other = Context();
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    ClientSpec spec;
    spec.minVersion = spec.maxVersion = version;
    std::string answer;
    SSL_SESSION* saved = nullptr;
    {
      Connection first(context, PingClient(spec, 2, &answer));
      ASSERT_EQ(first.server.Handshake(), TlsStatus::kDone);
      EXPECT_EQ(first.server.ReadSome(), "ping");
      // The answer carries TLS 1.3's session ticket along.
      EXPECT_TRUE(first.server.WriteAll("ok"));
      first.Finish();
      ASSERT_TRUE(first.client.connected);
      saved = std::exchange(first.client.session, nullptr);
    }
    ASSERT_NE(saved, nullptr);
    for (const plat::TlsServerContext* server : {&context, &other}) {
      answer.clear();
      ClientSpec again = spec;
      again.resume = saved;
      Connection second(*server, PingClient(again, 2, &answer));
      ASSERT_EQ(second.server.Handshake(), TlsStatus::kDone);
      EXPECT_EQ(second.server.session.Resumed(), server == &context);
      EXPECT_EQ(second.server.ReadSome(), "ping");
      EXPECT_TRUE(second.server.WriteAll("ok"));
      second.Finish();
      EXPECT_EQ(second.client.reused, server == &context);
    }
    SSL_SESSION_free(saved);
  }
}

TEST(TlsSession, AClientThatAsksToRenegotiateIsRefused) {
  plat::TlsServerContext context = Context();
  ClientSpec spec;
  spec.minVersion = spec.maxVersion = TLS1_2_VERSION;
  int renegotiated = 1;
  unsigned long reason = 0;
  spec.then = [&](SSL* ssl) {
    SSL_write(ssl, "ping", 4);
    if (SSL_renegotiate(ssl) != 1) return;
    renegotiated = SSL_do_handshake(ssl);
    reason = ERR_GET_REASON(ERR_peek_error());
  };
  Connection conn(context, spec);
  ASSERT_EQ(conn.server.Handshake(), TlsStatus::kDone);
  EXPECT_EQ(conn.server.ReadSome(), "ping");
  // The new ClientHello is answered with the no_renegotiation alert, never a handshake: the
  // client gives up, and the server sees the end of the connection.
  char byte;
  size_t count = 0;
  TlsStatus status =
      Drive(conn.server.ready, [&] { return conn.server.session.Read(&byte, 1, &count); });
  EXPECT_NE(status, TlsStatus::kDone);
  conn.Finish();
  EXPECT_TRUE(conn.client.connected);
  EXPECT_NE(renegotiated, 1);
  EXPECT_EQ(reason, unsigned(SSL_R_NO_RENEGOTIATION));
}

TEST(TlsSession, AlpnSelectsHttpOneOneOrNothing) {
  plat::TlsServerContext context = Context();
  struct Case {
    std::vector<std::string> offered;
    const char* selected;
  } cases[] = {
      {{"h2", "http/1.1"}, "http/1.1"},
      {{"http/1.1"}, "http/1.1"},
      {{"h2"}, ""},
      {{"h2c", "spdy/3", "http/1.0"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    ClientSpec spec;
    spec.alpn = c.offered;
    Connection conn(context, spec);
    ASSERT_EQ(conn.server.Handshake(), TlsStatus::kDone);
    EXPECT_EQ(conn.server.session.SelectedAlpn(), c.selected)
        << (c.offered.empty() ? "" : c.offered[0]);
    conn.Finish();
    EXPECT_TRUE(conn.client.connected);
  }
}

TEST(TlsSession, BytesThatAreNoTlsEndTheHandshakeAtOnce) {
  plat::TlsServerContext context = Context();
  struct Case {
    const char* what;
    std::string bytes;
    bool closeAfter;
    TlsStatus status;
  } cases[] = {
      {"a plain HTTP request", "GET / HTTP/1.0\r\n\r\n", false, TlsStatus::kFailed},
      {"a record of an unknown type", std::string("\x17\x03\x03\x00\x05hello", 10), false,
       TlsStatus::kFailed},
      {"a handshake record that is no ClientHello",
       std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), false, TlsStatus::kFailed},
      {"a record longer than the protocol allows",
       std::string("\x16\x03\x01\xff\xff", 5) + std::string(64, 'x'), false, TlsStatus::kFailed},
      {"nothing at all", "", true, TlsStatus::kClosed},
      {"half a record header", std::string("\x16\x03", 2), true, TlsStatus::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerEnd server;
    plat::Socket client;
    ASSERT_EQ(plat::SocketPair(&server.socket, &client), 0);
    ASSERT_EQ(server.ready.Open(), 0);
    ASSERT_EQ(server.ready.Add(server.socket, &server), 0);
    ASSERT_EQ(server.session.Start(context, server.socket), 0);
    if (!c.bytes.empty()) {
      ASSERT_EQ(plat::SendAll(client, c.bytes.data(), c.bytes.size(), kWaitMs), 0);
    }
    if (c.closeAfter) client.FinishSending();
    // Without waiting for more bytes than were sent: one wait for them, then the verdict.
    int steps = 0;
    TlsStatus status = Drive(server.ready, [&] {
      ++steps;
      return server.session.Handshake();
    });
    EXPECT_EQ(status, c.status) << server.session.FailureReason();
    EXPECT_LE(steps, 3);
  }
}

}  // namespace
}  // namespace olbtest
