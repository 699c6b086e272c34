/*
 * Drives the Fluentd output against an in-process test collector and checks what the collector
 * received and acknowledged. Each fixture test builds its output through output(), which points
 * the client at the collector's port and records retry waits instead of sleeping them, so retries
 * can be counted. The tests run Open, Send, Close and Interrupt in fixed orders and from several
 * threads. They show that the client is counted open per routine, survives a refused Open, and
 * stops retrying once closed. Other tests cover the fields Send writes into the record and the
 * full time text used in the give-up warning.
 */
#include "output/fluentd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/agent_log.h"
#include "platform/tcp_socket.h"
#include "recorded_waits.h"
#include "support/log_capture.h"
#include "support/test_collector.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;
using testsupport::TestCollector;
using namespace std::chrono_literals;

// 2024-01-29T17:09:12.345+01:00
const TimePoint kTime{1706544552'345'000'000, 3600};

// One collector per test, started before the test body; start returns an Error that converts to
// false on success.
class FluentdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(collector_.start()); }

  // A Fluentd output on the collector whose retry waits are recorded, not
  // slept.
  std::unique_ptr<Fluentd> output() {
    // Empty host and port 0 go in so the callback can check that they reach the client settings
    // unchanged and the client picks its own defaults; only the port and the wait function are
    // replaced.
    return std::make_unique<Fluentd>("", 0, [this](ForwardSettings& s) {
      EXPECT_EQ(s.host, "");  // the defaults are the client's
      EXPECT_EQ(s.port, 0);
      s.port = collector_.port();
      s.wait = waits_.recorder();
    });
  }

  // Keeps every message received and acknowledged, so tests compare wire text and count
  // connections.
  TestCollector collector_;
  // Collects each retry wait the client asks for; an empty list means no send was retried.
  RecordedWaits waits_;
};

// A zero in connectTimeout or maxRetryWait means "use the client's default", which ForwardClient
// resolves when it is built.
TEST_F(FluentdTest, ClientSettingsFollowTheOutputEntry) {
  Fluentd fluentd("collector.example", 24225);
  EXPECT_EQ(fluentd.collector().host, "collector.example");
  EXPECT_EQ(fluentd.collector().port, 24225);
  ForwardSettings s = fluentd.clientSettings();
  EXPECT_EQ(s.host, "collector.example");
  EXPECT_EQ(s.port, 24225);
  EXPECT_EQ(s.connectTimeout, 0ms);  // the client's 3 s
  EXPECT_EQ(s.writeTimeout, 2000ms);
  EXPECT_EQ(s.ackTimeout, kAckTimeout);
  EXPECT_EQ(s.retryWait, 5000ms);
  EXPECT_EQ(s.maxRetries, 10);
  EXPECT_EQ(s.maxRetryWait, 0ms);  // the client's 60 s
  // Building the client is what turns the zero time-outs into 3000 ms and 60000 ms.
  ForwardClient client(s);
  EXPECT_EQ(client.settings().connectTimeout, 3000ms);
  EXPECT_EQ(client.settings().maxRetryWait, 60000ms);
  EXPECT_EQ(ForwardClient(ForwardSettings{}).settings().host, "127.0.0.1");
  EXPECT_EQ(ForwardClient(ForwardSettings{}).settings().port, 24224);
}

TEST_F(FluentdTest, MachineIdAndFileNameAreSetOnlyWhenGiven) {
  struct Case {
    std::string machineId, fileName, record;
  };
  // Worked case: with machineId "" the record keeps machine_id "old"; with "m1" it is overwritten.
  // fileName is added only when it is non-empty. Keys appear in byte order, so fileName comes
  // before machine_id, which comes before msg.
  const Case cases[] = {
      {"", "", R"({"machine_id":"old","msg":"x"})"},
      {"m1", "", R"({"machine_id":"m1","msg":"x"})"},
      {"", "app.log", R"({"fileName":"app.log","machine_id":"old","msg":"x"})"},
      {"m1", "app.log", R"({"fileName":"app.log","machine_id":"m1","msg":"x"})"},
  };
  auto fluentd = output();
  ASSERT_FALSE(fluentd->Open());
  for (const Case& c : cases) {
    LogObject record{{"msg", "x"}, {"machine_id", "old"}};
    ASSERT_FALSE(fluentd->Send(record, kTime, "app", c.machineId, c.fileName));
    // The newest acknowledged message belongs to this case, because each Send returns only after
    // its acknowledgement.
    std::string text = collector_.acknowledged().back().text;
    // Message-mode frame: tag, then whole seconds (kTime's nanoseconds truncated to 1706544552),
    // then the record, then an options map. The chunk id is random, so it is taken from what the
    // collector saw.
    EXPECT_EQ(text, R"(["app",1706544552,)" + c.record + R"(,{"chunk":")" +
                        collector_.acknowledged().back().chunk + R"("}])");
    // The caller's record carries the fields too.
    EXPECT_EQ(record.contains("fileName"), !c.fileName.empty());
  }
}

// Both outputs send the same LogObject. The first Send writes machine_id and fileName into it, so
// the second one, given empty values, still ships them.
TEST_F(FluentdTest, SecondOutputUnderOneTagSeesTheFieldsTheFirstSet) {
  auto first = output();
  auto second = output();
  ASSERT_FALSE(first->Open());
  ASSERT_FALSE(second->Open());
  LogObject record{{"msg", "x"}};
  ASSERT_FALSE(first->Send(record, kTime, "app", "m1", "a.log"));
  ASSERT_FALSE(second->Send(record, kTime, "app", "", ""));
  auto got = collector_.acknowledged();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].recordText, R"({"fileName":"a.log","machine_id":"m1","msg":"x"})");
  // Each output opened its own connection.
  EXPECT_EQ(collector_.connectionCount(), 2u);
}

// A refused Open is reported but leaves the client usable, so a later Send connects once the
// collector is back.
TEST_F(FluentdTest, OpenReportsARefusedConnectionAndKeepsTheClient) {
  collector_.stop();
  auto fluentd = output();
  Error err = fluentd->Open();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ErrorCode::kConnectionRefused) << err.message();

  ASSERT_FALSE(collector_.start());
  LogObject record{{"msg", "x"}};
  EXPECT_FALSE(fluentd->Send(record, kTime, "app", "", ""));
  EXPECT_EQ(collector_.acknowledgedCount(), 1u);
}

// The retry count comes from Fluentd's maxRetries of 10; the waits are only recorded, so the test
// does not sleep through the backoff.
TEST_F(FluentdTest, SendReturnsTheErrorOnceTheRetriesAreUsedUp) {
  testsupport::LogCapture log(agentlog::Level::kInfo);
  auto fluentd = output();
  ASSERT_FALSE(fluentd->Open());
  collector_.stop();

  LogObject record{{"msg", "x"}};
  Error err = fluentd->Send(record, kTime, "app.tag", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(waits_.all().size(), 10u);
  // One line when the collector stopped answering (the connection it had
  // ended first: reset or closed), not one per retry; one when the client
  // gave up.
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, "warning");
  EXPECT_EQ(
      entries[0].msg.rfind(
          "fluentd collector 127.0.0.1:" + std::to_string(collector_.port()) + " stalled (", 0),
      0u)
      << entries[0].msg;
  EXPECT_EQ(entries[1].level, "warning");
  // The time in the warning is formatTimeInFull(kTime), the same text as the first case of
  // RecordTimeInFull.
  EXPECT_EQ(entries[1].msg,
            "fluentd sending error in app.tag at 2024-01-29 17:09:12.345 +0100 +0100");
}

TEST_F(FluentdTest, SendFailsAfterCloseUntilOpenedAgain) {
  testsupport::LogCapture log(agentlog::Level::kInfo);
  LogObject record{{"msg", "x"}};
  // Never opened and not built through output(): the Send must fail without any connection or
  // retry.
  Fluentd unprepared("", collector_.port());
  EXPECT_TRUE(unprepared.Send(record, kTime, "app", "", ""));

  auto fluentd = output();
  ASSERT_FALSE(fluentd->Open());
  fluentd->Close();
  EXPECT_TRUE(fluentd->Send(record, kTime, "app", "", ""));
  EXPECT_TRUE(waits_.all().empty());  // a closed client does not retry
  // The two refused sends together leave two log entries.
  EXPECT_EQ(log.entries().size(), 2u);

  // Opening again after Close restores sending; only this last send reaches the collector.
  ASSERT_FALSE(fluentd->Open());
  EXPECT_FALSE(fluentd->Send(record, kTime, "app", "", ""));
  EXPECT_EQ(collector_.acknowledgedCount(), 1u);
}

// The routines of one input entry share its outputs: one that ends must not
// end the others' sends, nor drop what they have in flight; an interrupt
// ends them all.
TEST_F(FluentdTest, ARoutineThatClosesLeavesTheOthersSending) {
  // Open is counted per routine: after two Opens and one Close the client is still open, and the
  // second Open reused the first connection.
  auto fluentd = output();
  ASSERT_FALSE(fluentd->Open());
  ASSERT_FALSE(fluentd->Open());
  fluentd->Close();
  LogObject record{{"msg", "x"}};
  EXPECT_FALSE(fluentd->Send(record, kTime, "app", "", ""));
  EXPECT_EQ(collector_.connectionCount(), 1u);

  // Interrupt makes sends fail even while an Open is outstanding. The Close after it balances the
  // remaining Open, so a fresh Open starts sending again, and the final Close brings the count to
  // zero.
  fluentd->Interrupt();
  EXPECT_TRUE(fluentd->Send(record, kTime, "app", "", ""));
  fluentd->Close();
  ASSERT_FALSE(fluentd->Open());
  EXPECT_FALSE(fluentd->Send(record, kTime, "app", "", ""));
  fluentd->Close();
  EXPECT_TRUE(fluentd->Send(record, kTime, "app", "", ""));
  EXPECT_EQ(collector_.acknowledgedCount(), 2u);
}

TEST(FluentdTimeTest, RecordTimeInFull) {
  struct Case {
    TimePoint time;
    std::string text;
  };
  // The fraction is printed without trailing zeros (.345, .12) and left out when it is zero.
  // Offset 0 is named UTC, any other offset repeats as its own zone name. -12600 s gives -0330,
  // and -1 ns lands one nanosecond before the epoch with nine digits.
  const Case cases[] = {
      {{1706544552'345'000'000, 3600}, "2024-01-29 17:09:12.345 +0100 +0100"},
      {{1706544552'000'000'000, 0}, "2024-01-29 16:09:12 +0000 UTC"},
      {{1706544552'000'000'001, -12600}, "2024-01-29 12:39:12.000000001 -0330 -0330"},
      {{1706544552'120'000'000, 19800}, "2024-01-29 21:39:12.12 +0530 +0530"},
      {{-1, 0}, "1969-12-31 23:59:59.999999999 +0000 UTC"},
      {{1709164800'000'000'000, -3600}, "2024-02-28 23:00:00 -0100 -0100"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatTimeInFull(c.time), c.text);
}

// Several routines share one output: every post gets its own
// acknowledgement, while others open it.
TEST_F(FluentdTest, ConcurrentSendsWhileOthersOpen) {
  auto fluentd = output();
  ASSERT_FALSE(fluentd->Open());
  // Four threads each send 100 records while a fifth calls Open 20 times. Each Open adds a
  // reference that is never closed, which keeps the output open throughout.
  constexpr int kThreads = 4;
  constexpr int kRecords = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i) {
        LogObject record{{"t", t}, {"i", i}};
        if (fluentd->Send(record, kTime, "app", "m", "")) ++failures;
      }
    });
  }
  std::thread replacer([&] {
    for (int i = 0; i < 20; ++i) {
      if (fluentd->Open()) ++failures;
    }
  });
  for (auto& s : senders) s.join();
  replacer.join();

  EXPECT_EQ(failures.load(), 0);
  // No send was retried, so no message was lost to the concurrent Opens.
  EXPECT_TRUE(waits_.all().empty());
  std::map<std::pair<double, double>, int> seen;
  for (const auto& m : collector_.acknowledged()) {
    // Numbers come back from the collector as doubles, so the (t, i) key uses doubles.
    ++seen[{*m.record.find("t")->asDouble(), *m.record.find("i")->asDouble()}];
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kRecords});
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1);
  // Exactly 400 received and each pair acknowledged once: nothing was resent or duplicated.
  EXPECT_EQ(collector_.receivedCount(), std::size_t{kThreads * kRecords});
}

TEST_F(FluentdTest, CloseWhileOthersSendEndsTheirSends) {
  auto fluentd = output();
  ASSERT_FALSE(fluentd->Open());
  std::atomic<int> stopped{0};
  std::vector<std::thread> senders;
  // Three senders loop until a Send fails; only Close can end them before the bound.
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      // Bounded: Close comes long before the last record.
      for (int i = 0; i < 100000; ++i) {
        LogObject record{{"i", i}};
        if (fluentd->Send(record, kTime, "app", "", "")) break;
      }
      ++stopped;
    });
  }
  // Waiting for 50 acknowledgements makes sure sends are under way when Close arrives.
  ASSERT_TRUE(collector_.waitForAcknowledged(50));
  fluentd->Close();
  for (auto& s : senders) s.join();
  EXPECT_EQ(stopped.load(), 3);
  // A closed client fails sends at once rather than retrying.
  EXPECT_TRUE(waits_.all().empty());
}

}  // namespace
}  // namespace pelto::output
