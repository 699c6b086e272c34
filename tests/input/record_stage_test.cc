// The record stage every input's worker runs: the record layouts, free
// names, the time step, and the sends to the outputs of the record's tag.
#include "input/record_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "input_test_util.h"
#include "support/log_capture.h"

namespace pelto::input {
namespace {

using testing::objectFrom;
using testing::text;

// One layout check: the value given to ParsingMode, the record as JSON, and the JSON text ParseObj
// is expected to give back.
struct LayoutCase {
  std::string mode;
  std::string in;
  std::string out;
};

// A worked case from the list: under "inline", {"a":{"x":1},"b":{"x":2},"x":3} loses its nesting.
// The x from a keeps its name, the one from b takes x_1, and the top-level x takes x_2. A mode
// other than "indent" or "inline.", such as "anything", is expected to flatten as "inline" does.
TEST(LayoutTest, ReshapesRecordsByParsingMode) {
  const std::vector<LayoutCase> cases = {
      // Nested: a copy, booleans and nested objects included.
      {"indent", R"({"a":{"b":1},"c":true})", R"({"a":{"b":1},"c":true})"},
      // An object under the empty name joins the top level; names it
      // brings in push the record's own names to free ones.
      {"indent", R"({"":{"a":1,"b":{"c":2}},"a":2})", R"({"a":1,"a_1":2,"b":{"c":2}})"},
      {"indent", R"({"":{"a":null},"a":1})", R"({"a":1})"},
      {"indent", R"({"":"x","k":1})", R"({"":"x","k":1})"},
      {"inline.", R"({"a":{"b":1,"c":{"d":"x"}},"e":true})", R"({"a.b":1,"a.c.d":"x"})"},
      {"inline", R"({"a":{"b":1,"c":{"d":"x"}},"e":true})", R"({"b":1,"d":"x"})"},
      {"anything", R"({"a":{"b":1,"c":{"d":"x"}},"e":true})", R"({"b":1,"d":"x"})"},
      {"inline.", R"({"l":[{"x":1},{"x":2}]})", R"({"l.x":1,"l.x_1":2})"},
      {"inline", R"({"l":[{"x":1},{"x":2}]})", R"({"x":1,"x_1":2})"},
      {"inline.", R"({"o":{"l":[{"k":"v"}]}})", R"({"o.l.k":"v"})"},
      // A list with an element that is not an object: the objects before it
      // are flattened and the whole list is kept under its own name.
      {"inline.", R"({"l":[{"x":1},2,{"y":3}]})", R"({"l":[{"x":1},2,{"y":3}],"l.x":1})"},
      {"inline", R"({"l":["a"],"m":[]})", R"({"l":["a"]})"},
      {"inline", R"({"n":null,"b":false,"e":[],"s":"t","o":{}})", R"({"s":"t"})"},
      {"inline", R"({"a":{"x":1},"b":{"x":2},"x":3})", R"({"x":1,"x_1":2,"x_2":3})"},
      {"inline.", R"({"a":{"b":{"c":1}},"a.b":{"c":2}})", R"({"a.b.c":1,"a.b.c_1":2})"},
      {"inline", R"({"a":[{"x":1},{"x":2},{"x":3}],"b":{"x_1":"q"}})",
       R"({"x":1,"x_1":2,"x_1_1":"q","x_2":3})"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.in);
    // Each case gets a fresh Common, so a mode set by one case cannot leak into the next.
    Common common;
    common.ParsingMode = c.mode;
    const LogObject raw = objectFrom(c.in);
    EXPECT_EQ(text(common.ParseObj(raw)), c.out);
    // Comparing against a second parse of the same JSON shows that the by-reference ParseObj left
    // its input as it was.
    EXPECT_EQ(text(raw), text(objectFrom(c.in))) << "the record read from was changed";
    // The moving form gives the same record.
    LogObject moved = raw;
    EXPECT_EQ(text(common.ParseObj(std::move(moved))), c.out);
  }
}

// A default-constructed Common returns the record unchanged, with its integer, unsigned and time
// values. Under "inline." only the text and the nested double are expected to survive, so "i",
// "u", "t" and "o.i" vanish.
TEST(LayoutTest, FlatLayoutsKeepOnlyTextsNumbersAndLists) {
  LogObject raw{{"i", Value(std::int64_t{-3})},
                {"u", Value(std::uint64_t{7})},
                {"t", Value(TimePoint{1, 0})},
                {"s", Value("x")},
                {"o", Value(LogObject{{"i", Value(1)}, {"d", Value(2.5)}})}};
  Common common;
  EXPECT_EQ(common.ParseObj(raw), raw);
  common.ParsingMode = "inline.";
  EXPECT_EQ(text(common.ParseObj(raw)), R"({"o.d":2.5,"s":"x"})");
}

// 3000 copies of {"x":i} in one list must give 3000 distinct fields, x, x_1 up to x_2999, each
// holding its list index. So the numbering runs well past one digit and loses no element.
TEST(LayoutTest, ManyObjectsUnderOneNameGetNumberedNames) {
  List list;
  for (int i = 0; i < 3000; ++i) list.push_back(Value(LogObject{{"x", Value(double(i))}}));
  Common common;
  common.ParsingMode = "inline";
  LogObject flat = common.ParseObj(LogObject{{"l", Value(std::move(list))}});
  ASSERT_EQ(flat.size(), 3000u);
  EXPECT_EQ(*flat.find("x")->asDouble(), 0);
  EXPECT_EQ(*flat.find("x_1")->asDouble(), 1);
  EXPECT_EQ(*flat.find("x_2999")->asDouble(), 2999);
}

// A name that is absent or holds null comes back unchanged ("b", "c", "z"). A taken name gets the
// first free numeric suffix: "a" skips the taken a_1 and gets a_2, while "d" takes d_1 because d_1
// holds null. The suffix is added to the whole name, so "a_1" gives a_1_1, and an existing c_1
// does not make "c" busy.
TEST(DuplicateFieldTest, FindsTheFirstFreeName) {
  const LogObject object = objectFrom(R"({"a":1,"a_1":2,"b":null,"c_1":1,"d":1,"d_1":null})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "a_2"}, {"b", "b"}, {"c", "c"}, {"a_1", "a_1_1"}, {"d", "d_1"}, {"", ""}, {"z", "z"},
  };
  for (const auto& [name, free] : cases) EXPECT_EQ(duplicateField(name, object), free) << name;
}

// Nanoseconds in one second; a TimePoint's first field counts nanoseconds since the Unix epoch, as
// the clock check on unix_nanos shows.
constexpr std::int64_t kSecond = 1'000'000'000;

// One ManageTime scenario: the layout, the record, and what the call should return and leave in
// the record.
struct TimeCase {
  std::string name;
  std::string format;
  std::string record;
  std::optional<TimePoint> time;  // nullopt: the current time
  bool marked = false;            // "time_parsing_status": "failed" added
  std::string key = "time";
};

// Layouts are written with Go's reference time, 2006-01-02 15:04:05. 2024-01-29 17:09:12 UTC is
// 1706548152 s. With +01:00 the instant is 3600 s earlier, 1706544552, and the second TimePoint
// field keeps the offset 3600. "29/01/2024" has no clock part and gives midnight: 1706548152 -
// 61752 = 1706486400. A present field that cannot be read falls back to the clock and adds the
// marker.
TEST(ManageTimeTest, ReadsTheTimeFieldOrTakesTheClock) {
  const std::vector<TimeCase> cases = {
      {"default ignores the field", "DEFAULT", R"({"time":"2024-01-29 17:09:12"})", {}},
      {"a layout without zone reads UTC", "2006-01-02 15:04:05",
       R"({"time":"2024-01-29 17:09:12"})", TimePoint{1706548152 * kSecond, 0}},
      {"day first", "02/01/2006", R"({"time":"29/01/2024"})", TimePoint{1706486400 * kSecond, 0}},
      {"offset kept", "2006-01-02T15:04:05Z07:00", R"({"time":"2024-01-29T17:09:12+01:00"})",
       TimePoint{1706544552 * kSecond, 3600}},
      {"other key", "2006-01-02 15:04:05", R"({"ts":"2024-01-29 17:09:12","time":"x"})",
       TimePoint{1706548152 * kSecond, 0}, false, "ts"},
      {"absent field", "2006-01-02 15:04:05", R"({"other":"2024-01-29 17:09:12"})", {}},
      {"does not parse", "2006-01-02 15:04:05", R"({"time":"yesterday"})", {}, true},
      {"not a text", "2006-01-02 15:04:05", R"({"time":1706548152})", {}, true},
      {"null", "2006-01-02 15:04:05", R"({"time":null})", {}, true},
      {"the word is case sensitive", "default", R"({"time":"2024-01-29 17:09:12"})", {}, true},
      {"a marker stays", "2006-01-02 15:04:05",
       R"({"time":"2024-01-29 17:09:12","time_parsing_status":"failed"})",
       TimePoint{1706548152 * kSecond, 0}, true},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Common common;
    common.TimeFormat = c.format;
    common.TimeKey = c.key;
    LogObject record = objectFrom(c.record);
    const LogObject before = record;
    // The clock is read just before and just after the call, so a time taken from the clock can be
    // checked to lie between the two readings.
    const auto clockBefore = std::chrono::system_clock::now();
    const TimePoint time = common.ManageTime(record);
    const auto clockAfter = std::chrono::system_clock::now();
    if (c.time) {
      EXPECT_EQ(time, *c.time);
    } else {
      // Turns a system_clock time point into nanoseconds since the epoch, the unit of unix_nanos.
      auto nanos = [](auto t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
      };
      EXPECT_GE(time.unix_nanos, nanos(clockBefore));
      EXPECT_LE(time.unix_nanos, nanos(clockAfter));
    }
    // Apart from the optional marker, ManageTime must leave the record alone; the field it read
    // stays in place.
    LogObject expected = before;
    if (c.marked) expected.set("time_parsing_status", Value("failed"));
    EXPECT_EQ(text(record), text(expected));
  }
}

// An output that writes down what it was given. Each adds a field of its own
// to the record, as the real outputs add "machine_id" and "fileName", so
// that a later output of the same list shows whether it saw the change.
class FakeOutput : public output::Output {
 public:
  // A snapshot of one Send: the record as text, taken before this output adds its own field, and
  // the arguments passed with it.
  struct Call {
    std::string record;
    TimePoint time;
    std::string tag, machineId, fileName;
  };

  // All outputs of a test share the journal by reference, so it must outlive them; it keeps one
  // order of sends and closes across all of them.
  FakeOutput(std::string name, std::vector<std::string>& journal, Error failure = {})
      : name_(std::move(name)), journal_(journal), failure_(std::move(failure)) {}

  Error Open() override { return {}; }
  Error Send(LogObject& record, const TimePoint& time, const std::string& tag,
             const std::string& machineId, const std::string& fileName) override {
    // The call is journaled and recorded first, so even a failing send shows up in both.
    journal_.push_back(name_ + " send");
    calls.push_back({text(record), time, tag, machineId, fileName});
    // A configured failure returns before the record is marked, so the record never gets this
    // output's seen_by_ field.
    if (failure_) return failure_;
    record.set("seen_by_" + name_, Value(true));
    return {};
  }
  void Close() override { journal_.push_back(name_ + " close"); }

  std::vector<Call> calls;

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  Error failure_;
};

// A "tail"-like input with the filters given as the configuration writes
// them, with outputs a, b, c under "app" and d under "other".
class RecordStageTest : public ::testing::Test {
 protected:
  // Builds a one-input configuration around the given filter JSON and checks it with
  // checkConfiguration. Only that input's filters are copied into common; the tag and machine id
  // are set directly, so outputs receive "host-1", not the settings' "m". Each call makes four new
  // outputs but keeps adding to the same journal.
  void configure(std::string_view filtersJson, Error failureOfB = {}) {
    const std::string conf =
        R"({"settings":{"machine_id":"m"},"output":[],"input":[{"type":"tail","tag":"app",)"
        R"("dir":"d","filename":"f","filters":)" +
        std::string(filtersJson) + "}]}";
    Result<Configuration> parsed = checkConfiguration(conf);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    common.Tag = "app";
    common.MachineId = "host-1";
    common.Filters = std::make_shared<const std::vector<Filter>>(parsed->Input[0].Filters);
    common.compileRegex();
    a = std::make_shared<FakeOutput>("a", journal);
    b = std::make_shared<FakeOutput>("b", journal, std::move(failureOfB));
    c = std::make_shared<FakeOutput>("c", journal);
    d = std::make_shared<FakeOutput>("d", journal);
    // Outputs are keyed by tag; a record's final tag picks the list, and the list runs in order.
    common.Output = {{"app", {a, b, c}}, {"other", {d}}};
  }

  Common common;
  std::vector<std::string> journal;
  std::shared_ptr<FakeOutput> a, b, c, d;
};

// The same record object passes from output to output: a sees the bare record, and c sees the
// fields a and b added. Each send logs one debug line with the message passed to the stage.
TEST_F(RecordStageTest, SendsToTheTagsOutputsInOrder) {
  configure("[]");
  testsupport::LogCapture log;
  StageOutcome outcome =
      runRecordStage(common, objectFrom(R"({"msg":"hi"})"), "app.log", "Send log to output");
  EXPECT_EQ(outcome.status, StageStatus::kHandled);
  EXPECT_EQ(outcome.tag, "app");
  EXPECT_EQ(journal, (std::vector<std::string>{"a send", "b send", "c send"}));
  ASSERT_EQ(c->calls.size(), 1u);
  EXPECT_EQ(a->calls[0].record, R"({"msg":"hi"})");
  EXPECT_EQ(c->calls[0].record, R"({"msg":"hi","seen_by_a":true,"seen_by_b":true})");
  EXPECT_EQ(c->calls[0].tag, "app");
  EXPECT_EQ(c->calls[0].machineId, "host-1");
  EXPECT_EQ(c->calls[0].fileName, "app.log");
  EXPECT_EQ(c->calls[0].time, outcome.time);
  const std::vector<std::string> sendLines(3, "debug: Send log to output");
  EXPECT_EQ(log.take(), sendLines);
}

// b's failure ends the record there: c is never called, and the outcome carries b's error.
TEST_F(RecordStageTest, AFailingSendStopsTheRecordThere) {
  configure("[]", Error("connection refused"));
  StageOutcome outcome = runRecordStage(common, objectFrom(R"({"msg":"hi"})"), "");
  EXPECT_EQ(outcome.status, StageStatus::kFailed);
  EXPECT_EQ(outcome.error.message(), "connection refused");
  EXPECT_EQ(journal, (std::vector<std::string>{"a send", "b send"}));
}

// With no filters, an empty record is dropped. The grep with include false drops a record whose
// msg matches "noise" and lets "news" through to the three "app" outputs. The journal carries over
// the second configure, so it counts sends from both setups.
TEST_F(RecordStageTest, DroppedRecordsAreNotSent) {
  configure("[]");
  EXPECT_EQ(runRecordStage(common, LogObject(), "").status, StageStatus::kDropped);
  configure(R"([{"type":"grep","condition":"or","include":false,)"
            R"("rules":[{"key":"msg","regex":"noise"}]}])");
  EXPECT_EQ(runRecordStage(common, objectFrom(R"({"msg":"noise"})"), "").status,
            StageStatus::kDropped);
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(runRecordStage(common, objectFrom(R"({"msg":"news"})"), "").status,
            StageStatus::kHandled);
  EXPECT_EQ(journal.size(), 3u);
}

// The tag left after the filters picks the outputs. "o" is rewritten to "other" and goes only to
// d. "nowhere" has no outputs, so nothing is sent, yet the outcome is still kHandled with that
// tag.
TEST_F(RecordStageTest, TheFinalTagPicksTheOutputs) {
  configure(R"([{"type":"rewrite_tag","new_tag":"other","rules":[{"key":"k","regex":"^o$"}]},)"
            R"({"type":"rewrite_tag","new_tag":"nowhere","rules":[{"key":"k","regex":"^n$"}]}])");
  EXPECT_EQ(runRecordStage(common, objectFrom(R"({"k":"o"})"), "").tag, "other");
  EXPECT_EQ(journal, std::vector<std::string>{"d send"});
  StageOutcome unrouted = runRecordStage(common, objectFrom(R"({"k":"n"})"), "");
  EXPECT_EQ(unrouted.status, StageStatus::kHandled);
  EXPECT_EQ(unrouted.tag, "nowhere");
  EXPECT_EQ(journal.size(), 1u);
}

// The cg_parser reads key "log.line", which exists only after the "inline." layout. The record
// sent is expected to hold only its named groups at and m. ManageTime then reads "at", so the time
// is that of the line, 1706548152 s, not the clock.
TEST_F(RecordStageTest, TheTimeStepSeesTheRecordAfterLayoutAndFilters) {
  // The time field exists only once the parser has run on the flattened
  // record.
  configure(R"([{"type":"cg_parser","key":"log.line","regex":"^(?P<at>\\S+ \\S+) (?P<m>.*)$"}])");
  common.ParsingMode = "inline.";
  common.TimeKey = "at";
  common.TimeFormat = "2006-01-02 15:04:05";
  StageOutcome outcome =
      runRecordStage(common, objectFrom(R"({"log":{"line":"2024-01-29 17:09:12 started"}})"), "");
  EXPECT_EQ(outcome.status, StageStatus::kHandled);
  EXPECT_EQ(outcome.time, (TimePoint{1706548152 * kSecond, 0}));
  ASSERT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(a->calls[0].time, outcome.time);
  EXPECT_EQ(a->calls[0].record, R"({"at":"2024-01-29 17:09:12","m":"started"})");
}

}  // namespace
}  // namespace pelto::input
