// Several collectors: batches in turn, failover with nothing lost, checks
// before a failed server takes records again, standby servers.
#include "output/forward_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/agent_log.h"
#include "common/json_reader.h"
#include "output/fluentd.h"
#include "recorded_waits.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_collector.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;
using testsupport::CollectedRecord;
using testsupport::eventually;
using testsupport::TestCollector;
using namespace std::chrono_literals;

const TimePoint kTime{1706544552'345'000'000, 3600};

// The "i" of each record a collector acknowledged, in order.
std::vector<int> numbersAt(const TestCollector& collector) {
  std::vector<int> numbers;
  for (const CollectedRecord& r : collector.acknowledgedRecords()) {
    Result<Value> decoded = json::decodeValue(r.json);
    numbers.push_back(static_cast<int>(*decoded->asObject()->find("i")->asDouble()));
  }
  return numbers;
}

// How often each record's receipt ran, by "i".
class Receipts {
 public:
  Receipt forRecord(int i) {
    return [this, i] {
      std::lock_guard lock(mu_);
      ++runs_[i];
    };
  }
  std::map<int, int> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [i, runs] : runs_) n += static_cast<std::size_t>(runs);
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, int> runs_;
};

std::map<int, int> oncePerRecord(int n) {
  std::map<int, int> all;
  for (int i = 0; i < n; ++i) all[i] = 1;
  return all;
}

class ForwardPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestCollector& c : collectors_) ASSERT_FALSE(c.start());
  }

  // Checks of failed servers come within milliseconds; the waits of a pool
  // with no healthy server are recorded, not slept.
  ForwardSettings settings(int maxInFlight, int batchSize) {
    ForwardSettings s;
    s.retryWait = 20ms;
    s.maxRetryWait = 200ms;
    s.maxRetries = 3;
    s.maxInFlight = maxInFlight;
    s.batchSize = batchSize;
    s.flushInterval = 60s;
    s.wait = waits_.recorder();
    return s;
  }
  ForwardServer server(int i, bool standby = false) {
    return ForwardServer{"127.0.0.1", collectors_[i].port(), standby};
  }
  std::string endpoint(int i) { return "127.0.0.1:" + std::to_string(collectors_[i].port()); }

  // Posts records from..to-1 of tag "t".
  void post(ForwardPool& pool, int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_FALSE(pool.post("t", kTime, LogObject{{"i", i}}, receipts_.forRecord(i))) << i;
    }
  }

  TestCollector collectors_[2];
  Receipts receipts_;
  RecordedWaits waits_;
};

TEST_F(ForwardPoolTest, BatchesGoToTheActiveServersInTurnAndEachRecordArrivesOnce) {
  struct Case {
    int maxInFlight, batchSize;
  };
  const Case cases[] = {{1, 1}, {10, 5}};
  int from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batchSize);
    ForwardPool pool(settings(c.maxInFlight, c.batchSize), {server(0), server(1)});
    ASSERT_FALSE(pool.connect());
    const int n = 8 * c.batchSize;
    post(pool, from, from + n);
    ASSERT_FALSE(pool.flush());

    // Batch k went to collector k % 2, whole.
    for (int k = 0; k < 8; ++k) {
      std::vector<int> at = numbersAt(collectors_[k % 2]);
      int first = from + k * c.batchSize;
      for (int i = first; i < first + c.batchSize; ++i) {
        EXPECT_EQ(std::count(at.begin(), at.end(), i), 1) << i;
      }
    }
    from += n;
  }
  EXPECT_EQ(numbersAt(collectors_[0]).size() + numbersAt(collectors_[1]).size(),
            static_cast<std::size_t>(from));
  EXPECT_EQ(receipts_.runs(), oncePerRecord(from));
}

TEST_F(ForwardPoolTest, RefusingServerIsSkippedUntilACheckShowsItHealthyAgain) {
  testsupport::LogCapture log(agentlog::Level::kInfo);
  collectors_[0].stop();
  ForwardPool pool(settings(1, 1), {server(0), server(1)});
  ASSERT_FALSE(pool.connect());
  post(pool, 0, 20);
  ASSERT_FALSE(pool.flush());
  EXPECT_EQ(collectors_[1].acknowledgedRecordCount(), 20u);
  EXPECT_EQ(receipts_.runs(), oncePerRecord(20));
  EXPECT_TRUE(waits_.all().empty());  // a healthy server was always at hand
  auto entries = log.entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].level, "warning");
  EXPECT_EQ(entries[0].msg.rfind("fluentd collector " + endpoint(0) + " failed: ", 0), 0u)
      << entries[0].msg;
  EXPECT_NE(entries[0].msg.find("; sending to " + endpoint(1)), std::string::npos)
      << entries[0].msg;

  // Back: once its check passes it takes every other record again.
  ASSERT_FALSE(collectors_[0].start());
  int next = 20;
  ASSERT_TRUE(eventually([&] {
    post(pool, next, next + 1);
    ++next;
    return collectors_[0].acknowledgedRecordCount() > 0;
  }));
  post(pool, next, next + 10);
  next += 10;
  ASSERT_FALSE(pool.flush());
  EXPECT_GE(collectors_[0].acknowledgedRecordCount(), 5u);
  EXPECT_EQ(collectors_[0].acknowledgedRecordCount() + collectors_[1].acknowledgedRecordCount(),
            static_cast<std::size_t>(next));
  EXPECT_EQ(receipts_.runs(), oncePerRecord(next));
  EXPECT_TRUE(log.contains("fluentd collector " + endpoint(0) + " is healthy again"));
}

TEST_F(ForwardPoolTest, ServerThatAcceptsButNeverAnswersStaysUnhealthyThroughItsChecks) {
  testsupport::LogCapture log(agentlog::Level::kInfo);
  collectors_[0].setMode(TestCollector::Mode::kSilent);
  ForwardSettings s = settings(1, 1);
  s.ackTimeout = 100ms;
  ForwardPool pool(s, {server(0), server(1)});
  ASSERT_FALSE(pool.connect());
  // The first record sent to the silent server fails it; its checks then
  // connect every time, and must still not let it take records again.
  int next = 0;
  const std::size_t before = collectors_[0].receivedCount();
  ASSERT_TRUE(eventually([&] {
    post(pool, next, next + 1);
    ++next;
    return collectors_[0].receivedCount() >= before + 4;
  }));
  ASSERT_FALSE(pool.flush());
  EXPECT_EQ(collectors_[0].acknowledgedCount(), 0u);
  EXPECT_EQ(collectors_[1].acknowledgedRecordCount(), static_cast<std::size_t>(next));
  EXPECT_EQ(receipts_.runs(), oncePerRecord(next));
  // What the silent server read after the first record were checks, not records.
  std::size_t records = 0;
  for (const auto& m : collectors_[0].received()) records += m.size;
  EXPECT_LE(records, 1u);
  EXPECT_FALSE(log.contains("fluentd collector " + endpoint(0) + " is healthy again"));
}

TEST_F(ForwardPoolTest, ConnectionLostMidWindowSendsItsUnacknowledgedMessagesToTheOther) {
  // The first collector acknowledges 10 messages, then ends the connection
  // instead of answering, while up to 50 are in flight.
  collectors_[0].setMode(TestCollector::Mode::kCloseBeforeAnswer, 1, 10);
  ForwardPool pool(settings(50, 1), {server(0), server(1)});
  ASSERT_FALSE(pool.connect());
  post(pool, 0, 200);
  ASSERT_FALSE(pool.flush());

  std::vector<int> all = numbersAt(collectors_[0]);
  std::vector<int> second = numbersAt(collectors_[1]);
  all.insert(all.end(), second.begin(), second.end());
  for (int i = 0; i < 200; ++i) EXPECT_GE(std::count(all.begin(), all.end(), i), 1) << i;
  EXPECT_EQ(receipts_.runs(), oncePerRecord(200));
  // More than its own half went to the second collector: it took over what
  // the first had not acknowledged.
  EXPECT_GT(collectors_[1].acknowledgedRecordCount(), 100u);
}

TEST_F(ForwardPoolTest, FailureTheClientsThreadFindsMovesItsMessagesWithoutAnotherPost) {
  collectors_[0].setMode(TestCollector::Mode::kSilent);
  ForwardSettings s = settings(10, 1);
  s.ackTimeout = 300ms;
  ForwardPool pool(s, {server(0), server(1)});
  ASSERT_FALSE(pool.connect());
  post(pool, 0, 10);
  // Half of them wait on the silent collector; nobody posts or flushes.
  EXPECT_TRUE(eventually([&] { return receipts_.count() == 10; }));
  EXPECT_EQ(receipts_.runs(), oncePerRecord(10));
  std::vector<int> at = numbersAt(collectors_[1]);
  std::sort(at.begin(), at.end());
  EXPECT_EQ(at.size(), 10u);
}

TEST_F(ForwardPoolTest, StandbyTakesRecordsOnlyWhileNoActiveServerIsHealthy) {
  ForwardPool pool(settings(1, 1), {server(0, true), server(1)});
  ASSERT_FALSE(pool.connect());
  post(pool, 0, 10);
  EXPECT_EQ(collectors_[0].acknowledgedRecordCount(), 0u);
  EXPECT_EQ(collectors_[1].acknowledgedRecordCount(), 10u);

  collectors_[1].stop();
  post(pool, 10, 30);
  EXPECT_EQ(collectors_[0].acknowledgedRecordCount(), 20u);

  // The active one back: new records go to it again.
  ASSERT_FALSE(collectors_[1].start());
  int next = 30;
  ASSERT_TRUE(eventually([&] {
    post(pool, next, next + 1);
    ++next;
    return collectors_[1].acknowledgedRecordCount() > 10;
  }));
  std::size_t standby = collectors_[0].acknowledgedRecordCount();
  post(pool, next, next + 10);
  next += 10;
  EXPECT_EQ(collectors_[0].acknowledgedRecordCount(), standby);
  EXPECT_EQ(receipts_.runs(), oncePerRecord(next));
}

TEST_F(ForwardPoolTest, WithEveryServerDownWaitsAsOneClientDoesThenFailsAndKeepsTheMessages) {
  testsupport::LogCapture log(agentlog::Level::kInfo);
  ForwardPool pool(settings(10, 1), {server(0), server(1)});
  ASSERT_FALSE(pool.connect());
  post(pool, 0, 4);
  collectors_[0].stop();
  collectors_[1].stop();

  // The written messages fail with their connections, and the next post
  // finds no server: three rounds of checks, then the error.
  Error err;
  for (int i = 4; i < 20 && !err; ++i) {
    err = pool.post("t", kTime, LogObject{{"i", i}}, receipts_.forRecord(i));
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("gave up after 3 retries"), std::string::npos) << err.message();
  EXPECT_EQ(waits_.all(), (std::vector<long long>{20, 40, 80}));
  std::size_t stalled = 0;
  for (const auto& e : log.entries()) stalled += e.msg.find(" stalled (") != std::string::npos;
  EXPECT_EQ(stalled, 1u);

  // Nothing was dropped: a server back, the flush sends what the pool held.
  ASSERT_FALSE(collectors_[1].start());
  ASSERT_FALSE(pool.flush());
  std::vector<int> at = numbersAt(collectors_[0]);
  std::vector<int> second = numbersAt(collectors_[1]);
  at.insert(at.end(), second.begin(), second.end());
  std::map<int, int> runs = receipts_.runs();
  for (int i = 0; i < 4; ++i) EXPECT_GE(std::count(at.begin(), at.end(), i), 1) << i;
  // Every post that succeeded got its receipt; the failed one did not.
  int failed = static_cast<int>(runs.size());
  EXPECT_EQ(runs, oncePerRecord(failed));
  EXPECT_GE(failed, 4);
}

TEST_F(ForwardPoolTest, RecordNoCollectorCanTakeFailsItsPostAloneAndNoServerIsLeftOut) {
  testsupport::LogCapture log(agentlog::Level::kInfo);
  ForwardPool pool(settings(1, 1), {server(0), server(1)});
  ASSERT_FALSE(pool.connect());
  EXPECT_TRUE(pool.post("t", kTime, LogObject{{"i", 0}, {"n", std::nan("")}}));
  post(pool, 1, 5);
  EXPECT_EQ(numbersAt(collectors_[0]), (std::vector<int>{1, 3}));
  EXPECT_EQ(numbersAt(collectors_[1]), (std::vector<int>{2, 4}));
  EXPECT_TRUE(log.entries().empty()) << log.lines().front();
}

TEST_F(ForwardPoolTest, FluentdOutputWithServersShipsThroughAPool) {
  Fluentd fluentd({server(0), server(1)}, Shipping{},
                  [this](ForwardSettings& s) { s.wait = settings(1, 1).wait; });
  EXPECT_EQ(fluentd.collector().port, collectors_[0].port());
  ASSERT_FALSE(fluentd.Open());
  for (int i = 0; i < 4; ++i) {
    LogObject record{{"i", i}};
    ASSERT_FALSE(fluentd.Send(record, kTime, "t", "", "", receipts_.forRecord(i)));
  }
  ASSERT_FALSE(fluentd.Drain());
  EXPECT_EQ(numbersAt(collectors_[0]), (std::vector<int>{0, 2}));
  EXPECT_EQ(numbersAt(collectors_[1]), (std::vector<int>{1, 3}));
  fluentd.Close();
}

}  // namespace
}  // namespace pelto::output
