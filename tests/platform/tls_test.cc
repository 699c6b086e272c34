// TLS client sessions against the test collector over real sockets, with
// certificates made for the run.
#ifndef _WIN32

#include "platform/tls.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/test_collector.h"

namespace pelto::platform {
namespace {

using std::chrono::milliseconds;
using testsupport::TestCertificates;
using testsupport::TestCollector;
using testsupport::TlsServerSettings;

// Bounds each connect, handshake, send and receive, so a case that hangs fails rather than
// stalling the run.
constexpr milliseconds kTimeout{10'000};
// The message names chunk "c1", and the collector acknowledges it with kAnswer, which names the
// same chunk.
constexpr std::string_view kMessage = R"(["tls.test",1700000000,{"log":"hello"},{"chunk":"c1"}])";
constexpr std::string_view kAnswer = R"({"ack":"c1"})";

class TlsTest : public ::testing::Test {
 protected:
  // New certificates go into this test's temporary directory, and ASSERT in SetUp stops the test
  // if they cannot be made.
  void SetUp() override {
    Result<TestCertificates> made = testsupport::makeTestCertificates(dir_.path().string());
    ASSERT_TRUE(made.ok()) << made.error().message();
    certs_ = *made;
  }

  // Replaces any earlier collector, so each case of a loop gets a fresh server whose counters
  // start at zero. An empty CA file asks for no client certificate. The returned Error is false on
  // success.
  Error startCollector(bool tls12Only, bool requireClientCert) {
    TlsServerSettings server{certs_.serverCertFile, certs_.serverKeyFile,
                             requireClientCert ? certs_.caFile : "", tls12Only};
    collector_ = std::make_unique<TestCollector>();
    if (Error err = collector_->useTls(server)) return err;
    return collector_->start();
  }

  // A new context, a TCP connection to the collector's port and a handshake for serverName; the
  // first error of any stage is returned as it is.
  Result<std::unique_ptr<ByteStream>> connect(const TlsSettings& settings,
                                              const std::string& serverName) {
    Result<std::shared_ptr<TlsContext>> context = TlsContext::create(settings);
    if (!context.ok()) return context.error();
    Result<TcpSocket> socket = TcpSocket::connect("127.0.0.1", collector_->port(), kTimeout, true);
    if (!socket.ok()) return socket.error();
    return (*context)->connect(std::move(*socket), serverName, kTimeout);
  }

  // Sends one message and reads until its acknowledgement has come.
  static Error exchange(ByteStream& stream) {
    if (Error err = stream.sendAll(kMessage, kTimeout)) return err;
    std::string answer;
    char buffer[256];
    // Reads until at least as many bytes as kAnswer have come; any extra byte makes the comparison
    // below fail.
    while (answer.size() < kAnswer.size()) {
      Result<std::size_t> n = stream.receive(buffer, sizeof buffer, kTimeout);
      if (!n.ok()) return n.error();
      answer.append(buffer, *n);
    }
    return answer == kAnswer ? Error() : Error("unexpected answer " + answer);
  }

  testsupport::TempDir dir_;
  TestCertificates certs_;
  std::unique_ptr<TestCollector> collector_;
};

// Settings that set only the CA file; the rest keep their defaults.
TlsSettings trusting(const std::string& caFile) {
  TlsSettings settings;
  settings.caFile = caFile;
  return settings;
}

// Settings that set only the client's certificate and key.
TlsSettings presenting(const std::string& certFile, const std::string& keyFile) {
  TlsSettings settings;
  settings.certFile = certFile;
  settings.keyFile = keyFile;
  return settings;
}

// The defaults describe a case that succeeds, so each case names only the fields it changes.
struct HandshakeCase {
  const char* name;
  bool trustOtherCa = false;
  bool verify = true;
  std::string serverName = "localhost";
  TlsSettings::MinVersion minVersion = TlsSettings::MinVersion::k1_2;
  bool serverTls12Only = false;
  bool serverRequiresClientCert = false;
  bool giveClientCert = false;
  // Empty: the message is acknowledged. Otherwise the failure's text.
  std::string failure = "";
  // Under TLS 1.3 the server judges the client's certificate after the
  // client's handshake ended: the exchange fails, with an alert or a reset
  // depending on which comes first.
  bool failsAfterHandshake = false;
};

TEST_F(TlsTest, HandshakeVerifiesWhatTheSettingsAsk) {
  const std::vector<HandshakeCase> cases = {
      {.name = "trusted CA, DNS name"},
      {.name = "trusted CA, IP address", .serverName = "127.0.0.1"},
      {.name = "TLS 1.2 server", .serverTls12Only = true},
      {.name = "wrong CA",
       .trustOtherCa = true,
       .failure = "certificate verify failed: unable to get local issuer certificate"},
      {.name = "wrong name", .serverName = "collector.example", .failure = "hostname mismatch"},
      {.name = "wrong address", .serverName = "127.0.0.2", .failure = "IP address mismatch"},
      {.name = "verify off accepts wrong CA and name",
       .trustOtherCa = true,
       .verify = false,
       .serverName = "collector.example"},
      {.name = "minimum 1.3 against a 1.2 server",
       .minVersion = TlsSettings::MinVersion::k1_3,
       .serverTls12Only = true,
       .failure = "TLS handshake with 127.0.0.1:"},
      {.name = "client certificate required and given",
       .serverRequiresClientCert = true,
       .giveClientCert = true},
      {.name = "client certificate required, none given",
       .serverRequiresClientCert = true,
       .failsAfterHandshake = true},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is started anew for each case, so acknowledgedCount and bytesReceived count this
    // case alone.
    ASSERT_FALSE(startCollector(c.serverTls12Only, c.serverRequiresClientCert));
    TlsSettings settings;
    settings.caFile = c.trustOtherCa ? certs_.otherCaFile : certs_.caFile;
    settings.verify = c.verify;
    settings.minVersion = c.minVersion;
    if (c.giveClientCert) {
      settings.certFile = certs_.clientCertFile;
      settings.keyFile = certs_.clientKeyFile;
    }
    Result<std::unique_ptr<ByteStream>> session = connect(settings, c.serverName);
    // A failed handshake and a failed exchange end up in the same err, so each expectation below
    // holds for either.
    Error err = session.ok() ? exchange(**session) : session.error();
    // The handshake may report success, so only the server's count of TLS failures shows why; no
    // application byte reached it either way.
    if (c.failsAfterHandshake) {
      EXPECT_TRUE(err);
      EXPECT_TRUE(collector_->waitForTlsFailures(1));
      EXPECT_EQ(collector_->bytesReceived(), 0u);
    } else if (c.failure.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(collector_->acknowledgedCount(), 1u);
    } else {
      // These failures come before any application data: the code must be kTlsFailed and the
      // collector must have received nothing.
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.failure), std::string::npos) << err.message();
      EXPECT_EQ(err.code(), ErrorCode::kTlsFailed) << err.message();
      EXPECT_EQ(collector_->bytesReceived(), 0u);
    }
  }
}

// Each bad setting must make create fail before any connection is tried, with a message naming
// what is wrong.
TEST_F(TlsTest, ContextRefusesFilesItCannotUse) {
  struct Case {
    const char* name;
    TlsSettings settings;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"missing CA file", trusting(dir_.path().string() + "/absent.pem"), "ca_file"},
      {"certificate without key", presenting(certs_.clientCertFile, ""), "both or neither"},
      {"key of another certificate", presenting(certs_.clientCertFile, certs_.serverKeyFile),
       "key_file does not match cert_file"},
      {"key file not PEM", presenting(certs_.clientCertFile, certs_.caFile),
       "cannot load key_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<TlsContext>> context = TlsContext::create(c.settings);
    ASSERT_FALSE(context.ok());
    EXPECT_NE(context.error().message().find(c.failure), std::string::npos)
        << context.error().message();
  }
}

// After the handshake the server still sends session tickets: a receive
// with nothing to read waits them out and times out, and a shutdown from
// another thread ends a receive that waits.
TEST_F(TlsTest, ReceiveTimesOutQuietlyAndEndsOnShutdown) {
  ASSERT_FALSE(startCollector(false, false));
  TlsSettings settings;
  settings.caFile = certs_.caFile;
  Result<std::unique_ptr<ByteStream>> session = connect(settings, "localhost");
  ASSERT_TRUE(session.ok()) << session.error().message();
  ByteStream& stream = **session;
  char buffer[64];
  // 200 ms with no data must give kTimedOut even though session tickets arrive meanwhile, and the
  // exchange that follows shows the session still works after the timeout.
  Result<std::size_t> quiet = stream.receive(buffer, sizeof buffer, milliseconds{200});
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().code(), ErrorCode::kTimedOut) << quiet.error().message();
  ASSERT_FALSE(exchange(stream));

  std::optional<Result<std::size_t>> waited;
  // The reader thread sets waited; it is read only after join, which orders the write before the
  // read.
  std::thread reader([&] { waited = stream.receive(buffer, sizeof buffer, milliseconds{60'000}); });
  // The reader may not wait yet when the shutdown comes: either way it ends.
  stream.shutdown();
  reader.join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->ok());
  // Any error but a timeout shows that the shutdown, not the 60 s limit, ended the receive.
  EXPECT_NE(waited->error().code(), ErrorCode::kTimedOut) << waited->error().message();
}

}  // namespace
}  // namespace pelto::platform

#endif
