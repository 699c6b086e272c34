/*
 * Tests the handshake a forward client does when a shared key is set, in which the collector sends
 * HELO, the client answers with PING and the collector replies with PONG. It covers the session
 * switching to msgpack, Fluentd output settings reaching the client, refused keys being retried
 * with doubling waits and logged once, and impostors that cannot prove the key getting no record.
 * It also covers a scripted peer whose malformed, oversized or missing replies must make
 * shakeHands fail within its limits. Every error and log line is checked for leaked secrets.
 */
#include "output/forward_handshake.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output/fluentd.h"
#include "output/forward_client.h"
#include "platform/host_name.h"
#include "platform/tcp_socket.h"
#include "recorded_waits.h"
#include "support/log_capture.h"
#include "support/test_collector.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;
using testsupport::LogCapture;
using testsupport::TestCollector;
using namespace std::chrono_literals;

const TimePoint kTime{1706544552LL * 1'000'000'000, 0};
// The two secrets have distinctive text so that expectNoSecretIn can search logs and errors for
// them.
constexpr const char* kKey = "k3y-0f-the-c0llect0r";
constexpr const char* kPassword = "pa55w0rd-0f-alice";

// Neither secret may show in what the agent says about a connection.
void expectNoSecretIn(const std::string& text) {
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  // The "k3y" prefix also catches the wrong key and the wrong password used in the refusal cases,
  // since both of them start with it too.
  EXPECT_EQ(text.find("k3y"), std::string::npos) << text;
}

class ForwardHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's collector checks both the key and the user "alice". start() returns an Error,
    // which is falsy on success.
    collector_.setSecurity({kKey, "alice", kPassword});
    ASSERT_FALSE(collector_.start());
  }

  // Asks for JSON: a shared key must turn the session to msgpack anyway.
  ForwardSettings settings(std::string key = kKey, std::string password = kPassword) {
    ForwardSettings s;
    s.port = collector_.port();
    s.format = WireFormat::kJson;
    s.sharedKey = std::move(key);
    s.selfHostname = "agent-7";
    s.username = "alice";
    s.password = std::move(password);
    // With maxRetries 3 the waits start at 500 ms and double. They go to waits_.recorder(), so
    // they are recorded rather than slept.
    s.retryWait = 500ms;
    s.maxRetries = 3;
    s.wait = waits_.recorder();
    return s;
  }

  TestCollector collector_;
  RecordedWaits waits_;
};

TEST_F(ForwardHandshakeTest, AcceptedKeyShipsEveryRecordInMsgpackOnOneConnection) {
  // Each batch size gets a fresh collector, so its counters start at zero.
  for (int batchSize : {1, 3}) {
    SCOPED_TRACE("batch of " + std::to_string(batchSize));
    TestCollector collector;
    collector.setSecurity({kKey, "", ""});  // no user check: the user's fields are ignored
    ASSERT_FALSE(collector.start());
    ForwardSettings s = settings();
    s.port = collector.port();
    s.batchSize = batchSize;
    ForwardClient client(s);
    // The client's settings report msgpack even though settings() asked for JSON.
    EXPECT_EQ(client.settings().format, WireFormat::kMsgpack);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(client.post("app", kTime, LogObject{{"n", i}}));
    ASSERT_FALSE(client.flush());
    ASSERT_EQ(collector.acknowledgedRecordCount(), 3u);
    for (const auto& m : collector.acknowledged()) EXPECT_EQ(m.format, "msgpack");
    // One accepted handshake and one connection show that every post reused the session, whatever
    // the batch size.
    EXPECT_EQ(collector.acceptedHandshakeCount(), 1u);
    EXPECT_EQ(collector.connectionCount(), 1u);
  }
  // With the user check on.
  ForwardClient client(settings());
  ASSERT_FALSE(client.post("app", kTime, LogObject{{"n", 1}}));
  EXPECT_EQ(collector_.acknowledgedCount(), 1u);
  // No recorded wait means the first attempt was accepted without a retry.
  EXPECT_TRUE(waits_.all().empty());
}

TEST(ForwardHandshakeSettingsTest, OutputEntryKeysReachTheClient) {
  Shipping shipping;
  shipping.sharedKey = kKey;
  shipping.username = "alice";
  shipping.password = kPassword;
  // clientSettings() must carry the key, user and password from Shipping into ForwardSettings.
  ForwardSettings s = Fluentd("collector.example", 24224, shipping).clientSettings();
  EXPECT_EQ(s.sharedKey, kKey);
  EXPECT_EQ(s.username, "alice");
  EXPECT_EQ(s.password, kPassword);
  ForwardClient client(s);
  // The host's own name when none is given.
  Result<std::string> host = platform::hostName();
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(client.settings().selfHostname, *host);
  EXPECT_EQ(client.settings().format, WireFormat::kMsgpack);
  shipping.selfHostname = "agent-7";
  // An explicit selfHostname takes the place of the host's own name.
  EXPECT_EQ(ForwardClient(Fluentd("", 0, shipping).clientSettings()).settings().selfHostname,
            "agent-7");
}

TEST_F(ForwardHandshakeTest, RefusalIsRetriedWithBackOffLoggedOnceAndEndsOnceTheKeyIsRight) {
  struct Case {
    const char* name;
    std::string key, password, reason;
  };
  // Each reason is the text the collector gives back, and it must appear in the client's error.
  const Case cases[] = {
      {"wrong key", "k3y-0f-s0me0ne-else", kPassword, "shared_key mismatch"},
      {"wrong password", kKey, "k3y-wr0ng-pa55w0rd", "username/password mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCollector collector;
    collector.setSecurity({kKey, "alice", kPassword});
    ASSERT_FALSE(collector.start());
    // waits_ belongs to the fixture, so it is cleared for each case.
    waits_.clear();
    LogCapture log;
    ForwardSettings s = settings(c.key, c.password);
    s.port = collector.port();
    {
      ForwardClient client(s);
      Error err = client.post("app", kTime, LogObject{{"n", 1}});
      ASSERT_TRUE(err);
      const std::string refusal =
          "fluentd collector 127.0.0.1:" + std::to_string(collector.port()) +
          " refused the shared key: " + c.reason;
      EXPECT_NE(err.message().find(refusal), std::string::npos) << err.message();
      // One attempt plus three retries makes four refused handshakes, with waits of 500, then
      // 500×2 and 1000×2 ms.
      EXPECT_EQ(waits_.all(), (std::vector<long long>{500, 1000, 2000}));
      EXPECT_EQ(collector.refusedHandshakeCount(), 4u);
      EXPECT_EQ(collector.receivedCount(), 0u);
      // The next post starts a new round of attempts within the same stall.
      EXPECT_TRUE(client.post("app", kTime, LogObject{{"n", 2}}));

      // Both posts fail, yet the refusal warning must appear only once, tagged as an auth stall.
      int warnings = 0;
      for (const std::string& line : log.lines()) {
        expectNoSecretIn(line);
        if (line.find(refusal) != std::string::npos) {
          ++warnings;
          EXPECT_NE(line.find("stalled (auth)"), std::string::npos) << line;
        }
      }
      EXPECT_EQ(warnings, 1);
      expectNoSecretIn(err.message());
    }
    // The key corrected: a new client ships.
    ForwardSettings right = settings();
    right.port = collector.port();
    ForwardClient client(right);
    ASSERT_FALSE(client.post("app", kTime, LogObject{{"n", 3}}));
    EXPECT_EQ(collector.acknowledgedCount(), 1u);
  }
}

TEST_F(ForwardHandshakeTest, PeerThatCannotProveTheKeyGetsNoRecord) {
  struct Case {
    const char* name;
    bool wrongPongDigest;
    bool reflectPing;  // sends our own host name and digest back
    const char* why;
  };
  const Case cases[] = {
      {"digest made with another key", true, false,
       "the collector's answer does not prove it holds the shared key"},
      {"our own digest reflected", false, true,
       "the collector's answer names our own host name \"agent-7\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCollector impostor;
    TestCollector::Security security{kKey, "alice", kPassword};
    security.wrongPongDigest = c.wrongPongDigest;
    security.reflectPing = c.reflectPing;
    impostor.setSecurity(security);
    ASSERT_FALSE(impostor.start());
    LogCapture log;
    ForwardSettings s = settings();
    s.port = impostor.port();
    // maxRetries 1 makes two attempts, hence two handshakes the impostor itself accepted.
    s.maxRetries = 1;
    ForwardClient client(s);
    Error err = client.post("app", kTime, LogObject{{"n", 1}});
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.why), std::string::npos) << err.message();
    EXPECT_EQ(impostor.acceptedHandshakeCount(), 2u);
    EXPECT_EQ(impostor.receivedCount(), 0u);
    // The client sends no record and nothing the impostor cannot parse once the PONG fails its
    // check.
    EXPECT_EQ(impostor.malformedCount(), 0u);
    EXPECT_TRUE(log.contains("stalled (auth)"));
    EXPECT_TRUE(log.contains(c.why));
    expectNoSecretIn(err.message());
    for (const std::string& line : log.lines()) expectNoSecretIn(line);
  }
}

// Runs write on a msgpack packer over an sbuffer and returns the packed bytes, used to script peer
// replies.
std::string pack(const std::function<void(msgpack::packer<msgpack::sbuffer>&)>& write) {
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  write(packer);
  return std::string(buffer.data(), buffer.size());
}

// A peer that sends `bytes` to whoever connects (then closes when `close` is
// set), sends `answer` once the client has sent something, and keeps the
// connection open until the test ends.
class ScriptedPeer {
 public:
  // bytes is sent on connect, close closes the socket right after sending, and answer goes back
  // after the client's first bytes (empty means no answer).
  ScriptedPeer(std::string bytes, bool close, std::string answer)
      : bytes_(std::move(bytes)), close_(close), answer_(std::move(answer)) {}
  // stopping_ is set under mu_, which serve polls at least every 20 ms, so the join returns soon
  // unless a sendAll is blocked for up to 2 s.
  ~ScriptedPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }

  // The listener binds port 0 to get a free port, and it is stored before the thread starts
  // because serve reads it.
  Error start() {
    Result<platform::TcpSocket> listener = platform::TcpSocket::listen("127.0.0.1", 0, true);
    if (!listener.ok()) return listener.error();
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { serve(); });
    return Error();
  }
  int port() const { return listener_.localPort(); }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  void serve() {
    platform::TcpSocket connection;
    // Waiting readable for 20 ms at a time lets the accept loop notice stopping() when no client
    // comes.
    while (!stopping() && !connection.isOpen()) {
      if (!listener_.waitReadable(20ms)) continue;
      Result<platform::TcpSocket> accepted = listener_.accept();
      if (accepted.ok()) connection = std::move(*accepted);
    }
    // The peer was stopped before anyone connected.
    if (!connection.isOpen()) return;
    // A client that gives up midway makes this fail; that is the point.
    (void)connection.sendAll(bytes_, 2s);
    // The "closed at once" case relies on the close coming right after an empty send.
    if (close_) connection.close();
    char sink[4096];
    // With no answer scripted, answered starts true so nothing more is sent.
    bool answered = answer_.empty();
    while (!stopping() && connection.isOpen()) {
      Result<std::size_t> n = connection.receive(sink, sizeof sink, 20ms);
      // A timeout only loops back to check stopping(), and any other receive error ends the
      // serving.
      if (!n.ok() && n.error().code() != ErrorCode::kTimedOut) break;
      // The answer goes out once, after the first bytes the client sends.
      if (n.ok() && !answered) {
        answered = true;
        (void)connection.sendAll(answer_, 2s);
      }
    }
  }

  const std::string bytes_;
  const bool close_;
  const std::string answer_;
  platform::TcpSocket listener_;
  std::thread thread_;
  // mu_ guards stopping_, which the test thread writes in the destructor while the serving thread
  // reads it.
  std::mutex mu_;
  bool stopping_ = false;
};

TEST(ForwardHandshakePeerTest, WhatIsNotACollectorsHeloFailsWithoutWaitingForEver) {
  // A well-formed HELO with a nonce, used as the start of the PING and PONG cases.
  const std::string helo = pack([](auto& p) {
    p.pack_array(2);
    p.pack(std::string_view("HELO"));
    p.pack_map(1);
    p.pack(std::string_view("nonce"));
    p.pack(std::string_view("n0nce"));
  });
  struct Case {
    const char* name;
    std::string bytes;
    bool close;
    ErrorCode code;
    const char* contains;
    std::string answer = "";  // to the PING
  };
  // Each case gives the error code and the message part the client must report. The cases whose
  // names claim huge sizes expect a prompt error from the client's own bounds rather than a read
  // of everything the peer sends.
  const Case cases[] = {
      {"silence", "", false, ErrorCode::kTimedOut, "no HELO within 300 ms"},
      {"closed at once", "", true, ErrorCode::kConnectionClosed, "waiting for HELO"},
      {"a JSON acknowledgement", R"({"ack":"x"})", false, ErrorCode::kOther, "not a HELO"},
      {"HELO without a nonce", pack([](auto& p) {
         p.pack_array(2);
         p.pack(std::string_view("HELO"));
         // An empty options map means the HELO has no nonce.
         p.pack_map(0);
       }),
       false, ErrorCode::kOther, "HELO without a nonce"},
      {"a text claiming 2 GB, then megabytes of it",
       "\xdb\x7f\xff\xff\xff" + std::string(4 << 20, 'x'), false, ErrorCode::kOther,
       "HELO longer than 16384 bytes"},
      {"an array claiming four billion entries", "\xdd\xff\xff\xff\xff" + std::string(64, '\0'),
       false, ErrorCode::kOther, "not a valid msgpack value"},
      {"HELO with something after it", helo + "\x01", false, ErrorCode::kOther,
       "unexpected bytes after HELO"},
      {"HELO but no PONG", helo, false, ErrorCode::kTimedOut, "no PONG within 300 ms"},
      {"a PONG of the wrong shape", helo, false, ErrorCode::kOther, "not a PONG", pack([](auto& p) {
         // A three-entry PONG whose entries the client must reject as not a PONG.
         p.pack_array(3);
         p.pack(std::string_view("PONG"));
         p.pack(true);
         p.pack(std::string_view(""));
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.bytes, c.close, c.answer);
    ASSERT_FALSE(peer.start());
    Result<platform::TcpSocket> socket =
        platform::TcpSocket::connect("127.0.0.1", peer.port(), 3s, true);
    ASSERT_TRUE(socket.ok()) << socket.error().message();
    // 300 ms is the wait that the HELO and PONG timeout messages quote.
    HandshakeLimits limits{300ms, 2s, 100ms, {}};
    // rejected starts true, so the later check proves shakeHands set it to false, since none of
    // these replies is a refusal of the key.
    bool rejected = true;
    Error err = shakeHands(*socket, "127.0.0.1:1", {kKey, "agent-7", "", ""}, limits, &rejected);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.code(), c.code) << err.message();
    EXPECT_NE(err.message().find(c.contains), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("fluentd collector 127.0.0.1:1"), std::string::npos);
    EXPECT_FALSE(rejected);
    expectNoSecretIn(err.message());
  }
}

}  // namespace
}  // namespace pelto::output
