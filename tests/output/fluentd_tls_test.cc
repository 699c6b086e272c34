// The Fluentd output over TLS, against the test collector taking TLS.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "output/fluentd.h"
#include "output/forward_client.h"
#include "output/forward_pool.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"
#include "support/test_collector.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;
using testsupport::TestCollector;
using namespace std::chrono_literals;

// Same instant as in the plain-socket tests: whole seconds 1706544552 with a +3600 s offset.
const TimePoint kTime{1706544552'345'000'000, 3600};

// TLS settings that trust only the given CA file; every other field keeps its default.
platform::TlsSettings trusting(const std::string& caFile) {
  platform::TlsSettings settings;
  settings.caFile = caFile;
  return settings;
}

class FluentdTlsTest : public ::testing::Test {
 protected:
  // Certificates are generated into the temp dir for each test, and the collector is switched to
  // TLS before it starts listening.
  void SetUp() override {
    Result<testsupport::TestCertificates> made =
        testsupport::makeTestCertificates(dir_.path().string());
    ASSERT_TRUE(made.ok()) << made.error().message();
    certs_ = *made;
    ASSERT_FALSE(collector_.useTls({certs_.serverCertFile, certs_.serverKeyFile, "", false}));
    ASSERT_FALSE(collector_.start());
  }

  // Declared before certs_ and collector_, so it is destroyed after them: the collector stops
  // before its certificate files are removed.
  testsupport::TempDir dir_;
  testsupport::TestCertificates certs_;
  TestCollector collector_;
};

TEST_F(FluentdTlsTest, ShipsAndIsAcknowledgedOnOneConnection) {
  struct Case {
    const char* name;
    Shipping shipping;
    std::string serverName;  // empty: the host, 127.0.0.1
  };
  Shipping batched;
  batched.maxInFlight = 10;
  batched.batchSize = 50;
  batched.format = WireFormat::kMsgpack;
  batched.compression = Compression::kGzip;
  const std::vector<Case> cases = {
      {"one JSON record per message, by address", Shipping{}, ""},
      {"batched msgpack, by name", batched, "localhost"},
  };
  // The collector keeps records across cases, so the counts below accumulate: 300 after the first
  // case, 600 after the second.
  constexpr int kRecords = 300;
  std::size_t shipped = 0;
  std::size_t connections = 0;
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.shipping.tls = trusting(certs_.caFile);
    c.shipping.serverName = c.serverName;
    // Only the port is overridden, so the client connects to its default address; the second case
    // checks the certificate against serverName instead.
    Fluentd fluentd("", 0, c.shipping, [this](ForwardSettings& s) { s.port = collector_.port(); });
    ASSERT_FALSE(fluentd.Open());
    std::atomic<int> receipts{0};
    for (int i = 0; i < kRecords; ++i) {
      LogObject record{{"i", i}, {"msg", std::string(100, 'x')}};
      // The callback runs once per record when its receipt arrives; the test then waits until all
      // 300 have fired.
      ASSERT_FALSE(fluentd.Send(record, kTime, "app", "", "", [&] { ++receipts; }));
    }
    shipped += kRecords;
    ASSERT_TRUE(collector_.waitForAcknowledgedRecords(shipped));
    EXPECT_TRUE(testsupport::eventually([&] { return receipts == kRecords; }));
    std::vector<testsupport::CollectedRecord> records = collector_.acknowledgedRecords();
    ASSERT_EQ(records.size(), shipped);
    EXPECT_EQ(records.back().json, R"({"i":299,"msg":")" + std::string(100, 'x') + R"("})");
    fluentd.Close();
    // Each case used exactly one connection for all its records.
    EXPECT_EQ(collector_.connectionCount(), ++connections);
  }
  EXPECT_EQ(collector_.tlsFailureCount(), 0u);
}

// A collector the client must not trust, or credentials that cannot be
// read: the reason is logged once however often the client tries, and not
// one byte of a record reaches the collector.
TEST_F(FluentdTlsTest, RefusedTrustLogsTheReasonOnceAndSendsNothing) {
  struct Case {
    const char* name;
    platform::TlsSettings tls;
    std::string warning;
    bool handshakes;  // whether the client gets as far as a handshake
  };
  const std::vector<Case> cases = {
      {"collector signed by another CA", trusting(certs_.otherCaFile),
       "stalled (tls): TLS handshake with 127.0.0.1:" + std::to_string(collector_.port()) +
           " failed: certificate verify failed: unable to get local issuer certificate",
       true},
      {"CA file missing", trusting(dir_.path().string() + "/absent.pem"),
       "stalled (tls): TLS configuration of the output is wrong: TLS: cannot load ca_file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t failuresBefore = collector_.tlsFailureCount();
    std::size_t connectionsBefore = collector_.connectionCount();
    ForwardSettings s;
    s.port = collector_.port();
    // Three retries mean three recorded waits and four attempts, each of which fails.
    s.maxRetries = 3;
    s.tls = c.tls;
    int waits = 0;
    s.wait = [&](milliseconds) { ++waits; };
    testsupport::LogCapture log(agentlog::Level::kInfo);
    // The client is built directly, so the only log line comes from the client's own failure
    // reporting.
    ForwardClient client(s);
    Error err = client.post("app", kTime, LogObject{{"secret", "do not send"}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), ErrorCode::kTlsFailed) << err.message();
    EXPECT_EQ(waits, 3);
    std::vector<std::string> lines = log.take();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    if (c.handshakes) {
      // Four failed handshakes at the collector: the first attempt plus three retries.
      EXPECT_TRUE(collector_.waitForTlsFailures(failuresBefore + 4));
    } else {
      // An unreadable CA file fails before any connection is made.
      EXPECT_EQ(collector_.connectionCount(), connectionsBefore);
    }
    // Not one byte reached the collector, so the record was never written over an untrusted
    // channel.
    EXPECT_EQ(collector_.bytesReceived(), 0u);
    EXPECT_EQ(collector_.receivedCount(), 0u);
  }
}

TEST_F(FluentdTlsTest, EachServerOfAPoolIsCheckedAgainstItsOwnHost) {
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2: the
  // second server's handshake fails although the first one's name would
  // pass, and its records go to the first.
  TestCollector other;
  other.setListenHost("127.0.0.2");
  ASSERT_FALSE(other.useTls({certs_.serverCertFile, certs_.serverKeyFile, "", false}));
  ASSERT_FALSE(other.start());
  ForwardSettings s;
  s.tls = trusting(certs_.caFile);
  // A failed server is not tried again within the test, so all six records must go to the first
  // server.
  s.retryWait = 60s;  // no check again within the test
  ForwardPool pool(s,
                   {{"localhost", collector_.port(), false}, {"127.0.0.2", other.port(), false}});
  // Both servers are connected at once; the second fails its handshake because its host is not
  // named in the certificate.
  ASSERT_FALSE(pool.connect());
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(pool.post("t", kTime, LogObject{{"i", i}}));
  ASSERT_FALSE(pool.flush());
  EXPECT_EQ(collector_.acknowledgedRecordCount(), 6u);
  EXPECT_EQ(other.receivedCount(), 0u);
  // At least one refused handshake shows the second server was tried and rejected.
  EXPECT_TRUE(other.waitForTlsFailures(1));
}

}  // namespace
}  // namespace pelto::output

#endif
