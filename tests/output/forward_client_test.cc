/*
 * Checks the parts behind the forward client. AckReader finds collector answers in a byte stream
 * cut at any point and rejects answers that are not acknowledgements or that exceed its bound.
 * ForwardBatch encodes records into JSON or msgpack messages, and ChunkIds produces the id each
 * message carries. ForwardClient posts to a TestCollector that can be put into misbehaving modes;
 * ForwardClientTest records its retry waits so backoff sequences are checked without sleeping. Raw
 * sockets, async posts and an address-space probe cover the bounds on answers, writes, memory and
 * closing.
 */
#include "output/forward_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <msgpack.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics.h"
#include "output/output_metrics.h"
#include "platform/tcp_socket.h"
#include "recorded_waits.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_collector.h"

namespace pelto::output {
namespace {

using std::chrono::milliseconds;
using testsupport::TestCollector;
using namespace std::chrono_literals;

// 2024-01-29T16:09:12.345Z
constexpr std::int64_t kSeconds = 1706544552;
// Sealed messages carry whole seconds, so this time encodes as kSeconds.
const TimePoint kTime{kSeconds * 1'000'000'000 + 345'000'000, 3600};

// Drains the reader. An error stops the loop and is stored in failure if one was given; an empty
// optional means no complete answer is buffered yet. The ids found before the stop are returned
// either way.
std::vector<std::string> readAll(AckReader& reader, Error* failure = nullptr) {
  std::vector<std::string> ids;
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) {
      if (failure != nullptr) *failure = next.error();
      return ids;
    }
    if (!next->has_value()) return ids;
    ids.push_back(**next);
  }
}

TEST(AckReaderTest, FindsEachAnswerWhereverTheReadsCutTheStream) {
  // The third answer hides a closing brace inside strings and nested values and escapes a quote in
  // its id. The reader has to track strings and nesting rather than scan for braces.
  const std::string stream = R"({"ack":"a1=="}{"ack":"b2=="} {"x":[1,{"y":"}"}],"ack":"c\"}"})"
                             "\r\n";
  // Every split point, including 0 and the full length, must yield the same three ids in order.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    AckReader reader;
    ASSERT_FALSE(reader.feed(std::string_view(stream).substr(0, cut)));
    std::vector<std::string> ids = readAll(reader);
    ASSERT_FALSE(reader.feed(std::string_view(stream).substr(cut)));
    for (std::string& id : readAll(reader)) ids.push_back(std::move(id));
    EXPECT_EQ(ids, (std::vector<std::string>{"a1==", "b2==", "c\"}"}));
    EXPECT_FALSE(reader.pending());  // blanks after the last answer do not count
  }
}

TEST(AckReaderTest, AnswersThatAreNotAcknowledgementsAreErrors) {
  for (std::string_view answer :
       {R"(["ack","a"])", "ack", R"({"ack":1})", R"({"nack":"a"})", R"({"ack":"a",})"}) {
    SCOPED_TRACE(answer);
    AckReader reader;
    ASSERT_FALSE(reader.feed(answer));
    Error failure;
    EXPECT_TRUE(readAll(reader, &failure).empty());
    EXPECT_TRUE(failure);
  }
}

// Msgpack answers whose headers announce far more than an acknowledgement
// holds: an array of 2^28 elements (6.4 GB of parser objects), and arrays of
// 2^20 nested 800 deep within 4 KB (24 MB more with each level).
std::vector<std::pair<const char*, std::string>> hugeAnswers() {
  // Each pair gives a trace name and the raw bytes sent as the collector's whole answer.
  return {{"one huge header", std::string("\xdd\x10\x00\x00\x00", 5)},
          {"nested headers", [] {
             std::string bomb;
             for (int i = 0; i < 800; ++i) bomb += std::string("\xdd\x00\x10\x00\x00", 5);
             return bomb;
           }()}};
}

// A HELO greeting is reported as kUnaskedGreeting, and its message must not contain the nonce's
// text.
TEST(AckReaderTest, ASharedKeyGreetingIsTypedWithoutItsBytesInEitherForm) {
  msgpack::sbuffer helo;
  msgpack::packer<msgpack::sbuffer> packer(helo);
  packer.pack_array(2);
  packer.pack(std::string("HELO"));
  packer.pack_map(1);
  packer.pack(std::string("nonce"));
  packer.pack(std::string("\x01\x02binary"));
  const std::string greeting(helo.data(), helo.size());
  for (WireFormat format : {WireFormat::kJson, WireFormat::kMsgpack}) {
    // Cut anywhere: a partial greeting waits for the rest rather than
    // failing as an answer of another kind.
    for (std::size_t cut = 1; cut <= greeting.size(); ++cut) {
      SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " cut at " + std::to_string(cut));
      AckReader reader(format);
      ASSERT_FALSE(reader.feed(std::string_view(greeting).substr(0, cut)));
      auto first = reader.next();
      // If the partial greeting already gives an error, that error is the one checked. Otherwise
      // the reader reports no answer yet and gets the rest.
      if (first.ok()) {
        EXPECT_FALSE(first->has_value());
        ASSERT_FALSE(reader.feed(std::string_view(greeting).substr(cut)));
      }
      auto next = first.ok() ? reader.next() : first;
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().code(), ErrorCode::kUnaskedGreeting);
      EXPECT_EQ(next.error().message().find("binary"), std::string::npos);
    }
  }
}

TEST(AckReaderTest, MsgpackHeadersAskingForMoreThanAnAcknowledgementAreErrors) {
  for (const auto& [name, bytes] : hugeAnswers()) {
    SCOPED_TRACE(name);
    AckReader reader(WireFormat::kMsgpack);
    ASSERT_FALSE(reader.feed(bytes));
    Error failure;
    EXPECT_TRUE(readAll(reader, &failure).empty());
    // The huge headers are refused before anything is allocated for them, with the same text the
    // client logs.
    EXPECT_NE(failure.message().find("unexpected answer from collector"), std::string::npos)
        << failure.message();
  }
  // What a collector adds beside the id still passes.
  msgpack::sbuffer buffer;
  msgpack::packer<msgpack::sbuffer> packer(buffer);
  packer.pack_map(2);
  packer.pack(std::string_view("ack"));
  packer.pack(std::string_view("a1=="));
  packer.pack(std::string_view("extra"));
  // A map with an extra key and array beside ack still gives its id.
  packer.pack(std::vector<int>{1, 2, 3});
  AckReader reader(WireFormat::kMsgpack);
  ASSERT_FALSE(reader.feed(std::string_view(buffer.data(), buffer.size())));
  EXPECT_EQ(readAll(reader), std::vector<std::string>{"a1=="});
}

TEST(AckReaderTest, KeepsAtMostTheBoundWhileAnAnswerIsIncomplete) {
  AckReader reader;
  // The opening "{"ack":"" is 8 bytes, so this feed fills exactly kMaxAckBytes. room() drops to 0,
  // and one more byte is refused.
  std::string opening = "{\"ack\":\"" + std::string(kMaxAckBytes - 8, 'x');
  ASSERT_FALSE(reader.feed(opening));
  EXPECT_FALSE(reader.next()->has_value());
  EXPECT_EQ(reader.room(), 0u);
  EXPECT_TRUE(reader.feed("x"));
  // Consumed answers free their room.
  reader.clear();
  ASSERT_FALSE(reader.feed(R"({"ack":"a"})"));
  EXPECT_EQ(**reader.next(), "a");
  EXPECT_EQ(reader.room(), kMaxAckBytes);
}

TEST(MessageTest, TimeInWholeSecondsRoundedDown) {
  struct Case {
    std::int64_t nanos;
    std::string seconds;
  };
  for (const Case& c : {Case{kSeconds * 1'000'000'000 + 999'999'999, "1706544552"},
                        Case{kSeconds * 1'000'000'000, "1706544552"}, Case{-1, "-1"},
                        Case{-1'500'000'000, "-2"}, Case{0, "0"}}) {
    // The third argument selects message mode: one record per frame with no entries array.
    ForwardBatch batch(WireFormat::kJson, Compression::kNone, true);
    ASSERT_FALSE(batch.add(TimePoint{c.nanos, 3600}, LogObject{{"k", 1}}));
    auto message = batch.seal("a.b", "id==");
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(*message, R"(["a.b",)" + c.seconds + R"(,{"k":1},{"chunk":"id=="}])");
    // Sealing empties the batch.
    EXPECT_TRUE(batch.empty());
  }
}

TEST(MessageTest, UnencodableRecordLeavesTheBatchAsItWas) {
  for (WireFormat format : {WireFormat::kJson, WireFormat::kMsgpack}) {
    ForwardBatch batch(format, Compression::kNone, false);
    ASSERT_FALSE(batch.add(kTime, LogObject{{"n", 1}}));
    std::size_t bytes = batch.bytes();
    // NaN and infinity cannot be encoded, so add fails and the record count and byte size stay as
    // they were.
    EXPECT_TRUE(batch.add(kTime, LogObject{{"a", "x"}, {"n", std::nan("")}}));
    EXPECT_TRUE(
        batch.add(kTime, LogObject{{"l", List{1, std::numeric_limits<double>::infinity()}}}));
    EXPECT_EQ(batch.records(), 1u);
    EXPECT_EQ(batch.bytes(), bytes);
  }
  ForwardBatch json(WireFormat::kJson, Compression::kNone, false);
  ASSERT_FALSE(json.add(kTime, LogObject{{"n", 1}}));
  EXPECT_TRUE(json.add(kTime, LogObject{{"n", std::nan("")}}));
  // Forward mode wraps entries as [seconds, record] pairs, and the options carry the record count
  // as size.
  EXPECT_EQ(*json.seal("t", "id"), R"(["t",[[1706544552,{"n":1}]],{"chunk":"id","size":1}])");
}

// A batch holding a record of megabytes is sealed where it was encoded;
// the message is the one a small batch gives, and the batch takes records
// again afterwards.
TEST(MessageTest, LargeBatchSealsIntoTheSameFrameAsASmallOne) {
  // One byte past kLargeEntries makes the batch take its large-record path.
  const std::string big(ForwardBatch::kLargeEntries + 1, 'x');
  const std::string seconds = std::to_string(kSeconds);
  for (bool messageMode : {true, false}) {
    SCOPED_TRACE(messageMode ? "JSON, message mode" : "JSON, forward mode");
    ForwardBatch batch(WireFormat::kJson, Compression::kNone, messageMode);
    ASSERT_FALSE(batch.add(kTime, LogObject{{"big", big}}));
    auto message = batch.seal("t", "id");
    ASSERT_TRUE(message.ok());
    const std::string record = R"({"big":")" + big + R"("})";
    EXPECT_EQ(*message, messageMode ? R"(["t",)" + seconds + "," + record + R"(,{"chunk":"id"}])"
                                    : R"(["t",[[)" + seconds + "," + record +
                                          R"(]],{"chunk":"id","size":1}])");
    EXPECT_TRUE(batch.empty());
    ASSERT_FALSE(batch.add(kTime, LogObject{{"k", 1}}));
    EXPECT_EQ(*batch.seal("t", "id"),
              messageMode ? R"(["t",)" + seconds + R"(,{"k":1},{"chunk":"id"}])"
                          : R"(["t",[[)" + seconds + R"(,{"k":1}]],{"chunk":"id","size":1}])");
  }
  // In msgpack the second element is binary entries. Uncompressed, its size equals batch.bytes();
  // gzipped, the repeated x's shrink below one hundredth of that.
  for (Compression compression : {Compression::kNone, Compression::kGzip}) {
    SCOPED_TRACE(compression == Compression::kGzip ? "msgpack, gzip" : "msgpack");
    ForwardBatch batch(WireFormat::kMsgpack, compression, false);
    ASSERT_FALSE(batch.add(kTime, LogObject{{"big", big}}));
    ASSERT_FALSE(batch.add(kTime, LogObject{{"k", 1}}));
    const std::size_t entries = batch.bytes();
    auto message = batch.seal("t", "id");
    ASSERT_TRUE(message.ok());
    EXPECT_TRUE(batch.empty());
    msgpack::object_handle handle = msgpack::unpack(message->data(), message->size());
    const msgpack::object& frame = handle.get();
    ASSERT_EQ(frame.type, msgpack::type::ARRAY);
    ASSERT_EQ(frame.via.array.size, 3u);
    EXPECT_EQ(frame.via.array.ptr[0].as<std::string>(), "t");
    ASSERT_EQ(frame.via.array.ptr[1].type, msgpack::type::BIN);
    if (compression == Compression::kNone) {
      EXPECT_EQ(frame.via.array.ptr[1].via.bin.size, entries);
    } else {
      EXPECT_LT(frame.via.array.ptr[1].via.bin.size, entries / 100);
    }
    const auto options = frame.via.array.ptr[2].as<std::map<std::string, msgpack::object>>();
    EXPECT_EQ(options.at("chunk").as<std::string>(), "id");
    EXPECT_EQ(options.at("size").as<int>(), 2);
  }
}

// 16 bytes in base64 take 22 characters plus "==" padding, so every id is 24 characters long.
TEST(ChunkIdsTest, SixteenRandomBytesInStandardBase64) {
  ChunkIds ids;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = ids.next();
    ASSERT_EQ(id.size(), 24u) << id;
    EXPECT_EQ(id.substr(22), "==") << id;
    // 16 bytes leave 4 bits in the last character: A, Q, g or w.
    EXPECT_NE(std::string("AQgw").find(id[21]), std::string::npos) << id;
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        22u)
        << id;
    seen.insert(id);
  }
  // 2000 draws with no repeat, and two fresh generators do not start from the same id.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_NE(ChunkIds().next(), ChunkIds().next());
}

class ForwardClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(collector_.start()); }

  // Waits are recorded instead of slept.
  ForwardSettings settings() {
    ForwardSettings s;
    s.port = collector_.port();
    s.retryWait = 5000ms;
    s.maxRetries = 10;
    s.ackTimeout = 10s;
    s.wait = waits_.recorder();
    return s;
  }

  TestCollector collector_;
  RecordedWaits waits_;
};

TEST_F(ForwardClientTest, EachRecordIsOneMessageAcknowledgedOnOneConnection) {
  ForwardClient client(settings());
  LogObject record{
      {"msg", "a <b> & c"}, {"level", 3}, {"nested", LogObject{{"z", true}, {"a", Null{}}}}};
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client.post("app.x", kTime, record));

  std::vector<testsupport::CollectedMessage> got = collector_.acknowledged();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> chunks;
  for (const auto& m : got) {
    EXPECT_EQ(m.text, R"(["app.x",1706544552,{"level":3,"msg":"a \u003cb\u003e \u0026 c",)"
                      R"("nested":{"a":null,"z":true}},{"chunk":")" +
                          m.chunk + R"("}])");
    chunks.insert(m.chunk);
  }
  // Each message gets its own chunk id.
  EXPECT_EQ(chunks.size(), 3u);
  EXPECT_EQ(collector_.connectionCount(), 1u);
  EXPECT_TRUE(waits_.all().empty());
}

TEST_F(ForwardClientTest, RoundTripNeedsTheAnswerAndLeavesNothingBehindWhenItFails) {
  // In both wire forms; a collector that connects but never answers fails it.
  for (WireFormat format : {WireFormat::kJson, WireFormat::kMsgpack}) {
    SCOPED_TRACE(static_cast<int>(format));
    ForwardSettings s = settings();
    s.format = format;
    s.maxRetries = 0;
    s.ackTimeout = 100ms;
    ForwardClient client(s);
    collector_.setMode(TestCollector::Mode::kSilent);
    const std::size_t before = collector_.receivedCount();
    // The silent collector receives the probe but never answers, so the round trip fails after 100
    // ms with no retry. takeOutstanding then holds nothing to resend.
    EXPECT_TRUE(client.roundTrip("probe"));
    EXPECT_EQ(collector_.receivedCount(), before + 1);
    EXPECT_TRUE(client.takeOutstanding().empty());

    collector_.setMode(TestCollector::Mode::kAnswer);
    ASSERT_FALSE(client.roundTrip("probe"));
    std::vector<testsupport::CollectedMessage> got = collector_.acknowledged();
    ASSERT_FALSE(got.empty());
    // The answered probe carries zero records, and the collector does not count it as malformed.
    EXPECT_EQ(got.back().size, 0u);
    EXPECT_TRUE(collector_.acknowledgedRecords().empty());
    EXPECT_EQ(collector_.malformedCount(), 0u);
  }
}

TEST_F(ForwardClientTest, BlanksAfterAnAnswerKeepTheConnection) {
  collector_.setAnswerTrailer("\r\n");
  ForwardSettings s = settings();
  s.idleCheck = 0ms;  // look at the connection before every message
  ForwardClient client(s);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", i}}));
  // The blanks after each answer are neither taken as a broken connection nor as a new answer, so
  // one connection serves all three messages.
  EXPECT_EQ(collector_.acknowledgedCount(), 3u);
  EXPECT_EQ(collector_.connectionCount(), 1u);
  EXPECT_TRUE(waits_.all().empty());
}

TEST_F(ForwardClientTest, MisbehavingCollectorGetsTheSameMessageAgainOnANewConnection) {
  struct Case {
    TestCollector::Mode mode;
    const char* name;
    bool resent;
  };
  const Case cases[] = {
      {TestCollector::Mode::kWrongChunk, "wrong chunk id", true},
      {TestCollector::Mode::kCloseBeforeAnswer, "closed before the answer", true},
      {TestCollector::Mode::kResetBeforeAnswer, "reset before the answer", true},
      {TestCollector::Mode::kSilent, "silent past the acknowledgement time-out", true},
      {TestCollector::Mode::kSlow, "slow but within the time-out", false},
      {TestCollector::Mode::kSplitAnswer, "answer split across writes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCollector collector;
    ASSERT_FALSE(collector.start());
    // For kSilent the 300 ms answer delay meets the 300 ms time-out, which counts as silence. For
    // kSlow it stays well within 10 s.
    collector.setAnswerDelay(300ms);
    collector.setMode(c.mode, 1);
    ForwardSettings s = settings();
    s.port = collector.port();
    s.ackTimeout = c.mode == TestCollector::Mode::kSilent ? 300ms : 10s;
    waits_.clear();
    ForwardClient client(s);

    ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 1}}));
    std::vector<testsupport::CollectedMessage> received = collector.received();
    // In the resent cases the collector gets two identical copies and acknowledges only the
    // resend; the other cases are answered on the first try.
    ASSERT_EQ(received.size(), c.resent ? 2u : 1u);
    EXPECT_EQ(received.front().text, received.back().text);
    ASSERT_EQ(collector.acknowledgedCount(), 1u);
    EXPECT_EQ(collector.acknowledged()[0].text, received.front().text);
    EXPECT_EQ(collector.connectionCount(), c.resent ? 2u : 1u);
    // One retry waits retryWait, 5000 ms, before reconnecting.
    EXPECT_EQ(waits_.all(), c.resent ? std::vector<long long>{5000} : std::vector<long long>{});
  }
}

// The peak of the process's address space, where the system tells it.
std::optional<std::uint64_t> addressSpacePeakBytes() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmPeak is given in kB: the text after the 7-character key is parsed and multiplied by 1024.
    if (line.starts_with("VmPeak:")) return std::stoull(line.substr(7)) * 1024;
  }
#endif
  return std::nullopt;
}

TEST_F(ForwardClientTest, HugeAnswerIsOneWarningAndAReconnectWithoutReservingMemory) {
  for (const auto& [name, bytes] : hugeAnswers()) {
    SCOPED_TRACE(name);
    TestCollector collector;
    ASSERT_FALSE(collector.start());
    // The collector answers the first message with the raw bytes and the resend normally.
    collector.setRawAnswer(bytes);
    collector.setMode(TestCollector::Mode::kRawAnswer, 1);
    ForwardSettings s = settings();
    s.port = collector.port();
    s.format = WireFormat::kMsgpack;
    ForwardClient client(s);
    testsupport::LogCapture log;
    std::optional<std::uint64_t> peakBefore = addressSpacePeakBytes();

    ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 1}}));
    EXPECT_EQ(collector.receivedCount(), 2u);
    EXPECT_EQ(collector.acknowledgedCount(), 1u);
    EXPECT_EQ(collector.connectionCount(), 2u);
    // The oversized answer gives a single warning, not one per parse attempt.
    std::vector<std::string> warnings = log.take(agentlog::Level::kWarning);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("unexpected answer from collector"), std::string::npos)
        << warnings[0];
    // Growth is checked only where the peak is known; the limit is 256 MiB (256 << 20).
    if (std::optional<std::uint64_t> peakAfter = addressSpacePeakBytes()) {
      EXPECT_LT(*peakAfter - *peakBefore, 256u << 20);
    }
  }
}

// A refused connection is retried 10 times. The waits double from 5000 ms and stop at the 60 s
// cap: 40000 would double to 80000 but becomes 60000.
TEST_F(ForwardClientTest, GivesUpAfterTheRetriesWithWaitsDoublingToTheCap) {
  collector_.stop();
  ForwardSettings s = settings();
  s.maxRetryWait = 0ms;  // the client's cap of 60 s
  ForwardClient client(s);
  Error err = client.post("t", kTime, LogObject{{"n", 1}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ErrorCode::kConnectionRefused) << err.message();
  EXPECT_NE(err.message().find("gave up after 10 retries"), std::string::npos) << err.message();
  EXPECT_EQ(waits_.all(), (std::vector<long long>{5000, 10000, 20000, 40000, 60000, 60000, 60000,
                                                  60000, 60000, 60000}));
}

TEST_F(ForwardClientTest, DeliversOnceTheCollectorIsBack) {
  ForwardSettings s = settings();
  s.wait = [this](milliseconds d) {
    // Restarting the collector on the third recorded wait lets the fourth attempt succeed, so
    // exactly three waits are recorded.
    if (waits_.record(d) == 3) {
      ASSERT_FALSE(collector_.start());
    }
  };
  ForwardClient client(s);
  ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 1}}));
  collector_.stop();

  ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 2}}));
  EXPECT_EQ(waits_.all(), (std::vector<long long>{5000, 10000, 20000}));
  ASSERT_EQ(collector_.acknowledgedCount(), 2u);
  // The collector decodes numbers as doubles, so n comes back as 2.0.
  EXPECT_EQ(collector_.acknowledged()[1].record, (LogObject{{"n", 2.0}}));
}

TEST_F(ForwardClientTest, ConnectionDroppedWhileIdleIsReplacedWithoutARetry) {
  ForwardSettings s = settings();
  // With idleCheck 0 the client checks its connection before each message and sees the drop, so it
  // reconnects without a retry wait.
  s.idleCheck = 0ms;  // the connection counts as idle at once
  ForwardClient client(s);
  ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 1}}));
  collector_.stop();
  ASSERT_FALSE(collector_.start());

  ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 2}}));
  EXPECT_TRUE(waits_.all().empty());
  EXPECT_EQ(collector_.acknowledgedCount(), 2u);
  // Two received for two posts: the second record was not lost into the dead connection and
  // resent.
  EXPECT_EQ(collector_.receivedCount(), 2u);
}

TEST_F(ForwardClientTest, ConnectedFallsToZeroWhenTheCollectorEndsAnIdleConnection) {
  struct Case {
    const char* name;
    int maxInFlight;
    int batchSize;
  };
  for (const Case& c : {Case{"one message, one answer", 1, 1}, Case{"batched", 4, 10}}) {
    SCOPED_TRACE(c.name);
    metrics::Registry registry;
    ForwardSettings s = settings();
    s.maxInFlight = c.maxInFlight;
    s.batchSize = c.batchSize;
    // A 10 ms flush interval makes batched records go out promptly, so flush returns with the
    // connection up.
    s.flushInterval = 10ms;
    s.metrics = OutputMetrics::named("fluentd:test", OutputKind::kCollector, registry);
    ForwardClient client(s);
    ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 1}}));
    ASSERT_FALSE(client.flush());
    EXPECT_EQ(s.metrics->connected->value(), 1);

    collector_.stop();
    // connected drops to 0 without any further post, once the collector ends the idle connection.
    EXPECT_TRUE(testsupport::eventually([&] { return s.metrics->connected->value() == 0; }));

    ASSERT_FALSE(collector_.start());
    ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 2}}));
    ASSERT_FALSE(client.flush());
    // Reconnecting raises the gauge to 1 again, without a retry.
    EXPECT_EQ(s.metrics->connected->value(), 1);
    EXPECT_TRUE(waits_.all().empty());
  }
}

TEST_F(ForwardClientTest, CloseEndsAPostThatWaitsOnTheCollector) {
  // A silent collector and one sending wrong chunk ids both keep the post waiting on an answer.
  for (auto mode : {TestCollector::Mode::kSilent, TestCollector::Mode::kWrongChunk}) {
    TestCollector collector;
    ASSERT_FALSE(collector.start());
    collector.setMode(mode);
    ForwardSettings s;
    s.port = collector.port();
    // Far longer than the test waits: only close() ends the post in time.
    s.ackTimeout = 90s;
    s.retryWait = 90s;  // the real wait, which close() cuts short
    s.maxRetries = 1;
    ForwardClient client(s);
    auto post = std::async(std::launch::async, [&] {
      return client.post("t", kTime, LogObject{{"n", 1}});
    });
    ASSERT_TRUE(collector.waitForReceived(1));
    client.close();
    // Thirty seconds is far below the 90 s time-outs, so a ready future shows that close() ended
    // the post.
    ASSERT_EQ(post.wait_for(30s), std::future_status::ready);
    Error err = post.get();
    EXPECT_NE(err.message().find("client closed"), std::string::npos) << err.message();
    // After close() both post and connect fail.
    EXPECT_TRUE(client.post("t", kTime, LogObject{}));
    EXPECT_TRUE(client.connect());
  }
}

// A name is resolved at every connection, and each address it resolves to is
// tried: "localhost" may name ::1 first while the collector listens on
// 127.0.0.1 only.
TEST_F(ForwardClientTest, CollectorNamedByHostNameOrIPv6Address) {
  struct Case {
    std::string listen, host;
  };
  for (const Case& c : {Case{"127.0.0.1", "localhost"}, Case{"::1", "::1"}}) {
    SCOPED_TRACE(c.host);
    TestCollector collector;
    collector.setListenHost(c.listen);
    // The IPv6 case is skipped rather than failed when the host has no ::1 loopback.
    if (Error err = collector.start()) {
      if (c.listen == "::1") GTEST_SKIP() << "no IPv6 loopback on this host: " << err.message();
      FAIL() << err.message();
    }
    ForwardSettings s = settings();
    s.host = c.host;
    s.port = collector.port();
    ForwardClient client(s);
    ASSERT_FALSE(client.post("t", kTime, LogObject{{"n", 1}}));
    EXPECT_EQ(collector.acknowledgedCount(), 1u);
    EXPECT_TRUE(waits_.all().empty());
  }
}

TEST_F(ForwardClientTest, BigRecordPassesACollectorThatReadsSlowlyButSteadily) {
  // Far more than the socket buffers hold, so that the write itself has to
  // wait on the collector's reads; at the pace below it takes about 4 s,
  // twice the write time-out.
  constexpr std::size_t kRecordBytes = 10 << 20;
  collector_.setReadPace(64 * 1024, 25ms);
  ForwardSettings s = settings();
  s.writeTimeout = 2s;
  // Far less than the buffers between client and collector take to drain
  // at this pace: the wait for the answer counts from when they could have.
  s.ackTimeout = 200ms;
  s.maxRetries = 0;
  ForwardClient client(s);
  const auto start = std::chrono::steady_clock::now();
  Error err = client.post("t", kTime, LogObject{{"msg", std::string(kRecordBytes, 'x')}});
  ASSERT_FALSE(err) << err.message();
  // Had it been quicker, the test would not have shown anything.
  EXPECT_GT(std::chrono::steady_clock::now() - start, s.writeTimeout);
  ASSERT_EQ(collector_.acknowledgedCount(), 1u);
  EXPECT_EQ(collector_.connectionCount(), 1u);
}

TEST_F(ForwardClientTest, CollectorThatStopsReadingFailsTheWriteAfterTheTimeOut) {
  // The collector reads 64 KiB and then pauses for an hour, so the 32 MiB write stalls once the
  // buffers fill and fails after 300 ms with no retry.
  collector_.setReadPace(64 * 1024, 1h);
  ForwardSettings s = settings();
  s.writeTimeout = 300ms;
  s.maxRetries = 0;
  ForwardClient client(s);
  Error err = client.post("t", kTime, LogObject{{"msg", std::string(32 << 20, 'x')}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ErrorCode::kTimedOut) << err.message();
}

TEST(ForwardClientBoundTest, EndlessAnswerIsCutOffAtTheBound) {
  // A bare listener stands in for the collector so the peer can send an answer no TestCollector
  // mode produces.
  auto listener = platform::TcpSocket::listen("127.0.0.1", 0, false);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  int port = listener->localPort();
  // The peer answers with an acknowledgement that never ends, then reports
  // how the client left.
  auto peer = std::async(std::launch::async, [&]() -> Error {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Starts as an error so the accept loop runs until a client arrives or 30 s pass.
    Result<platform::TcpSocket> accepted = Error("none");
    while (!accepted.ok() && std::chrono::steady_clock::now() < deadline) {
      listener->waitReadable(100ms);
      accepted = listener->accept();
    }
    if (!accepted.ok()) return accepted.error();
    char buffer[4096];
    // Waits for the client's message before answering, so the answer arrives while the client
    // waits for an acknowledgement.
    if (auto n = accepted->receive(buffer, sizeof buffer, 30s); !n.ok()) return n.error();
    // 64 KiB of one unterminated id, far past the bound that the error message below names.
    std::string endless = "{\"ack\":\"" + std::string(64 * 1024, 'x');
    // The client may give up and close before all of it is out; how the
    // connection ended is what the reads below report.
    (void)accepted->sendAll(endless, 30s);
    for (;;) {
      auto n = accepted->receive(buffer, sizeof buffer, 30s);
      if (!n.ok()) return n.error();
    }
  });
  ForwardSettings s;
  s.port = port;
  s.maxRetries = 0;
  // A 20 s time-out lets the size bound end the wait rather than the clock.
  s.ackTimeout = 20s;
  ForwardClient client(s);
  Error err = client.post("t", kTime, LogObject{});
  EXPECT_NE(err.message().find("acknowledgement longer than 4096 bytes"), std::string::npos)
      << err.message();
  ASSERT_EQ(peer.wait_for(60s), std::future_status::ready);
  Error how = peer.get();
  // The client must drop the connection after refusing the answer; the peer sees either an orderly
  // close or a reset.
  EXPECT_TRUE(how.code() == ErrorCode::kConnectionClosed ||
              how.code() == ErrorCode::kConnectionReset)
      << how.message();
}

}  // namespace
}  // namespace pelto::output
