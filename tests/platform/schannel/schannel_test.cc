// The TLS client against real servers (see with_tls_servers.sh): they answer
// each line reversed, so a line that comes back proves both directions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/tls.h"

namespace pelto::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One limit for every connect, send and receive, long enough that a slow machine does not turn a
// pass into a timeout.
constexpr milliseconds kGenerous = seconds(30);

// An unset variable reads as empty text, never as a null pointer.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// std::atoi gives 0 for an unset or non-numeric variable, so a missing port makes the connect fail
// rather than crash.
int port(const char* name) { return std::atoi(env(name).c_str()); }

TlsSettings trusting(const std::string& caFile) {
  TlsSettings settings;
  settings.caFile = caFile;
  return settings;
}

class SchannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The servers' ports come from environment variables; without PELTO_TLS_PORT every test of
    // this fixture is skipped instead of failing.
    if (env("PELTO_TLS_PORT").empty()) {
      GTEST_SKIP() << "no TLS servers: run through with_tls_servers.sh (ctest does)";
    }
  }

  static Result<std::unique_ptr<ByteStream>> open(const TlsSettings& settings, int serverPort,
                                                  const std::string& serverName) {
    // Creates a fresh context, opens TCP to the loopback port and runs the handshake, returning
    // the first stage's error unchanged.
    auto context = TlsContext::create(settings);
    if (!context) return context.error();
    auto socket = TcpSocket::connect("127.0.0.1", serverPort, kGenerous, true);
    if (!socket) return socket.error();
    return context.value()->connect(std::move(socket.value()), serverName, kGenerous);
  }

  // Reads until `lines` line ends arrived.
  static std::string readLines(ByteStream& stream, int lines) {
    std::string text;
    char buffer[4096];
    int seen = 0;
    // Counts line ends however the records were split, so a line cut between two receives still
    // counts. A failed receive is reported and ends the loop with the text so far, so a lost
    // connection cannot spin forever.
    while (seen < lines) {
      auto n = stream.receive(buffer, sizeof buffer, kGenerous);
      if (!n) {
        ADD_FAILURE() << n.error().message() << " after " << text.size() << " bytes";
        break;
      }
      for (std::size_t i = 0; i < n.value(); ++i) seen += buffer[i] == '\n';
      text.append(buffer, n.value());
    }
    return text;
  }
};

TEST_F(SchannelTest, HandshakeOutcomes) {
  TlsSettings unverified;
  unverified.verify = false;
  TlsSettings systemTrust;  // the test CA is not in the machine's store
  struct Case {
    const char* name;
    TlsSettings settings;
    const char* serverName;
    const char* refusal;  // null: the session works
    // Most rows use the main server; a few name the port variable of a server whose certificate is
    // special.
    const char* server = "PELTO_TLS_PORT";
  };
  // refusal is a text the error must contain. With verification off, both a wrong name and an
  // expired certificate are accepted.
  const Case cases[] = {
      {"the ca_file's CA", trusting(env("PELTO_TLS_CA")), "localhost", nullptr},
      {"an IP address in the certificate", trusting(env("PELTO_TLS_CA")), "127.0.0.1", nullptr},
      {"another CA", trusting(env("PELTO_TLS_OTHER_CA")), "localhost", "untrusted root"},
      {"the machine's trust", systemTrust, "localhost", "untrusted root"},
      {"a name the certificate lacks", trusting(env("PELTO_TLS_CA")), "collector.example",
       "name mismatch"},
      {"an address the certificate lacks", trusting(env("PELTO_TLS_CA")), "127.0.0.2",
       "name mismatch"},
      {"an expired certificate", trusting(env("PELTO_TLS_CA")), "localhost", "expired",
       "PELTO_TLS_EXPIRED_PORT"},
      {"a certificate meant for TLS clients only", trusting(env("PELTO_TLS_CA")), "localhost",
       "not meant for a TLS server", "PELTO_TLS_CLIENT_ONLY_PORT"},
      {"no verification", unverified, "collector.example", nullptr},
      {"no verification of an expired certificate", unverified, "localhost", nullptr,
       "PELTO_TLS_EXPIRED_PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row dials its own connection. A refused handshake must fail with kTlsFailed and contain
    // the refusal; a working one must carry a line both ways, 'hello' returning as 'olleh'.
    auto stream = open(c.settings, port(c.server), c.serverName);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(stream.ok());
      EXPECT_EQ(stream.error().code(), ErrorCode::kTlsFailed);
      EXPECT_NE(stream.error().message().find(c.refusal), std::string::npos)
          << stream.error().message();
      continue;
    }
    ASSERT_TRUE(stream.ok()) << stream.error().message();
    // sendAll yields an error that tests false on success, hence ASSERT_FALSE here and in the
    // tests below.
    ASSERT_FALSE(stream.value()->sendAll("hello\n", kGenerous));
    EXPECT_EQ(readLines(*stream.value(), 1), "olleh\n");
  }
}

TEST_F(SchannelTest, MinimumVersion) {
  // One context limited to TLS 1.3 serves two connections: the TLS 1.2 server must be refused, the
  // TLS 1.3 server accepted.
  TlsSettings only13 = trusting(env("PELTO_TLS_CA"));
  only13.minVersion = TlsSettings::MinVersion::k1_3;
  auto context = TlsContext::create(only13);
  ASSERT_TRUE(context.ok()) << context.error().message();

  auto socket = TcpSocket::connect("127.0.0.1", port("PELTO_TLS12_PORT"), kGenerous, true);
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  auto old = context.value()->connect(std::move(socket.value()), "localhost", kGenerous);
  ASSERT_FALSE(old.ok()) << "a TLS 1.2 session with TLS 1.3 as the minimum";
  EXPECT_EQ(old.error().code(), ErrorCode::kTlsFailed) << old.error().message();

  socket = TcpSocket::connect("127.0.0.1", port("PELTO_TLS_PORT"), kGenerous, true);
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  auto modern = context.value()->connect(std::move(socket.value()), "localhost", kGenerous);
  // Skipped, not failed, when the message shows the local TLS provider took the 1.3-only
  // credentials yet offered no TLS 1.3.
  if (!modern.ok() && modern.error().message().find("offers no TLS 1.3") != std::string::npos) {
    GTEST_SKIP() << "SChannel here negotiated TLS 1.2 with a TLS 1.3 server: Wine 8.0's takes "
                    "credentials limited to TLS 1.3 but offers no TLS 1.3: "
                 << modern.error().message();
  }
  ASSERT_TRUE(modern.ok()) << modern.error().message();
  ASSERT_FALSE(modern.value()->sendAll("tls13\n", kGenerous));
  EXPECT_EQ(readLines(*modern.value(), 1), "31slt\n");
}

TEST_F(SchannelTest, TlsOneTwoServerAccepted) {
  auto stream = open(trusting(env("PELTO_TLS_CA")), port("PELTO_TLS12_PORT"), "localhost");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ASSERT_FALSE(stream.value()->sendAll("twelve\n", kGenerous));
  EXPECT_EQ(readLines(*stream.value(), 1), "evlewt\n");
}

// The server asks to renegotiate once the session is up: a new handshake
// whose certificate would not be checked again, so the session ends.
TEST_F(SchannelTest, RenegotiationTheServerAsksForIsRefused) {
  auto stream =
      open(trusting(env("PELTO_TLS_CA")), port("PELTO_TLS_RENEGOTIATE_PORT"), "localhost");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  char buffer[64];
  // The server asks to renegotiate without any line from the client, so the very first receive
  // must end with kTlsFailed.
  auto got = stream.value()->receive(buffer, sizeof buffer, kGenerous);
  ASSERT_FALSE(got.ok()) << std::string(buffer, got.value());
  EXPECT_EQ(got.error().code(), ErrorCode::kTlsFailed) << got.error().message();
  EXPECT_NE(got.error().message().find("asked to renegotiate"), std::string::npos)
      << got.error().message();
}

// Many records each way in one call: what is sent is cut at the record
// size, what arrives is decrypted across reads with the rest kept.
TEST_F(SchannelTest, LargeWritesAndReadsSpanManyRecords) {
  auto stream = open(trusting(env("PELTO_TLS_CA")), port("PELTO_TLS_PORT"), "localhost");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  std::string sent;
  std::string expected;
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) {
    std::string line =
        "line " + std::to_string(i) + std::string(40, static_cast<char>('a' + i % 26));
    sent += line + "\n";
    expected += std::string(line.rbegin(), line.rend()) + "\n";
  }
  ASSERT_FALSE(stream.value()->sendAll(sent, kGenerous));
  EXPECT_EQ(readLines(*stream.value(), kLines), expected);
}

// The server's answer to a CLOSE line is its close_notify: an orderly end.
TEST_F(SchannelTest, PeerEndsTheSession) {
  auto opened = open(trusting(env("PELTO_TLS_CA")), port("PELTO_TLS_PORT"), "localhost");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ByteStream& stream = *opened.value();
  ASSERT_FALSE(stream.sendAll("last\nCLOSE\n", kGenerous));
  EXPECT_EQ(readLines(stream, 1), "tsal\n");
  char buffer[64];
  // After the close_notify the next receive reports kConnectionClosed, and waitReadable returns
  // true at once, so a caller waiting on the stream wakes and sees the end.
  auto ended = stream.receive(buffer, sizeof buffer, kGenerous);
  ASSERT_FALSE(ended.ok()) << std::string(buffer, ended.value());
  EXPECT_EQ(ended.error().code(), ErrorCode::kConnectionClosed) << ended.error().message();
  EXPECT_TRUE(stream.waitReadable(std::chrono::milliseconds(0)));
}

TEST_F(SchannelTest, WaitsAndShutdown) {
  auto opened = open(trusting(env("PELTO_TLS_CA")), port("PELTO_TLS_PORT"), "localhost");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  ByteStream& stream = *opened.value();
  char buffer[64];

  // The server answers only whole lines and none was sent yet, so a 200 ms receive must time out.
  auto nothing = stream.receive(buffer, sizeof buffer, milliseconds(200));
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().code(), ErrorCode::kTimedOut);

  ASSERT_FALSE(stream.sendAll("ab\ncd\n", kGenerous));
  EXPECT_TRUE(stream.waitReadable(kGenerous));
  // A small buffer leaves decrypted bytes behind; they count as readable
  // though the socket holds nothing more.
  auto first = stream.receive(buffer, 1, kGenerous);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(stream.waitReadable(milliseconds(0)));
  // The one-byte receive took 'b' of 'ba'; readLines collects the rest up to the second line end.
  EXPECT_EQ(std::string(buffer, 1) + readLines(stream, 2), "ba\ndc\n");

  // Shut down from another thread: a receive waiting for far longer ends.
  auto started = std::chrono::steady_clock::now();
  // shutdown runs on another thread while this one blocks in a 60 s receive; ending within 30 s
  // shows the shutdown woke it, and a later send must fail.
  std::thread stopper([&] { stream.shutdown(); });
  auto ended = stream.receive(buffer, sizeof buffer, seconds(60));
  stopper.join();
  ASSERT_FALSE(ended.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(30));
  EXPECT_FALSE(stream.sendAll("late\n", kGenerous).ok());
}

// Peers that are no TLS server: one that never answers, one that hangs up.
TEST(SchannelHandshakeTest, SilentOrVanishingPeer) {
  // Port 0 lets the system pick a free port, read back with localPort; nothing on this listener
  // speaks TLS.
  auto listener = TcpSocket::listen("127.0.0.1", 0, false);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto context = TlsContext::create(TlsSettings{});
  ASSERT_TRUE(context.ok()) << context.error().message();

  auto silent = TcpSocket::connect("127.0.0.1", listener.value().localPort(), kGenerous, true);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  // The first connection is not yet accepted, so no handshake reply ever comes and the 300 ms
  // limit yields kTimedOut.
  auto timedOut =
      context.value()->connect(std::move(silent.value()), "localhost", milliseconds(300));
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().code(), ErrorCode::kTimedOut) << timedOut.error().message();

  auto vanishing = TcpSocket::connect("127.0.0.1", listener.value().localPort(), kGenerous, true);
  ASSERT_TRUE(vanishing.ok()) << vanishing.error().message();
  // Pending in order: the silent peer's connection, then this one.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(listener.value().waitReadable(kGenerous));
    auto accepted = listener.value().accept();
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    // Closing each accepted socket hangs up on the second client before its handshake starts.
    accepted.value().close();
  }
  auto ended = context.value()->connect(std::move(vanishing.value()), "localhost", kGenerous);
  ASSERT_FALSE(ended.ok());
  // Either code passes: the hung-up peer may be seen as an orderly close or as a reset.
  EXPECT_TRUE(ended.error().code() == ErrorCode::kConnectionClosed ||
              ended.error().code() == ErrorCode::kConnectionReset)
      << ended.error().message();
}

TEST(SchannelContextTest, RefusesBadFiles) {
  // The files go to TEMP, or the working directory when it is unset, joined with backslashes as on
  // Windows.
  std::string dir = env("TEMP").empty() ? "." : env("TEMP");
  std::string notPem = dir + "\\pelto-not-pem.txt";
  std::ofstream(notPem) << "just text\n";
  std::string cut = dir + "\\pelto-cut.pem";
  // A BEGIN line with no END line, and a complete block whose body is not base64, each meet a
  // different refusal.
  std::ofstream(cut) << "-----BEGIN CERTIFICATE-----\nMIIB\n";
  std::string badBase64 = dir + "\\pelto-bad.pem";
  std::ofstream(badBase64) << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";

  TlsSettings withClientCertificate;
  withClientCertificate.certFile = notPem;
  withClientCertificate.keyFile = notPem;
  TlsSettings certWithoutKey;
  certWithoutKey.certFile = notPem;
  struct Case {
    TlsSettings settings;
    std::string expected;
  };
  // Each bad setting must stop TlsContext::create itself, before any connection, with a message
  // holding the given text; a missing file is named in it.
  const Case cases[] = {
      {trusting(dir + "\\pelto-missing.pem"), "pelto-missing.pem"},
      {trusting(notPem), "no PEM certificate"},
      {trusting(cut), "no END line"},
      {trusting(badBase64), "not a valid certificate"},
      {certWithoutKey, "both cert_file and key_file"},
      {withClientCertificate,
       "client certificates from PEM files are not supported on Windows yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto context = TlsContext::create(c.settings);
    ASSERT_FALSE(context.ok());
    EXPECT_NE(context.error().message().find(c.expected), std::string::npos)
        << context.error().message();
  }
  std::remove(notPem.c_str());
  std::remove(cut.c_str());
  std::remove(badBase64.c_str());
}

}  // namespace
}  // namespace pelto::platform
