// The event channel input: the message parse, the bookmark file, the start
// position, and (on Linux) whole runs against the stand-in event log with
// the debug file output read back.
#include "input/winevtlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "common/task_pool.h"
#include "config/configuration.h"
#include "input/bookmark_file.h"
#include "input/errors.h"
#include "input/event_message.h"
#include "input_test_util.h"
#include "output/file.h"
#include "platform/event_log_store.h"
#include "platform/paths.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>

#include "winlog/standin_support.h"
#endif

namespace pelto::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testsupport::LogCapture;
using testsupport::TempDir;

struct ParseCase {
  std::string name;
  std::string message;
  std::string want;  // the result as JSON
};

TEST(ParseLikeFluentTest, TurnsMessageLinesIntoSectionedFields) {
  const std::vector<ParseCase> cases = {
      {"title, section and indented keys",
       "Sample event.\r\n\r\nSubject:\r\n\tUser Id:\t\tU-1-5\r\n\tUser Name:\t\tHOST1",
       R"({"DescriptionTitle":"Sample event.","subject_user_id":"U-1-5",)"
       R"("subject_user_name":"HOST1"})"},
      {"title ending in colons loses them", "Logon Info::\r\n",
       R"({"DescriptionTitle":"Logon Info"})"},
      {"key with a tab is its own section", "x\r\nKind Code:\t\t2\r\n\tMode:\tx",
       R"({"kind_code":"2","kind_code_mode":"x"})"},
      {"blank after the colon makes a section line, nothing stored",
       "x\r\nKey: value\r\n\tItem:\t1", R"({"key_value_item":"1"})"},
      {"indented key before any section sets the prefix", "x\r\n\tFirst One:\tA\r\n\tSecond:\tB",
       R"({"first_one":"A","first_one_second":"B"})"},
      {"split at the first colon only", "x\r\nEvent:\r\n\tTime:\t10:20:30",
       R"({"event_time":"10:20:30"})"},
      {"empty value stores nothing but sets the prefix", "x\r\nKind:\t\r\n\tSub:\tv",
       R"({"kind_sub":"v"})"},
      {"tabs inside a value become blanks, later lines replace",
       "x\r\nS:\r\n\tK:\ta\tb\r\n\tK:\tc\td", R"({"s_k":"c d"})"},
      {"apostrophe before the first dot: no title", "Can't start.\r\n", R"({})"},
      {"a first line with a colon is the title", "Code:\t7\r\n\tA:\tb",
       R"({"DescriptionTitle":"Code:\t7","a":"b"})"},
      {"one line without CRLF", "Title. Subject:\tnot a key",
       R"({"DescriptionTitle":"Title. Subject:\tnot a key"})"},
      {"lone carriage returns leave values, break labels", "x\r\nSec\r:\r\n\tA:\tv\r\r\n",
       R"({"a":"v"})"},
      {"empty message", "", R"({})"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::text(parseLikeFluent(c.message)), c.want);
  }
}

TEST(BookmarkFileTest, PathTakesTheChannelUpToItsFirstSlash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Security", "Security_offset.pos"},
      {"Provider-Name/Operational", "Provider-Name_offset.pos"},
      {"X/Admin", "X_offset.pos"},
      {"X/Operational/More", "X_offset.pos"},
  };
  for (const auto& [channel, want] : cases) {
    EXPECT_EQ(buildPathBookDir("/b/", channel), platform::joinPath("/b", want)) << channel;
  }
}

// A channel of a "channels" entry names its file by its whole name: the
// channels of one provider do not share one, and no name leaves the
// directory.
TEST(BookmarkFileTest, ListedChannelsNameTheFileByTheirWholeNameMadePlain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Security", "Security_offset.pos"},
      {"X/Admin", "X_2fAdmin_offset.pos"},
      {"X/Operational", "X_2fOperational_offset.pos"},
      {"X_2fAdmin", "X_5f2fAdmin_offset.pos"},
      {"..", "_2e._offset.pos"},
      {"a\\..\\b c", "a_5c.._5cb_20c_offset.pos"},
  };
  for (const auto& [channel, want] : cases) {
    EXPECT_EQ(buildPathBookDir("/b/", plainChannelName(channel)), platform::joinPath("/b", want))
        << channel;
  }
}

TEST(BookmarkFileTest, TextIsCompactXmlReadableWithFinalLineFeed) {
  const std::string xml =
      "<BookmarkList>\r\n  <Bookmark Channel='A&B' RecordId='7' IsCurrent='true'/>\r\n"
      "</BookmarkList>";
  EXPECT_EQ(bookmarkFileText(xml, "2024-01-29 17:09"),
            "{\"xml\":\"<BookmarkList>\\r\\n  <Bookmark Channel='A&B' RecordId='7' "
            "IsCurrent='true'/>\\r\\n</BookmarkList>\",\"timeCreated\":\"2024-01-29 17:09\"}\n");
}

TEST(BookmarkFileTest, WrittenFileReadsBackWithTheLocalTimeOfTheWrite) {
  TempDir dir("pelto-bookmark");
  const std::string xml = "<BookmarkList>\r\n  <Bookmark RecordId='3'/>\r\n</BookmarkList>";
  const std::string before = formatBookmarkTime(system_clock::now());
  ASSERT_FALSE(writeCurBookmark(dir.str(), "App/Operational", xml));
  const std::string after = formatBookmarkTime(system_clock::now());

  const fs::path file = dir.path() / "App_offset.pos";
  const std::string bytes = testing::readFile(file);
  EXPECT_TRUE(bytes == bookmarkFileText(xml, before) || bytes == bookmarkFileText(xml, after))
      << bytes;
  Result<StoredBookmark> stored = readCurBookmark(dir.str(), "App/Admin");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->Xml, xml);
  EXPECT_EQ(stored->TimeCreated.size(), 16u);
  EXPECT_EQ(parseBookmarkTime(stored->TimeCreated),
            parseBookmarkTime(formatBookmarkTime(parseBookmarkTime(stored->TimeCreated))));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  // Rewritten in place: a shorter bookmark leaves nothing of the longer one.
  ASSERT_FALSE(writeCurBookmark(dir.str(), "App", "<B/>"));
  EXPECT_TRUE(testing::readFile(file).starts_with("{\"xml\":\"<B/>\",\"timeCreated\":\""));
}

TEST(BookmarkFileTest, UnusableFilesAreErrorsAndOtherMembersAreIgnored) {
  TempDir dir("pelto-bookmark");
  const fs::path file = dir.path() / "Sys_offset.pos";
  EXPECT_FALSE(readCurBookmark(dir.str(), "Sys").ok()) << "missing file";
  for (std::string bad : {"", " ", "{\"xml\":\"<B/>\"", "[1]", "{\"xml\":5}"}) {
    testing::writeFile(file, bad);
    EXPECT_FALSE(readCurBookmark(dir.str(), "Sys").ok()) << bad;
  }
  testing::writeFile(file, "{\"other\":1,\"timeCreated\":\"2024-01-29 17:09\"}");
  Result<StoredBookmark> stored = readCurBookmark(dir.str(), "Sys");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->Xml, "");
  EXPECT_EQ(stored->TimeCreated, "2024-01-29 17:09");
}

TEST(StartPositionTest, BookmarkIsResumedOnlyWhenStrictlyYoungerThanTheDelta) {
  // A whole minute, as the stored texts are: the boundary case is exact.
  const system_clock::time_point now = parseBookmarkTime(formatBookmarkTime(system_clock::now()));
  ASSERT_NE(now, system_clock::time_point::min());
  struct Case {
    std::string name;
    std::string stored;
    std::int64_t delta;
    bool recent;
  };
  const std::vector<Case> cases = {
      {"11 hours old, delta 12", formatBookmarkTime(now - 11h), 12, true},
      {"13 hours old, delta 12", formatBookmarkTime(now - 13h), 12, false},
      {"exactly 12 hours old, delta 12", formatBookmarkTime(now - 12h), 12, false},
      {"one minute short of the delta", formatBookmarkTime(now - 12h + 1min), 12, true},
      {"written now, delta 0", formatBookmarkTime(now), 0, false},
      {"in the future, delta 0", formatBookmarkTime(now + 2min), 0, true},
      {"empty", "", 1000, false},
      {"seconds added", formatBookmarkTime(now) + ":00", 1000, false},
      {"not a date", "yesterday noon!!", 1000, false},
      {"month 13", "2024-13-01 10:00", 1000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.stored);
    EXPECT_EQ(bookmarkIsRecent(c.stored, now, c.delta), c.recent);
  }
}

TEST(StartPositionTest, TimingPeriodIsLongOnlyForExactlySecurity) {
  EXPECT_EQ(timingPeriod("Security"), 50000);
  EXPECT_EQ(timingPeriod("security"), 5000);
  EXPECT_EQ(timingPeriod("Security/Operational"), 5000);
  EXPECT_EQ(timingPeriod("System"), 5000);
}

#ifndef _WIN32

using testing::ReadThread;
using testsupport::eventually;

class WinevtlogRunTest : public winlog::testing::StandInStore {
 protected:
  void SetUp() override {
    StandInStore::SetUp();
    input_.Channel = "Application";
    input_.BookDir = (work_.path() / "bookmark").string();
    fs::create_directories(input_.BookDir);
    input_.Common.Tag = "evt";
    input_.Common.MachineId = "host-1";
    input_.Common.EventViewerDelta = 12;
    input_.Common.Output["evt"] = {
        std::make_shared<output::File>("evt", (work_.path() / "debug").string())};
  }

  // The records the debug file output wrote.
  std::vector<LogObject> sent() const {
    std::vector<LogObject> records;
    for (const std::string& line : testing::completeLines(work_.path() / "debug" / "evt.txt")) {
      constexpr std::string_view kPrefix = "level=info msg=";
      EXPECT_TRUE(line.starts_with(kPrefix)) << line;
      records.push_back(testing::objectFrom(line.substr(kPrefix.size())));
    }
    return records;
  }
  static std::uint64_t recordId(const LogObject& record) {
    const Value* id = record.find("RecordId");
    if (id == nullptr) return 0;
    if (const auto* u = std::get_if<std::uint64_t>(&id->data)) return *u;
    if (const auto* i = std::get_if<std::int64_t>(&id->data)) return static_cast<std::uint64_t>(*i);
    if (const auto* d = std::get_if<double>(&id->data)) return static_cast<std::uint64_t>(*d);
    return 0;
  }
  std::vector<std::uint64_t> sentIds() const {
    std::vector<std::uint64_t> ids;
    for (const LogObject& r : sent()) ids.push_back(recordId(r));
    return ids;
  }
  // Whether the agent log holds `line`; a final "*" makes it a prefix.
  bool hasLine(const std::string& line) {
    for (std::string& l : log_.take()) seen_.push_back(std::move(l));
    const bool prefix = line.ends_with('*');
    const std::string_view want(line.data(), line.size() - (prefix ? 1 : 0));
    for (const std::string& l : seen_) {
      if (prefix ? l.starts_with(want) : l == want) return true;
    }
    return false;
  }
  static std::string textOf(const LogObject& record, std::string_view key) {
    const Value* value = record.find(key);
    const std::string* text = value ? value->asString() : nullptr;
    return text ? *text : "<no text under " + std::string(key) + ">";
  }
  // Writes events numbered `first` to `first + n - 1` in their message;
  // returns the last record id.
  std::uint64_t writeEvents(int first, int n) {
    std::uint64_t id = 0;
    for (int i = first; i < first + n; ++i) {
      id = write("Application", "Pelto-Test",
                 "Sample event.\r\n\r\nSubject:\r\n\tUser Id:\t\tU-" + std::to_string(i));
    }
    return id;
  }
  fs::path bookmarkPath() const { return fs::path(input_.BookDir) / "Application_offset.pos"; }
  std::string bookmarkFile() const { return testing::readFile(bookmarkPath()); }
  static std::string bookmarkXml(std::uint64_t id) {
    return "<BookmarkList>\r\n  <Bookmark Channel='Application' RecordId='" + std::to_string(id) +
           "' IsCurrent='true'/>\r\n</BookmarkList>";
  }
  // A bookmark file at record `id`, written `age` ago: a run resumes after
  // it whatever the moment it subscribes.
  void storeBookmark(std::uint64_t id, std::chrono::minutes age = 0min) {
    testing::writeFile(
        bookmarkPath(),
        bookmarkFileText(bookmarkXml(id), formatBookmarkTime(system_clock::now() - age)));
  }
  // Writes an event until one is shipped: a run subscribed from now takes
  // only what is written after it subscribed.
  bool probeUntilShipped() {
    return eventually([&] {
      write("Application", "Pelto-Test", "probe.");
      return eventually([&] { return !sent().empty(); }, 200ms);
    });
  }

  TempDir work_{"pelto-winevtlog"};
  LogCapture log_;
  std::vector<std::string> seen_;
  Winevtlog input_;
};

TEST_F(WinevtlogRunTest, ShipsEventsWithParsedMessageBookmarksEveryTenthAndResumes) {
  const std::uint64_t base = writeEvents(0, 1);
  storeBookmark(base);
  ReadThread run(input_);
  writeEvents(1, 10);
  ASSERT_TRUE(eventually([&] { return sent().size() >= 10; }));
  // Written with the 10th shipped record, holding that record's bookmark.
  ASSERT_TRUE(eventually([&] {
    Result<StoredBookmark> stored = readCurBookmark(input_.BookDir, "Application");
    return stored.ok() && stored->Xml == bookmarkXml(base + 10);
  })) << bookmarkFile();
  writeEvents(11, 15);
  ASSERT_TRUE(eventually([&] { return sent().size() >= 25; }));
  run.stop();
  EXPECT_EQ(run.errors.size(), 0u);
  EXPECT_EQ(run.success.size(), 0u);
  // The 20th, not the 25th: the file moves with every tenth shipped record.
  Result<StoredBookmark> stored = readCurBookmark(input_.BookDir, "Application");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Xml, bookmarkXml(base + 20));
  EXPECT_TRUE(bookmarkFile().ends_with("\"}\n"));

  const std::vector<LogObject> records = sent();
  const LogObject& last = records.back();
  for (const char* key :
       {"Xml",         "ProviderName", "EventID",   "Qualifiers", "Level",    "Task",     "Opcode",
        "TimeCreated", "RecordId",     "ProcessID", "ThreadID",   "Channel",  "Computer", "Version",
        "Msg",         "LevelText",    "TaskText",  "OpcodeText", "Keywords", "Bookmark"}) {
    EXPECT_TRUE(last.contains(key)) << key;
  }
  EXPECT_EQ(textOf(last, "DescriptionTitle"), "Sample event.");
  EXPECT_EQ(textOf(last, "subject_user_id"), "U-25");
  EXPECT_EQ(textOf(last, "ProviderName"), "Pelto-Test");
  EXPECT_EQ(textOf(last, "Bookmark"), bookmarkXml(base + 25));
  std::vector<std::uint64_t> want;
  for (std::uint64_t id = base + 1; id <= base + 25; ++id) want.push_back(id);
  EXPECT_EQ(sentIds(), want);
  EXPECT_TRUE(
      hasLine("info: Found a book_file for input 'evt' (channel 'Application'). Start "
              "from there."));
  EXPECT_TRUE(hasLine("info: NEW ID for LOGID"));
  EXPECT_FALSE(hasLine("error: ERROR PERSO LOG: *"));

  // A restart resumes after the 20th shipped record: 21 to 25 come again.
  ReadThread again(input_);
  ASSERT_TRUE(eventually([&] { return sent().size() >= 30; }));
  again.stop();
  const std::vector<std::uint64_t> ids = sentIds();
  EXPECT_EQ(std::vector<std::uint64_t>(ids.begin() + 25, ids.end()),
            (std::vector<std::uint64_t>{base + 21, base + 22, base + 23, base + 24, base + 25}));
}

// Dropped records neither count towards nor move the bookmark; a chain that
// removes "Bookmark" leaves the file as it was rather than storing nothing.
TEST_F(WinevtlogRunTest, BookmarkFollowsShippedRecordsOnly) {
  struct Case {
    std::string name;
    Filter filter;
    int dropped;  // events the chain drops, written first
    bool moves;   // the file moves to the 10th shipped event
  };
  Filter grep;
  grep.Type = "grep";
  grep.Include = false;
  grep.Rules = {{"Msg", "^drop"}};
  Filter removal;
  removal.Type = "del_field";
  removal.Key = "Bookmark";
  const std::vector<Case> cases = {
      {"dropped records", grep, 15, true},
      {"bookmark removed by the chain", removal, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_.path() / "debug");
    const std::uint64_t base = writeEvents(0, 1);
    storeBookmark(base);
    input_.Common.Filters =
        std::make_shared<const std::vector<Filter>>(std::vector<Filter>{c.filter});
    ReadThread run(input_);
    for (int i = 0; i < c.dropped; ++i) write("Application", "Pelto-Test", "drop me.");
    const std::uint64_t last = writeEvents(1, 11);
    ASSERT_TRUE(eventually([&] { return sent().size() == 11; }));
    ASSERT_TRUE(eventually([&] {
      Result<StoredBookmark> stored = readCurBookmark(input_.BookDir, "Application");
      return stored.ok() && stored->Xml == bookmarkXml(c.moves ? last - 1 : base);
    })) << bookmarkFile();
    run.stop();
  }
}

TEST_F(WinevtlogRunTest, TooOldOrUnreadableBookmarkStartsWithNewEventsOnly) {
  const std::uint64_t old = writeEvents(0, 1);
  const std::uint64_t lastOld = writeEvents(1, 3);
  struct Case {
    std::string name;
    std::string file;  // the bookmark file; empty: none
    std::string line;
  };
  const std::vector<Case> cases = {
      {"13 hours old",
       bookmarkFileText(bookmarkXml(old), formatBookmarkTime(system_clock::now() - 13h)),
       "info: Book_file for input 'evt' (channel 'Application') is too old. Start from the last "
       "event."},
      {"damaged", "{\"xml\":",
       "warning: Cannot read book_file of input 'evt'(channel 'Application'). Start from the "
       "last event. Error -> '*"},
      {"missing", "",
       "warning: Cannot read book_file of input 'evt'(channel 'Application'). Start from the "
       "last event. Error -> '*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bookmarkPath());
    if (!c.file.empty()) testing::writeFile(bookmarkPath(), c.file);
    fs::remove_all(work_.path() / "debug");
    ReadThread run(input_);
    ASSERT_TRUE(probeUntilShipped());
    run.stop();
    for (std::uint64_t id : sentIds()) EXPECT_GT(id, lastOld);
    EXPECT_TRUE(hasLine(c.line));
    seen_.clear();
  }
}

TEST_F(WinevtlogRunTest, NoEventsForTheTimerPeriodReportsAndEnds) {
  input_.hourUnit = 200ms;
  input_.Common.NotReceivedLogsTime = 1;
  ReadThread run(input_);
  ASSERT_TRUE(eventually([&] { return run.ended(); }));
  std::optional<ErrorMessagePtr> report = run.errors.tryReceive();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)->Id, "routine-1");
  EXPECT_EQ((*report)->Err.code(), ErrorCode::kNoEventsError);
  EXPECT_EQ((*report)->Err.message(), "not received events for '1' hours");
  EXPECT_FALSE(run.errors.tryReceive().has_value());
  EXPECT_TRUE(hasLine("warning: Not reving log from more than hour -> '1'"));
}

// A channel that does not exist yet ends nothing: it is reported once,
// looked for again, and once it appears read from its oldest record, so
// that what was written before the look is shipped too. The no-events
// timer, far shorter here than the wait, does not run meanwhile.
TEST_F(WinevtlogRunTest, AMissingChannelIsReportedOnceAndReadFromItsStartWhenItAppears) {
  input_.Channel = "Vendor-App/Operational";
  input_.ChannelCheckSeconds = 1;
  input_.hourUnit = 300ms;
  input_.Common.NotReceivedLogsTime = 1;
  ReadThread run(input_);
  ASSERT_TRUE(eventually([&] {
    return hasLine(
        "warning: Channel 'Vendor-App/Operational' of input 'evt' does not exist "
        "(yet): looked for again every 1 seconds");
  }));
  std::vector<std::uint64_t> written;
  for (int i = 0; i < 3; ++i) {
    written.push_back(write("Vendor-App/Operational", "Vendor", "e" + std::to_string(i)));
  }
  ASSERT_TRUE(eventually([&] { return sent().size() >= 3; }));
  written.push_back(write("Vendor-App/Operational", "Vendor", "after"));
  ASSERT_TRUE(eventually([&] { return sent().size() >= 4; }));
  EXPECT_FALSE(run.ended());
  run.stop();
  (void)hasLine("");  // takes every line logged so far
  EXPECT_EQ(sentIds(), written);
  EXPECT_TRUE(
      hasLine("info: Channel 'Vendor-App/Operational' of input 'evt' now exists: reading "
              "it"));
  std::size_t warnings = 0;
  for (const std::string& line : seen_)
    warnings += line.find("does not exist") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

// A log cleared since the bookmark: its record is gone, so the run warns
// once and reads everything the channel now holds instead of waiting past
// the old record number.
TEST_F(WinevtlogRunTest, ABookmarkOfAClearedLogStartsFromItsOldestEventWithOneWarning) {
  storeBookmark(writeEvents(0, 5));
  ASSERT_TRUE(platform::eventstore::clearChannel(dir(), "Application").ok());
  writeEvents(5, 3);
  ReadThread run(input_);
  ASSERT_TRUE(eventually([&] { return sent().size() >= 3; }));
  run.stop();
  EXPECT_EQ(sentIds(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(
      hasLine("warning: The bookmarked event of input 'evt' (channel 'Application') no "
              "longer exists*"));
}

// Overwritten since the bookmark (the oldest records gave way to new ones,
// the numbering going on): the warning says which records were lost.
TEST_F(WinevtlogRunTest, ABookmarkOfOverwrittenRecordsSaysHowManyWereLost) {
  writeEvents(0, 10);
  storeBookmark(5);
  const fs::path file = platform::eventstore::channelPath(dir(), "Application");
  std::string kept;
  for (const std::string& line : testing::completeLines(file)) {
    Result<platform::eventstore::EventRecord> record = platform::eventstore::decodeRecord(line);
    ASSERT_TRUE(record.ok());
    if (record->recordId >= 8) kept += line + "\n";
  }
  testing::writeFile(file.string() + ".new", kept);
  fs::rename(file.string() + ".new", file);
  ReadThread run(input_);
  ASSERT_TRUE(eventually([&] { return sent().size() >= 3; }));
  run.stop();
  EXPECT_EQ(sentIds(), (std::vector<std::uint64_t>{8, 9, 10}));
  EXPECT_TRUE(
      hasLine("warning: The bookmarked event of input 'evt' (channel 'Application') no longer "
              "exists: the log was cleared or overwritten, and events between the bookmark and "
              "the oldest one left may have been lost (2 records, numbers 6 to 7). Start from "
              "the oldest event."));
}

// A subscription gone silent (here its channel's file was replaced, and it
// goes on reading the old one that nobody writes to) is made again after
// the last event it delivered, with one warning: nothing is lost and
// nothing comes twice.
TEST_F(WinevtlogRunTest, ASilentSubscriptionIsMadeAgainAfterItsLastEvent) {
  input_.ChannelCheckSeconds = 1;
  storeBookmark(writeEvents(0, 1));
  ReadThread run(input_);
  writeEvents(1, 3);
  ASSERT_TRUE(eventually([&] { return sent().size() >= 3; }));
  const fs::path file = platform::eventstore::channelPath(dir(), "Application");
  fs::copy_file(file, file.string() + ".new");
  fs::rename(file.string() + ".new", file);
  writeEvents(4, 3);
  ASSERT_TRUE(eventually([&] { return sent().size() >= 6; }));
  run.stop();
  EXPECT_EQ(sentIds(), (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7}));
  (void)hasLine("");  // takes every line logged so far
  std::size_t warnings = 0;
  for (const std::string& line : seen_) {
    warnings += line.find("delivered nothing for 1 seconds") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(hasLine(
      "warning: The subscription to channel 'Application' of input 'evt' delivered nothing for 1 "
      "seconds while the channel holds newer events it selects (up to record 7): subscribing "
      "again after record 4"));
}

// Quiet channels and queries that select nothing new are not silent
// subscriptions: no warning over several looks.
TEST_F(WinevtlogRunTest, AQuietSubscriptionIsLeftAlone) {
  input_.ChannelCheckSeconds = 1;
  input_.Query = "*[System[EventID=4625]]";
  // Selected, but older than the subscription from now.
  for (int i = 0; i < 3; ++i) {
    platform::eventstore::EventRecord selected;
    selected.channel = "Application";
    selected.provider = "Pelto-Test";
    selected.eventId = 4625;
    selected.message = "old.";
    write(selected);
  }
  ReadThread run(input_);
  const auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    writeEvents(10, 1);  // event id 1000: not selected
    ASSERT_FALSE(
        eventually([&] { return hasLine("warning: The subscription to channel*"); }, 300ms));
  }
  EXPECT_FALSE(run.ended());
  run.stop();
  EXPECT_TRUE(sent().empty());
}

// Cleared while it is read: nothing written after the clear is lost, and
// the clear is warned about once.
TEST_F(WinevtlogRunTest, AChannelClearedWhileReadLosesNothingWrittenAfterAndWarnsOnce) {
  storeBookmark(writeEvents(0, 1));
  ReadThread run(input_);
  writeEvents(1, 4);
  ASSERT_TRUE(eventually([&] { return sent().size() >= 4; }));
  ASSERT_TRUE(platform::eventstore::clearChannel(dir(), "Application").ok());
  ASSERT_TRUE(eventually([&] {
    return hasLine("warning: Channel 'Application' of input 'evt' was cleared or overwritten*");
  }));
  writeEvents(5, 2);
  ASSERT_TRUE(eventually([&] {
    std::vector<std::uint64_t> ids = sentIds();
    return std::count(ids.begin() + 4, ids.end(), 1u) > 0 &&
           std::count(ids.begin() + 4, ids.end(), 2u) > 0;
  }));
  run.stop();
  (void)hasLine("");  // takes every line logged so far
  std::size_t warnings = 0;
  for (const std::string& line : seen_) warnings += line.find("was cleared") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  const std::vector<std::uint64_t> ids = sentIds();
  EXPECT_EQ(std::vector<std::uint64_t>(ids.begin(), ids.begin() + 4),
            (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST_F(WinevtlogRunTest, RestartedRunReportsRecoveryOnceAfterItsFirstRecord) {
  const std::uint64_t base = writeEvents(0, 1);
  storeBookmark(base);
  ReadThread run(input_, /*recover=*/true);
  writeEvents(1, 3);
  std::optional<std::string> id = run.success.receiveFor(20s);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "routine-1");
  ASSERT_TRUE(eventually([&] { return sent().size() == 3; }));
  run.stop();
  EXPECT_FALSE(run.success.tryReceive().has_value());
}

// Quiet channels hold no thread: many routines share a pool of two, and the
// process gains at most the stand-in's one watch thread and the shared
// output's one, not one per channel.
TEST_F(WinevtlogRunTest, ManyChannelsShareThePoolWithoutAThreadEach) {
  constexpr int kChannels = 16;
  auto threads = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  std::vector<std::unique_ptr<Winevtlog>> inputs;
  for (int i = 0; i < kChannels; ++i) {
    const std::string channel = "Pool-" + std::to_string(i);
    write(channel, "Pelto-Test", "first.");
    auto input = std::make_unique<Winevtlog>();
    input->Channel = channel;
    input->ReadFromOldest = true;
    input->BookDir = input_.BookDir;
    input->Common.Tag = "evt";
    input->Common.MachineId = "host-1";
    input->Common.EventViewerDelta = 12;
    // One output for all, as the routines of one entry share theirs.
    input->Common.Output = input_.Common.Output;
    inputs.push_back(std::move(input));
  }
  auto shipped = [&](int i, std::size_t n) {
    const std::string channel = "Pool-" + std::to_string(i);
    const std::vector<LogObject> records = sent();
    return static_cast<std::size_t>(std::count_if(
               records.begin(), records.end(),
               [&](const LogObject& r) { return textOf(r, "Channel") == channel; })) >= n;
  };

  TaskPool pool(2);
  const int before = threads();
  Quit quit = std::make_shared<QuitSignal>();
  ::pelto::Channel<ErrorMessagePtr> errors(kChannels);
  ::pelto::Channel<std::string> success(kChannels);
  std::atomic<int> ended{0};
  std::vector<std::unique_ptr<Routine>> routines;
  for (int i = 0; i < kChannels; ++i) {
    routines.push_back(inputs[i]->Start(
        pool, RoutineCall{"evt-" + std::to_string(i), quit, &errors, &success, false},
        [&] { ended.fetch_add(1); }));
  }
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kChannels; ++i) {
      if (!shipped(i, 1)) return false;
    }
    return true;
  }));
  for (int i = 0; i < kChannels; ++i) write("Pool-" + std::to_string(i), "Pelto-Test", "second.");
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kChannels; ++i) {
      if (!shipped(i, 2)) return false;
    }
    return true;
  })) << "woken by the signal of each subscription";
  EXPECT_LE(threads(), before + 2);

  quit->close();
  ASSERT_TRUE(eventually([&] { return ended.load() == kChannels; }));
  routines.clear();
  pool.stop();
  EXPECT_EQ(errors.size(), 0u);
}

#endif  // _WIN32

}  // namespace
}  // namespace pelto::input
