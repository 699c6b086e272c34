// The real executable shipping event channel records to a collector, with
// events written by the real `pelto-eventlog` tool into a stand-in store of
// the test's own.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"
#include "platform/event_log_store.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_collector.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Upper bound for every tool run, agent exit and outer eventually wait. It is also the default
// timeout of the eventually wrapper below.
constexpr auto kDeadline = 60s;

// Returns the whole file as bytes, or an empty string when it does not exist yet. Polls for
// bookmark files and logs.txt just see no match until the agent writes them.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The agent starts, reads the channel and ships through the collector
// before the condition can hold: longer than the usual deadline.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDeadline) {
  // Nested waits pass a short timeout such as 500ms for the inner check, so the outer wait can
  // write another probe and try again.
  return testsupport::eventually(done, timeout);
}

// Bookmark XML for record `id` on the Application channel, with CRLF line ends; for example, id 7
// yields RecordId='7'. The tests search stored bookmarks for that same RecordId='N' form.
std::string bookmarkXml(std::uint64_t id) {
  return "<BookmarkList>\r\n  <Bookmark Channel='Application' RecordId='" + std::to_string(id) +
         "' IsCurrent='true'/>\r\n</BookmarkList>";
}

// "YYYY-MM-DD HH:MM" local, `age` ago: what the agent stamps its bookmark
// files with.
std::string localStamp(std::chrono::hours age) {
  // `age` is subtracted before the conversion, so 13h gives a stamp thirteen hours back. The test
  // passing 13h expects the agent, configured with event_viewer_delta 12, to log the bookmark as
  // too old.
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
  std::tm local{};
  // The stamp is local time, not UTC, matching the form named above.
  localtime_r(&t, &local);
  char text[32];
  // The 32-byte buffer holds the 16 characters of this format plus the terminator.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Fixture giving each test a root directory. base/ is the agent's -dir, where its bookmark files
// and logs.txt live, and eventlog/ is the store that both the tool and the agent reach through
// PELTO_EVENTLOG_DIR. conf.json points the agent's output at a local test collector. Tests write
// events, start the agent, poll the collector's acknowledged messages until enough arrive, then
// stop the agent and compare ids, fields and log lines.
class WinevtlogEndToEndTest : public testing::Test {
 protected:
  void SetUp() override {
    // The bookmark directory is made in advance so storeBookmark can place a file before the agent
    // has ever run.
    fs::create_directories(root_ / "base" / "bookmark");
    fs::create_directories(root_ / "eventlog");
    ::setenv("PELTO_EVENTLOG_DIR", (root_ / "eventlog").c_str(), 1);
    // start() is falsy on success. It must succeed before the configuration is written, because
    // its port goes into the output entry.
    ASSERT_FALSE(collector_.start());
    // Default configuration: one winevt input tagged evt on Application, shipped by a fluentd
    // output to the collector, whose tag filter only admits evt.
    std::ofstream(root_ / "conf.json")
        << R"({"settings": {"machine_id": "e2e", "event_viewer_delta": 12},
               "input": [{"type": "winevt", "tag": "evt", "channel": "Application"}],
               "output": [{"tag": "evt", "type": "fluentd", "host": "127.0.0.1", "port": )"
        << collector_.port() << "}]}";
  }
  void TearDown() override {
    // The variable is removed so later tests in the same process do not read this test's store.
    collector_.stop();
    ::unsetenv("PELTO_EVENTLOG_DIR");
  }

  // Replaces the configuration's input entries.
  void configureInputs(const std::string& inputs) {
    // Unlike SetUp, the output tag here is ".*", so entries of any tag (evt, bad) reach the
    // collector and a wrongly started entry would show up.
    std::ofstream(root_ / "conf.json")
        << R"({"settings": {"machine_id": "e2e", "event_viewer_delta": 12}, "input": [)" << inputs
        << R"(], "output": [{"tag": ".*", "type": "fluentd", "host": "127.0.0.1", "port": )"
        << collector_.port() << "}]}";
  }

  // Writes one event with the tool and returns the record id it printed.
  std::uint64_t writeEvent(const std::string& message, int eventId = 4624) {
    // The tool is taken from the same directory as the agent binary named by PELTO_BINARY.
    const std::string tool = (fs::path(PELTO_BINARY).parent_path() / "pelto-eventlog").string();
    testsupport::ChildProcess child;
    // start returns an empty string on success, otherwise an error text. The failure is an EXPECT,
    // so the test goes on and sees an id of 0.
    EXPECT_EQ(child.start(tool, {"write", "-channel", "Application", "-provider", "Pelto-Test",
                                 "-id", std::to_string(eventId), "-message", message}),
              "");
    EXPECT_TRUE(child.waitForExit(kDeadline));
    EXPECT_EQ(child.exitStatus(), 0) << child.err();
    // The tool prints the new record id. strtoull reads the leading digits, stops at the line end,
    // and gives 0 for empty output.
    return std::strtoull(child.out().c_str(), nullptr, 10);
  }
  // Runs the tool with `args`; returns what it printed.
  std::string tool(const std::vector<std::string>& args) {
    // Failures are EXPECTs, so a failed run returns whatever was printed, possibly nothing.
    const std::string binary = (fs::path(PELTO_BINARY).parent_path() / "pelto-eventlog").string();
    testsupport::ChildProcess child;
    EXPECT_EQ(child.start(binary, args), "");
    EXPECT_TRUE(child.waitForExit(kDeadline));
    EXPECT_EQ(child.exitStatus(), 0) << child.err();
    return child.out();
  }
  // Writes one event with id 4624 to any channel, including ones the agent must skip, and parses
  // the printed record id.
  std::uint64_t writeTo(const std::string& channel, const std::string& message) {
    return std::strtoull(tool({"write", "-channel", channel, "-provider", "Pelto-Test", "-id",
                               "4624", "-message", message})
                             .c_str(),
                         nullptr, 10);
  }
  // Returns the id of the last event written, or 0 when n is 0. Tests rely on consecutive ids:
  // after base, writeEvents(10) ends at base + 10.
  std::uint64_t writeEvents(int n) {
    std::uint64_t id = 0;
    for (int i = 0; i < n; ++i) {
      // The message holds literal backslash sequences, not control characters. Event i names user
      // U-i and HOST1, which the agent is expected to parse into subject_user_id and
      // subject_user_name.
      id = writeEvent("Sample event.\\r\\n\\r\\nSubject:\\r\\n\\tUser Id:\\t\\tU-" +
                      std::to_string(i) + "\\r\\n\\tUser Name:\\t\\tHOST1");
    }
    return id;
  }

  void startAgent(testsupport::ChildProcess& agent) {
    // The agent is pointed at base/ for its state and at conf.json, which must already hold the
    // wanted inputs.
    ASSERT_EQ(agent.start(PELTO_BINARY, {"-dir", (root_ / "base").string(), "-conf",
                                         (root_ / "conf.json").string()}),
              "");
  }
  void stopAgent(testsupport::ChildProcess& agent) {
    // SIGTERM asks for an orderly exit with status 0. The bookmark file left on disk afterwards is
    // what the tests then read.
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    ASSERT_TRUE(agent.waitForExit(kDeadline));
    EXPECT_EQ(agent.exitStatus(), 0) << agent.err();
  }

  // Bookmark file the agent keeps for the Application channel of a "channel" entry.
  fs::path bookmarkPath() const { return root_ / "base" / "bookmark" / "Application_offset.pos"; }
  // Writes a bookmark in the agent's file format: JSON holding the XML as an escaped string plus a
  // timeCreated stamp `age` hours old. storeBookmark(base, 0h) makes the agent resume at base + 1.
  void storeBookmark(std::uint64_t id, std::chrono::hours age) {
    std::string text = "{\"xml\":";
    json::appendString(text, bookmarkXml(id), false);
    text += ",\"timeCreated\":\"" + localStamp(age) + "\"}\n";
    std::ofstream(bookmarkPath(), std::ios::binary) << text;
  }
  // RecordId of each acknowledged message, in arrival order and with repeats kept. The value may
  // decode as unsigned, signed or double, and each form is converted; messages without it are left
  // out.
  std::vector<std::uint64_t> shippedIds() const {
    std::vector<std::uint64_t> ids;
    for (const testsupport::CollectedMessage& m : collector_.acknowledged()) {
      const Value* id = m.record.find("RecordId");
      if (id == nullptr) continue;
      if (const auto* u = std::get_if<std::uint64_t>(&id->data)) ids.push_back(*u);
      if (const auto* i = std::get_if<std::int64_t>(&id->data)) ids.push_back(*i);
      if (const auto* d = std::get_if<double>(&id->data)) ids.push_back(*d);
    }
    return ids;
  }
  // The agent's own log under base/, used both as a condition and as failure output.
  std::string log() const { return readFile(root_ / "base" / "logs.txt"); }
  // The record ids shipped from each channel, in the order they came.
  std::map<std::string, std::vector<std::uint64_t>> shippedByChannel() const {
    // Same decoding of RecordId as shippedIds. Messages without a string Channel or without a
    // RecordId are dropped, and a channel key is created only for channels that shipped something.
    std::map<std::string, std::vector<std::uint64_t>> ids;
    for (const testsupport::CollectedMessage& m : collector_.acknowledged()) {
      const Value* channel = m.record.find("Channel");
      const Value* id = m.record.find("RecordId");
      if (channel == nullptr || channel->asString() == nullptr || id == nullptr) continue;
      std::uint64_t number = 0;
      if (const auto* u = std::get_if<std::uint64_t>(&id->data)) number = *u;
      if (const auto* i = std::get_if<std::int64_t>(&id->data)) number = *i;
      if (const auto* d = std::get_if<double>(&id->data)) number = static_cast<std::uint64_t>(*d);
      ids[*channel->asString()].push_back(number);
    }
    return ids;
  }

  // Holds base/, eventlog/ and conf.json for this test.
  testsupport::TempDir root_{"pelto-wevt-e2e"};
  testsupport::TestCollector collector_;
};

// Bookmark at base, then 10 events: the bookmark must reach base + 10. After 15 more, 25 are
// shipped, yet the bookmark left at stop names base + 20, the last tenth. A second agent therefore
// ships 21 to 25 again.
TEST_F(WinevtlogEndToEndTest, ShipsEventsBookmarksEveryTenthAndResumesAfterTheTwentieth) {
  // One event written before the bookmark gives a real record id to resume after.
  const std::uint64_t base = writeEvents(1);
  storeBookmark(base, 0h);
  testsupport::ChildProcess agent;
  startAgent(agent);
  writeEvents(10);
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= 10; })) << log();
  // The bookmark moving to base + 10 while the agent still runs shows it is written after the
  // tenth shipped event.
  ASSERT_TRUE(eventually([&] {
    return readFile(bookmarkPath()).find("RecordId='" + std::to_string(base + 10) + "'") !=
           std::string::npos;
  })) << readFile(bookmarkPath());
  writeEvents(15);
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= 25; })) << log();
  stopAgent(agent);

  std::vector<std::uint64_t> want;
  // Exactly base + 1 to base + 25 in order: nothing before the bookmark is shipped, and nothing
  // twice in the first run.
  for (std::uint64_t id = base + 1; id <= base + 25; ++id) want.push_back(id);
  EXPECT_EQ(shippedIds(), want);
  const std::string stored = readFile(bookmarkPath());
  // Stopping does not save progress past the last tenth: base + 25 was shipped, but the bookmark
  // names base + 20.
  EXPECT_NE(stored.find("RecordId='" + std::to_string(base + 20) + "'"), std::string::npos)
      << stored;
  // The stored file is JSON, so the XML's CRLF appears as escaped \r\n.
  EXPECT_TRUE(stored.starts_with("{\"xml\":\"<BookmarkList>\\r\\n")) << stored;
  EXPECT_TRUE(stored.ends_with("\"}\n")) << stored;

  // The last record is base + 25, written by writeEvents(15) with i = 14, hence U-14 below.
  const testsupport::CollectedMessage last = collector_.acknowledged().back();
  EXPECT_EQ(last.tag, "evt");
  for (const char* key :
       {"Xml",         "ProviderName", "EventID",   "Qualifiers", "Level",    "Task",     "Opcode",
        "TimeCreated", "RecordId",     "ProcessID", "ThreadID",   "Channel",  "Computer", "Version",
        "Msg",         "LevelText",    "TaskText",  "OpcodeText", "Keywords", "Bookmark"}) {
    EXPECT_TRUE(last.record.contains(key)) << key << " in " << last.recordText;
  }
  // DescriptionTitle comes from the message's first line and the subject_ fields from its Subject
  // block. machine_id comes from the settings.
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"DescriptionTitle", "Sample event."},
                                                        {"subject_user_id", "U-14"},
                                                        {"subject_user_name", "HOST1"},
                                                        {"EventID", "4624"},
                                                        {"ProviderName", "Pelto-Test"},
                                                        {"machine_id", "e2e"}}) {
    const Value* found = last.record.find(key);
    ASSERT_NE(found, nullptr) << key << " in " << last.recordText;
    ASSERT_NE(found->asString(), nullptr) << key;
    EXPECT_EQ(*found->asString(), value) << key;
  }

  // The restart resumes after the 20th: 21 to 25 are shipped again.
  testsupport::ChildProcess again;
  startAgent(again);
  // 25 from the first run plus the 5 replayed from base + 21.
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= 30; })) << log();
  stopAgent(again);
  const std::vector<std::uint64_t> ids = shippedIds();
  // Index 25 onward is exactly what the second agent shipped.
  EXPECT_EQ(std::vector<std::uint64_t>(ids.begin() + 25, ids.end()),
            (std::vector<std::uint64_t>{base + 21, base + 22, base + 23, base + 24, base + 25}));
  EXPECT_NE(log().find("Found a book_file for input 'evt' (channel 'Application'). Start from "
                       "there."),
            std::string::npos);
}

// A kill in the middle of a backlog read in batches: after the restart every
// event has been shipped, and no more of them twice than a crash may send
// again (README: with the defaults, 12 per channel).
TEST_F(WinevtlogEndToEndTest, AKillWhileBatchesAreReadLosesNothingAndRepeatsFewEvents) {
  // 5000 records are appended straight into the store, not by 5000 tool runs. The writer's scope
  // ends before the agent starts.
  constexpr std::uint64_t kEvents = 5000;
  const std::uint64_t base = writeEvents(1);
  storeBookmark(base, 0h);
  {
    platform::eventstore::ChannelWriter writer((root_ / "eventlog").string(), "Application");
    for (std::uint64_t i = 0; i < kEvents; ++i) {
      platform::eventstore::EventRecord r;
      r.provider = "Pelto-Test";
      r.eventId = 4624;
      r.message = "Backlog event " + std::to_string(i);
      ASSERT_TRUE(writer.append(r).ok());
    }
  }
  testsupport::ChildProcess agent;
  startAgent(agent);
  // Killing once a fifth (1000) has shipped leaves most of the backlog unread at the kill.
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= kEvents / 5; })) << log();
  // SIGKILL allows no orderly exit, so the restart resumes from whichever bookmark was last
  // written, and events after it are shipped again.
  ASSERT_EQ(::kill(agent.pid(), SIGKILL), 0);
  ASSERT_TRUE(agent.waitForExit(kDeadline));
  const std::size_t beforeKill = shippedIds().size();
  // If the whole backlog had shipped before the kill, the restart would have nothing to resume.
  EXPECT_LT(beforeKill, kEvents) << "the kill came after the whole backlog: nothing was tested";

  testsupport::ChildProcess again;
  startAgent(again);
  std::set<std::uint64_t> distinct;
  // Counted by distinct ids, because replayed events repeat in the collector's list.
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::uint64_t> ids = shippedIds();
    distinct = std::set<std::uint64_t>(ids.begin(), ids.end());
    return distinct.size() >= kEvents;
  })) << distinct.size()
      << " of " << kEvents << "\n"
      << log();
  stopAgent(again);
  const std::vector<std::uint64_t> ids = shippedIds();
  distinct = std::set<std::uint64_t>(ids.begin(), ids.end());
  // Lowest and highest distinct ids plus the count prove the set is exactly base + 1 to base +
  // 5000.
  EXPECT_EQ(*distinct.begin(), base + 1);
  EXPECT_EQ(*distinct.rbegin(), base + kEvents);
  EXPECT_EQ(distinct.size(), kEvents);
  // Total minus distinct is the number of repeated deliveries, which may not exceed 12.
  EXPECT_LE(ids.size() - distinct.size(), 12u);
}

TEST_F(WinevtlogEndToEndTest, NoMessageEntryShipsEventDataWithAccountNames) {
  // no_message is expected to drop every message-derived field, and resolve_sids to add a ...Name
  // field for each SID it resolves.
  std::ofstream(root_ / "conf.json")
      << R"({"settings": {"machine_id": "e2e", "event_viewer_delta": 12},
             "input": [{"type": "winevt", "tag": "evt", "channel": "Application",
                        "render": "no_message", "resolve_sids": true}],
             "output": [{"tag": "evt", "type": "fluentd", "host": "127.0.0.1", "port": )"
      << collector_.port() << "}]}";
  const std::uint64_t base = writeEvents(1);
  storeBookmark(base, 0h);
  const std::string tool = (fs::path(PELTO_BINARY).parent_path() / "pelto-eventlog").string();
  testsupport::ChildProcess writer;
  // The event carries user SID S-1-5-18 and three EventData items given as tab-separated
  // name=value pairs with literal \t escapes.
  ASSERT_EQ(writer.start(tool, {"write", "-channel", "Application", "-provider", "Pelto-Test",
                                "-id", "4624", "-user", "S-1-5-18", "-data",
                                "SubjectUserSid=S-1-5-20\\tTargetUserSid=S-1-5-21-7-7-7-500"
                                "\\tTargetUserName=alice",
                                "-message", "Sample event.\\r\\n\\tUser Id:\\tU-1"}),
            "");
  ASSERT_TRUE(writer.waitForExit(kDeadline));
  ASSERT_EQ(writer.exitStatus(), 0) << writer.err();
  testsupport::ChildProcess agent;
  startAgent(agent);
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= 1; })) << log();
  stopAgent(agent);

  // front() is the only event after the bookmark.
  const testsupport::CollectedMessage shipped = collector_.acknowledged().front();
  const LogObject& record = shipped.record;
  for (const char* absent :
       {"Msg", "LevelText", "TaskText", "OpcodeText", "Keywords", "DescriptionTitle", "user_id"}) {
    EXPECT_FALSE(record.contains(absent)) << absent << " in " << shipped.recordText;
  }
  auto text = [](const LogObject& o, const char* key) {
    const Value* v = o.find(key);
    return v != nullptr && v->asString() != nullptr ? *v->asString() : std::string("<none>");
  };
  EXPECT_EQ(text(record, "UserID"), "S-1-5-18");
  // S-1-5-18 and S-1-5-20 are well-known SIDs for SYSTEM and NETWORK SERVICE.
  EXPECT_EQ(text(record, "UserIDName"), "NT AUTHORITY\\SYSTEM");
  const Value* data = record.find("EventData");
  ASSERT_TRUE(data != nullptr && data->asObject() != nullptr) << shipped.recordText;
  EXPECT_EQ(text(*data->asObject(), "SubjectUserSidName"), "NT AUTHORITY\\NETWORK SERVICE");
  EXPECT_EQ(text(*data->asObject(), "TargetUserName"), "alice");
  // An SID that does not resolve gets no Name field at all.
  EXPECT_EQ(text(*data->asObject(), "TargetUserSidName"), "<none>");
  EXPECT_EQ(text(record, "EventID"), "4624");
}

// A 13-hour-old bookmark is past the 12-hour event_viewer_delta, so the agent ignores it and
// subscribes from the newest event. The three events written after the bookmark must never ship.
TEST_F(WinevtlogEndToEndTest, BookmarkThirteenHoursOldStartsFromNewEventsOnly) {
  const std::uint64_t bookmarked = writeEvents(1);
  const std::uint64_t lastOld = writeEvents(3);
  storeBookmark(bookmarked, 13h);
  testsupport::ChildProcess agent;
  startAgent(agent);
  // Subscribed from now: only events written after that point come, so
  // probe until one does.
  ASSERT_TRUE(eventually([&] {
    // Each attempt writes one more probe and waits 500ms. Several probes may ship, all with ids
    // above lastOld.
    writeEvent("probe.");
    return eventually([&] { return !shippedIds().empty(); }, 500ms);
  })) << log();
  stopAgent(agent);
  for (std::uint64_t id : shippedIds()) EXPECT_GT(id, lastOld);
  EXPECT_NE(log().find("Book_file for input 'evt' (channel 'Application') is too old. Start from "
                       "the last event."),
            std::string::npos)
      << log();
}

// The query reaches the subscription: of five event ids written, the two
// it names are shipped. An entry whose query the event log cannot read is
// not started, and the log says where the query is wrong.
TEST_F(WinevtlogEndToEndTest, AQuerySelectsTheEventsShippedAndAnInvalidOneSkipsItsEntry) {
  // Two entries on one channel: a valid XPath admitting 4624 and 4625 under tag evt, and one
  // missing a closing bracket under tag bad.
  configureInputs(
      R"({"type": "winevt", "tag": "evt", "channel": "Application",
          "query": "*[System[(EventID=4624 or EventID=4625)]]"},
         {"type": "winevt", "tag": "bad", "channel": "Application",
          "query": "*[System[EventID=4624]"})");
  testsupport::ChildProcess agent;
  startAgent(agent);
  // Waiting for "Skipped." ensures the bad entry has been judged before any event is written.
  ASSERT_TRUE(eventually([&] { return log().find("Skipped.") != std::string::npos; })) << log();
  // The log is JSON: the quotes around "]" are escaped.
  EXPECT_NE(log().find(R"(Invalid query of input 'bad' (channel 'Application'): The specified )"
                       R"(query is invalid. expected \"]\" at position 23. Skipped.)"),
            std::string::npos)
      << log();
  // Subscribed from now: probe with a selected id until one comes.
  ASSERT_TRUE(eventually([&] {
    // Probing with 4625 ensures the query itself admits the probe.
    writeEvent("probe.", 4625);
    return eventually([&] { return !shippedIds().empty(); }, 500ms);
  })) << log();
  // Probes shipped so far; everything after them must match want.
  const std::size_t probes = shippedIds().size();
  std::vector<std::uint64_t> want;
  for (int eventId : {4624, 4634, 4625, 4672, 1102}) {
    const std::uint64_t id = writeEvent("event.", eventId);
    // Only 4624 and 4625 go into want; 4634, 4672 and 1102 must not be shipped.
    if (eventId == 4624 || eventId == 4625) want.push_back(id);
  }
  // One more selected event: once it is shipped, the five were judged.
  want.push_back(writeEvent("last.", 4624));
  ASSERT_TRUE(eventually([&] { return shippedIds().size() >= probes + want.size(); })) << log();
  stopAgent(agent);
  const std::vector<std::uint64_t> ids = shippedIds();
  // The tail of shipped ids must equal want exactly, so none of the three excluded events slipped
  // in between.
  EXPECT_EQ(
      std::vector<std::uint64_t>(ids.end() - static_cast<std::ptrdiff_t>(want.size()), ids.end()),
      want);
  // Every message carrying tag evt shows the bad entry never shipped anything.
  for (const testsupport::CollectedMessage& m : collector_.acknowledged()) EXPECT_EQ(m.tag, "evt");
}

// One "channels" entry over several vendors' channels: each enabled Admin or
// Operational channel is read by a routine of its own, every event once,
// with a bookmark file named after the whole channel name; the disabled and
// the Debug channel are skipped with a line each; a channel the wildcard
// matches that is created later, and one named exactly that did not exist,
// are read from their first event.
TEST_F(WinevtlogEndToEndTest, ChannelsEntryReadsEachReadableChannelOnceWithABookmarkOfItsOwn) {
  // Admin is the channel type when -type is omitted. The four cover an Admin, an Operational, a
  // Debug and a disabled channel.
  tool({"create-channel", "-channel", "Vendor-A/Admin"});
  tool({"create-channel", "-channel", "Vendor-A/Operational", "-type", "Operational"});
  tool({"create-channel", "-channel", "Vendor-B/Debug", "-type", "Debug"});
  tool({"create-channel", "-channel", "Vendor-C/Operational", "-type", "Operational", "-enabled",
        "false"});
  // The lowercase pattern vendor-* must still match the Vendor- channels. channel_check_seconds 1
  // lets Vendor-D, created later, be found quickly.
  configureInputs(R"({"type": "winevt", "tag": "evt", "channel_check_seconds": 1,
                      "channels": ["vendor-*", "Later-App/Operational"]})");
  testsupport::ChildProcess agent;
  startAgent(agent);
  // This log line shows the initial channel scan has finished.
  ASSERT_TRUE(eventually([&] {
    const std::string text = log();
    return text.find("Channel 'Later-App/Operational' of input 'evt' does not exist (yet)") !=
           std::string::npos;
  })) << log();
  // Found at the start, they are read from their next event, as a
  // "channel" entry is: probe each until that comes.
  const std::vector<std::string> atStart = {"Vendor-A/Admin", "Vendor-A/Operational"};
  for (const std::string& channel : atStart) {
    ASSERT_TRUE(eventually([&] {
      writeTo(channel, "probe.");
      return eventually([&] { return shippedByChannel().count(channel) != 0; }, 500ms);
    })) << channel
        << "\n"
        << log();
  }
  // Created after the agent started, so only the periodic check can find it.
  tool({"create-channel", "-channel", "Vendor-D/Operational", "-type", "Operational"});
  const std::vector<std::string> readable = {"Vendor-A/Admin", "Vendor-A/Operational",
                                             "Vendor-D/Operational", "Later-App/Operational"};
  std::map<std::string, std::vector<std::uint64_t>> written;
  // Eleven events per channel, more than ten, written to all six channels including the two that
  // must be skipped.
  for (int i = 0; i < 11; ++i) {
    for (const std::string channel :
         {"Vendor-A/Admin", "Vendor-A/Operational", "Vendor-B/Debug", "Vendor-C/Operational",
          "Vendor-D/Operational", "Later-App/Operational"}) {
      written[channel].push_back(writeTo(channel, "event " + std::to_string(i) + "."));
    }
  }
  // Done when each readable channel's last shipped id equals the last id written to it.
  auto allShipped = [&] {
    std::map<std::string, std::vector<std::uint64_t>> shipped = shippedByChannel();
    for (const std::string& channel : readable) {
      const std::vector<std::uint64_t>& ids = shipped[channel];
      if (ids.empty() || ids.back() != written[channel].back()) return false;
    }
    return true;
  };
  // On timeout, shows the ids shipped per channel, then the log.
  ASSERT_TRUE(eventually(allShipped)) << [&] {
    std::string shown;
    for (const auto& [channel, ids] : shippedByChannel()) {
      shown += channel + ":";
      for (std::uint64_t id : ids) shown += " " + std::to_string(id);
      shown += "\n";
    }
    return shown;
  }() << log();
  for (const std::string& channel : readable) {
    ASSERT_TRUE(eventually([&] {
      // The bookmark name encodes "/" as "_2f": Vendor-A/Admin becomes
      // Vendor-A_2fAdmin_offset.pos.
      const std::string stored = readFile(root_ / "base" / "bookmark" /
                                          (channel.substr(0, channel.find('/')) + "_2f" +
                                           channel.substr(channel.find('/') + 1) + "_offset.pos"));
      return stored.find("Channel='" + channel + "'") != std::string::npos;
    })) << channel;
  }
  stopAgent(agent);

  std::map<std::string, std::vector<std::uint64_t>> shipped = shippedByChannel();
  for (const std::string& channel : readable) {
    std::vector<std::uint64_t> ids = shipped[channel];
    // The probes came before the events written after them.
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(written[channel].size()));
    EXPECT_EQ(ids, written[channel]) << channel;
    // Comparing the set size with the list size proves no event was shipped twice.
    EXPECT_EQ(std::set<std::uint64_t>(shipped[channel].begin(), shipped[channel].end()).size(),
              shipped[channel].size())
        << channel << " shipped an event twice";
  }
  EXPECT_EQ(shipped.count("Vendor-B/Debug"), 0u);
  EXPECT_EQ(shipped.count("Vendor-C/Operational"), 0u);
  const std::string text = log();
  for (const std::string line :
       {"Channel 'Vendor-B/Debug' of input 'evt' skipped: channels of the Debug type cannot be "
        "subscribed to",
        "Channel 'Vendor-C/Operational' of input 'evt' skipped: it is disabled",
        "Channel 'Vendor-D/Operational' of input 'evt' found: reading it"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // find equal to rfind means the line appears exactly once, even though the channels are
    // rechecked every second.
    EXPECT_EQ(text.find(line), text.rfind(line)) << "more than once: " << line;
  }
  // The channels' part before "/" alone would have named one file for two.
  EXPECT_FALSE(fs::exists(root_ / "base" / "bookmark" / "Vendor-A_offset.pos"));
}

}  // namespace
}  // namespace pelto

#endif  // _WIN32
