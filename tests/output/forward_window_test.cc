// Messages in flight, batches, the forms a record travels in, receipts and
// what the operator hears while a collector stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/agent_log.h"
#include "common/json_reader.h"
#include "output/file.h"
#include "output/fluentd.h"
#include "output/forward_client.h"
#include "recorded_waits.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_collector.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;
using testsupport::CollectedRecord;
using testsupport::TestCollector;
using namespace std::chrono_literals;

// 2024-01-29T16:09:12.345Z
const TimePoint kTime{1706544552'345'000'000, 3600};

// Each test gets a running collector_ and a RecordedWaits; settings() aims a client at collector_
// with its retry waits recorded, so retries return at once and each test can check which waits
// came.
class ForwardWindowTest : public ::testing::Test {
 protected:
  // start() returns an error that is false on success; a collector that cannot start ends the test
  // here, before any client is built.
  void SetUp() override { ASSERT_FALSE(collector_.start()); }

  // Waits are recorded instead of slept.
  ForwardSettings settings(int maxInFlight, int batchSize = 1) {
    ForwardSettings s;
    s.port = collector_.port();
    // The tests expect waits_.all() to be {5000}, so a single recorded 5000 means exactly one
    // retry happened.
    s.retryWait = 5000ms;
    s.maxInFlight = maxInFlight;
    s.batchSize = batchSize;
    // Sixty seconds is far longer than any test runs, so only full batches, flush() or a test that
    // lowers this value send records.
    s.flushInterval = 60s;  // only where a test sets it
    // The recorder holds a pointer to waits_, which lives in the fixture and so outlives every
    // client built in a test body.
    s.wait = waits_.recorder();
    return s;
  }

  // The "i" of each record acknowledged, in order.
  std::vector<int> acknowledgedSequence() {
    std::vector<int> sequence;
    for (const CollectedRecord& r : collector_.acknowledgedRecords()) {
      // Every record these tests send to collector_ is an object with a numeric "i"; it is read as
      // a double and cast to int, so 7.0 gives 7.
      Result<Value> decoded = json::decodeValue(r.json);
      sequence.push_back(static_cast<int>(*decoded->asObject()->find("i")->asDouble()));
    }
    return sequence;
  }

  // Shared by most tests; a test that needs separate acknowledgements starts its own local
  // TestCollector.
  TestCollector collector_;
  RecordedWaits waits_;
};

// upTo(3) is {0, 1, 2}; a count of zero or less gives an empty vector.
std::vector<int> upTo(int n) {
  std::vector<int> all;
  for (int i = 0; i < n; ++i) all.push_back(i);
  return all;
}

TEST_F(ForwardWindowTest, ConnectionLostMidWindowSendsEveryUnacknowledgedMessageAgainInOrder) {
  // Acknowledges 50 messages, then ends the connection instead of answering
  // the 51st, while up to 100 are in flight.
  collector_.setMode(TestCollector::Mode::kCloseBeforeAnswer, 1, 50);
  // With batchSize 1 each post is one message, and a window of 100 lets all of them be outstanding
  // when the connection ends.
  ForwardClient client(settings(100));
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(client.post("t", kTime, LogObject{{"i", i}}));
  // flush() has to return only after every message is acknowledged, or the size check below fails.
  ASSERT_FALSE(client.flush());

  // The first connection carried 0..49 acknowledged; the second everything
  // from the first message whose answer the client had not read (50, or an
  // earlier one whose answer the reset swallowed) to the end, in order.
  std::vector<int> sequence = acknowledgedSequence();
  // At least 100, not exactly: messages acknowledged just before the reset can be sent and
  // acknowledged a second time.
  ASSERT_GE(sequence.size(), 100u);
  EXPECT_EQ(std::vector<int>(sequence.begin(), sequence.begin() + 50), upTo(50));
  std::vector<int> again(sequence.begin() + 50, sequence.end());
  EXPECT_LE(again.front(), 50);
  // The resend is one unbroken ascending run: if it starts at 48, it holds 48, 49, ..., 99, which
  // is 52 entries.
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i], again.front() + static_cast<int>(i));
  }
  EXPECT_EQ(again.back(), 99);
  // Two connections: the first one, and one reconnection after the single retry wait.
  EXPECT_EQ(collector_.connectionCount(), 2u);
  EXPECT_EQ(waits_.all(), std::vector<long long>{5000});
}

TEST_F(ForwardWindowTest, WrongAnswerInTheMiddleOfAWindowSendsTheRestAgain) {
  testsupport::LogCapture log(agentlog::Level::kInfo);
  collector_.setMode(TestCollector::Mode::kWrongChunk, 1, 30);
  ForwardClient client(settings(100));
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(client.post("t", kTime, LogObject{{"i", i}}));
  ASSERT_FALSE(client.flush());

  // The collector went on acknowledging on the first connection after its
  // wrong answer; the client had left it, and sent everything from the
  // wrongly answered message on again.
  std::vector<int> sequence = acknowledgedSequence();
  ASSERT_GE(sequence.size(), 59u);
  // The last 30 acknowledgements are the resend, which starts at the wrongly answered message: 30
  // through 59.
  std::vector<int> again(sequence.end() - 30, sequence.end());
  const std::vector<int> all = upTo(60);
  EXPECT_EQ(again, std::vector<int>(all.begin() + 30, all.end()));
  std::vector<int> firstConnection(sequence.begin(), sequence.end() - 30);
  std::vector<int> expected = upTo(30);
  // After its wrong answer for 30, the collector kept acknowledging 31 onwards until the client
  // left; with 35 first-connection entries this loop adds 31 through 35.
  for (int i = 31; i < 31 + static_cast<int>(firstConnection.size()) - 30; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(firstConnection, expected);
  EXPECT_EQ(waits_.all(), std::vector<long long>{5000});

  // Exactly two lines: the stall warning with its cause, then the line saying the collector
  // acknowledges again.
  std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("warning: fluentd collector"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("stalled (wrong acknowledgement): acknowledgement wrong-"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("info: fluentd collector"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("acknowledges again after"), std::string::npos) << lines[1];
}

TEST_F(ForwardWindowTest, BatchesAreCutWhenFullByTagAndWhenTheirOldestRecordHasWaited) {
  // Batches of 3 per tag: "a" fills with 0, 2 and 3 and "b" with 1, 4 and 6, while 5 and 7 are
  // left over until flush().
  ForwardClient full(settings(10, 3));
  const char* tags[] = {"a", "b", "a", "a", "b", "a", "b", "b"};
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(full.post(tags[i], kTime, LogObject{{"i", i}}));
  // Both full batches are acknowledged before flush() is called, so filling a batch is enough to
  // send it.
  ASSERT_TRUE(collector_.waitForAcknowledged(2));
  ASSERT_FALSE(full.flush());
  struct Expected {
    std::string tag;
    std::size_t size;
  };
  // The full batches in the order they filled ("a" at record 3, "b" at 6), then the leftovers that
  // flush() sends.
  const std::vector<Expected> expected = {{"a", 3}, {"b", 3}, {"a", 1}, {"b", 1}};
  auto messages = collector_.acknowledged();
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t m = 0; m < expected.size(); ++m) {
    EXPECT_EQ(messages[m].tag, expected[m].tag);
    EXPECT_EQ(messages[m].size, expected[m].size);
    EXPECT_EQ(messages[m].mode, "forward");
  }

  // Nobody posts or flushes: the time alone sends the batch.
  ForwardSettings s = settings(10, 1000);
  s.flushInterval = 100ms;
  ForwardClient timed(s);
  std::atomic<int> receipts{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(timed.post("t", kTime, LogObject{{"i", i}}, [&] { ++receipts; }));
  }
  // collector_ counts across both clients: the four earlier messages plus the one batch sent by
  // time.
  ASSERT_TRUE(collector_.waitForAcknowledged(expected.size() + 1));
  EXPECT_EQ(collector_.acknowledged().back().size, 5u);
  // Receipts are polled because they run some time after the acknowledgement arrives, not on this
  // thread.
  EXPECT_TRUE(testsupport::eventually([&] { return receipts == 5; }));
}

TEST_F(ForwardWindowTest, EveryFormCarriesTheSameRecords) {
  // Records that need escaping, numbers at the edges of their ranges, nesting, a time value, an
  // empty string and an empty object.
  const std::vector<LogObject> records = {
      {{"msg", "a <b> & c \"q\" \\ é \xff end"}, {"level", 3}},
      {{"f", 1.5}, {"whole", 3.0}, {"neg", -7}, {"big", std::int64_t{1} << 62}},
      {{"u", std::numeric_limits<std::uint64_t>::max()}, {"tiny", 1e-7}, {"huge", 1e300}},
      {{"nested", LogObject{{"z", true}, {"a", Null{}}}}, {"list", List{1, "x", List{}, false}}},
      {{"at", TimePoint{1706544552'120'000'000, 19800}}, {"empty", ""}},
      {},
  };
  struct Case {
    const char* name;
    WireFormat format;
    Compression compression;
    int batchSize;
    const char* mode;
  };
  const Case cases[] = {
      {"JSON, a record per message", WireFormat::kJson, Compression::kNone, 1, "message"},
      {"JSON in batches", WireFormat::kJson, Compression::kNone, 4, "forward"},
      {"msgpack, a record per message", WireFormat::kMsgpack, Compression::kNone, 1, "packed"},
      {"msgpack in batches", WireFormat::kMsgpack, Compression::kNone, 4, "packed"},
      {"msgpack gzip-compressed", WireFormat::kMsgpack, Compression::kGzip, 4, "compressed"},
  };
  std::vector<CollectedRecord> reference;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses its own collector, so its acknowledgements hold only this case's records; the
    // port set below overrides the fixture's.
    TestCollector collector;
    ASSERT_FALSE(collector.start());
    ForwardSettings s = settings(8, c.batchSize);
    s.port = collector.port();
    s.format = c.format;
    s.compression = c.compression;
    ForwardClient client(s);
    for (const LogObject& record : records) ASSERT_FALSE(client.post("app.x", kTime, record));
    ASSERT_FALSE(client.flush());
    EXPECT_EQ(collector.malformedCount(), 0u);
    for (const auto& m : collector.acknowledged()) EXPECT_EQ(m.mode, c.mode);
    std::vector<CollectedRecord> got = collector.acknowledgedRecords();
    ASSERT_EQ(got.size(), records.size());
    for (const CollectedRecord& r : got) {
      EXPECT_EQ(r.tag, "app.x");
      EXPECT_EQ(r.time, 1706544552);
      // Only the msgpack forms carry the sub-second part of kTime; the JSON forms are expected to
      // report -1.
      EXPECT_EQ(r.nanos, c.format == WireFormat::kMsgpack ? 345'000'000 : -1);
    }
    // The first case becomes the reference; every later form must decode to the same JSON text for
    // each record, in the same order.
    if (reference.empty()) {
      reference = got;
      continue;
    }
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].json, reference[i].json);
  }
}

TEST_F(ForwardWindowTest, ReceiptsRunOnceTheAcknowledgementArrives) {
  // kHold keeps the collector's answers back until releaseHeld().
  collector_.setMode(TestCollector::Mode::kHold);
  ForwardSettings s = settings(10);
  // A long ackTimeout keeps the held answers from timing out and starting a retry, which would
  // change the receipt count.
  s.ackTimeout = 120s;
  ForwardClient client(s);
  std::atomic<int> receipts{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(client.post("t", kTime, LogObject{{"i", i}}, [&] { ++receipts; }));
  }
  // All three messages have arrived and none is answered yet, so no receipt may have run.
  ASSERT_TRUE(collector_.waitForReceived(3));
  EXPECT_EQ(receipts, 0);
  collector_.releaseHeld();
  // Nobody posts or flushes: the client's own thread takes the answers.
  EXPECT_TRUE(testsupport::eventually([&] { return receipts == 3; }));
  ASSERT_FALSE(client.flush());
  // flush() runs no receipt a second time: each runs once per acknowledged record.
  EXPECT_EQ(receipts, 3);
}

TEST_F(ForwardWindowTest, WindowFullInBytesHoldsThePostUntilAnswersCome) {
  collector_.setMode(TestCollector::Mode::kHold);
  ForwardSettings s = settings(100);
  s.ackTimeout = 120s;
  // The 400-character records make each message several hundred bytes, so the third cannot fit
  // under 1000 until an answer frees room.
  s.windowBytes = 1000;  // two messages of the records below stay under it, three do not
  ForwardClient client(s);
  const LogObject record{{"msg", std::string(400, 'x')}};
  ASSERT_FALSE(client.post("t", kTime, record));
  ASSERT_FALSE(client.post("t", kTime, record));
  // The third post may block, so it runs on another thread while this one releases the held
  // answers.
  auto third = std::async(std::launch::async, [&] { return client.post("t", kTime, record); });
  ASSERT_TRUE(collector_.waitForReceived(3));
  // Written, and held until an answer makes room.
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  collector_.releaseHeld();
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  // Once room is made, the held post returns no error.
  EXPECT_FALSE(third.get());
}

TEST_F(ForwardWindowTest, ReceiptOfAWaitingPostRunsBeforeItReturnsAndNeverForAFailedOne) {
  // A window of one makes each post wait for its own acknowledgement before returning, so its
  // receipt has already run when it returns.
  ForwardSettings s = settings(1);
  // With one retry and the collector stopped, the second post gives up and returns an error.
  s.maxRetries = 1;
  ForwardClient client(s);
  int receipts = 0;
  ASSERT_FALSE(client.post("t", kTime, LogObject{{"i", 0}}, [&] { ++receipts; }));
  EXPECT_EQ(receipts, 1);

  collector_.stop();
  EXPECT_TRUE(client.post("t", kTime, LogObject{{"i", 1}}, [&] { ++receipts; }));
  ASSERT_FALSE(collector_.start());
  // The failed post's record was kept and now reaches the collector; its
  // receipt does not run.
  ASSERT_FALSE(client.flush());
  // Record 1 arrives after the collector restarts, but its receipt stays unrun: receipts is still
  // 1.
  EXPECT_EQ(acknowledgedSequence(), (std::vector<int>{0, 1}));
  EXPECT_EQ(receipts, 1);
}

TEST_F(ForwardWindowTest, OneWarningPerStallWithItsCauseAndOneLineWhenItEnds) {
  struct Case {
    TestCollector::Mode mode;
    const char* cause;
  };
  const Case cases[] = {
      {TestCollector::Mode::kAnswer, "refused"},  // the collector is down
      {TestCollector::Mode::kWrongChunk, "wrong acknowledgement"},
      {TestCollector::Mode::kSilent, "timed out"},
#ifndef _WIN32
      // Wine reports a reset as an orderly end (see TcpSocketTest).
      {TestCollector::Mode::kResetBeforeAnswer, "reset"},
#endif
      {TestCollector::Mode::kCloseBeforeAnswer, "closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    TestCollector collector;
    ASSERT_FALSE(collector.start());
    // For "refused", the collector is stopped before the client first connects and started again
    // from the third wait.
    bool down = std::string(c.cause) == "refused";
    if (down) collector.stop();
    collector.setMode(c.mode, 3);
    ForwardSettings s = settings(1);
    s.port = collector.port();
    // A short ackTimeout lets the silent collector time out quickly.
    s.ackTimeout = 100ms;
    int retries = 0;
    // Counts the client's retry waits; the post has to succeed after exactly three.
    s.wait = [&](milliseconds) {
      if (++retries == 3 && down) {
        ASSERT_FALSE(collector.start());
      }
    };
    testsupport::LogCapture log(agentlog::Level::kInfo);
    ForwardClient client(s);
    ASSERT_FALSE(client.post("t", kTime, LogObject{{"i", 1}}));
    EXPECT_EQ(retries, 3);
    std::vector<std::string> lines = log.take();
    // One stall gives one warning, naming the endpoint and the cause, and one line when it ends,
    // with the count of records that waited.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(std::string("warning: fluentd collector 127.0.0.1:") +
                            std::to_string(collector.port()) + " stalled (" + c.cause + "): "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("stalled; 1 records waited"), std::string::npos) << lines[1];
  }
}

TEST_F(ForwardWindowTest, OutputsRunReceiptsWhenTheirRecordIsDone) {
  testsupport::TempDir dir;
  File file("app.log", dir.path().string());
  // Open() and Send() return errors that are false on success.
  ASSERT_FALSE(file.Open());
  int fileReceipts = 0;
  LogObject line{{"msg", "x"}};
  // Send is called through the Output interface, as the agent calls its outputs.
  Output& asOutput = file;
  ASSERT_FALSE(asOutput.Send(line, kTime, "app", "", "", [&] { ++fileReceipts; }));
  // A file output runs the receipt before Send returns.
  EXPECT_EQ(fileReceipts, 1);

  collector_.setMode(TestCollector::Mode::kHold);
  Shipping shipping;
  shipping.maxInFlight = 4;
  // The callback adjusts the ForwardSettings built by Fluentd so that they aim at collector_.
  Fluentd fluentd("", 0, shipping, [this](ForwardSettings& s) { s.port = collector_.port(); });
  ASSERT_FALSE(fluentd.Open());
  std::atomic<int> receipts{0};
  for (int i = 0; i < 3; ++i) {
    LogObject record{{"i", i}};
    ASSERT_FALSE(fluentd.Send(record, kTime, "app", "m", "", [&] { ++receipts; }));
  }
  ASSERT_TRUE(collector_.waitForReceived(3));
  // Sent but held unanswered: no receipt yet.
  EXPECT_EQ(receipts, 0);
  collector_.releaseHeld();
  // Drain() returns only after all three are acknowledged and their receipts have run.
  ASSERT_FALSE(fluentd.Drain());
  EXPECT_EQ(receipts, 3);
  fluentd.Close();
}

}  // namespace
}  // namespace pelto::output
