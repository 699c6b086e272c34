// The watcher's rendering choices against the Linux stand-in event log: what
// each "render" mode puts in the record, texts of forwarded events, and
// account names beside SIDs.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/event_log_store.h"
#include "support/eventually.h"
#include "winlog/standin_support.h"
#include "winlog/winlogwatcher.h"

namespace pelto::winlog {
namespace {

using platform::eventstore::EventRecord;
using testing::StandInStore;
using testsupport::kDeadline;
using EventPtr = WinLogWatcher::EventPtr;

// A logon as Security audits it, with named data holding SIDs.
EventRecord logon() {
  EventRecord r;
  r.channel = "Security";
  r.provider = "Microsoft-Windows-Security-Auditing";
  r.eventId = 4624;
  r.level = 0;
  r.task = 12544;
  r.keywords = "Audit Success";
  r.userSid = "S-1-5-18";
  r.message =
      "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18";
  // TargetUserName carries &, < and >, so every mode's Xml field can be checked for escaping.
  r.data = {{"SubjectUserSid", "S-1-5-18"},
            {"SubjectUserName", "HOST1$"},
            {"TargetUserSid", "S-1-5-21-1004336348-1177238915-682003330-1001"},
            {"TargetUserName", "alice & <bob>"},
            {"LogonType", "2"}};
  return r;
}

// Keys come out in the record's own iteration order, so comparing them with the sorted expected
// lists also checks that CreateMap yields its fields sorted by key.
std::vector<std::string> keysOf(const LogObject& record) {
  std::vector<std::string> keys;
  for (const Field& field : record) keys.push_back(field.key);
  return keys;
}

class RenderingTest : public StandInStore {
 protected:
  // The first event of `channel` as a watcher with these choices renders it.
  EventPtr render(const std::string& channel, RenderMode mode, bool resolveSids) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // a failure returns nullptr and the caller's ASSERT_NE stops the test there.
    Result<std::shared_ptr<WinLogWatcher>> created = NewWinLogWatcher();
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return nullptr;
    std::shared_ptr<WinLogWatcher> watcher = created.value();
    watcher->Render = mode;
    watcher->ResolveSids = resolveSids;
    EXPECT_TRUE(watcher->SubscribeFromBeginning(channel, "*").ok());
    // Waits at most kDeadline; on a timeout the optional is empty and render returns nullptr.
    // Shutdown runs on both paths, so no watcher outlives the call.
    std::optional<EventPtr> event = watcher->Event().receiveFor(kDeadline);
    watcher->Shutdown();
    return event ? *event : nullptr;
  }
};

TEST_F(RenderingTest, EachModeShipsItsOwnFieldsAndFullStaysAsItWas) {
  write(logon());
  // The fifteen keys every mode ships, Xml among them, already in sorted order.
  const std::vector<std::string> system = {"Bookmark",    "Channel",  "Computer",  "EventID",
                                           "Level",       "Opcode",   "ProcessID", "ProviderName",
                                           "Qualifiers",  "RecordId", "Task",      "ThreadID",
                                           "TimeCreated", "Version",  "Xml"};
  // Appends a mode's extra keys to the system ones and sorts them, so the expected list has the
  // same order as the keys CreateMap yields.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> keys = system;
    keys.insert(keys.end(), extra.begin(), extra.end());
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  struct Case {
    RenderMode mode;
    std::vector<std::string> keys;
  };
  // kFull adds five text fields, kNoMessage adds only EventData, and kXml adds nothing to the
  // system keys.
  const Case cases[] = {
      {RenderMode::kFull, with({"Keywords", "LevelText", "Msg", "OpcodeText", "TaskText"})},
      {RenderMode::kNoMessage, with({"EventData"})},
      {RenderMode::kXml, system},
  };
  for (const Case& c : cases) {
    // All three modes run inside one test, so each failure is tagged with the mode's number.
    SCOPED_TRACE(static_cast<int>(c.mode));
    EventPtr e = render("Security", c.mode, false);
    ASSERT_NE(e, nullptr);
    LogObject record = e->CreateMap();
    EXPECT_EQ(keysOf(record), c.keys);
    EXPECT_EQ(*record.find("EventID"), Value("4624"));
    // Each mode carries the event XML, with & written as &amp; and < > as &lt; &gt;.
    EXPECT_NE(record.find("Xml")->asString()->find("<Data Name='TargetUserName'>alice &amp; "
                                                   "&lt;bob&gt;</Data>"),
              std::string::npos);
    if (c.mode == RenderMode::kFull) {
      EXPECT_EQ(*record.find("Msg"), Value(logon().message));
      EXPECT_EQ(*record.find("TaskText"), Value("Logon"));
      EXPECT_EQ(*record.find("Keywords"), Value("Audit Success"));
    } else {
      // Only kFull fills Msg; the other two modes leave it empty.
      EXPECT_EQ(e->Msg, "") << "no message is formatted";
    }
    if (c.mode == RenderMode::kNoMessage) {
      LogObject data;
      // kNoMessage ships the named data items as one object under EventData, keyed by each item's
      // name.
      for (const auto& [name, value] : logon().data) data.set(name, Value(value));
      EXPECT_EQ(*record.find("EventData"), Value(data));
    }
  }
}

TEST_F(RenderingTest, NoMessageNeedsNoPublisherMetadata) {
  EventRecord r = logon();
  r.hasMetadata = false;
  // With no named items left, the message becomes the only data item and appears in EventData as a
  // one-element list under the key Data, as the expected value below is built.
  r.data.clear();  // the message is the one unnamed data item
  write(r);
  EventPtr e = render("Security", RenderMode::kNoMessage, false);
  ASSERT_NE(e, nullptr);
  // The provider has no metadata, yet no error is recorded, which shows kNoMessage never tries to
  // open it.
  EXPECT_TRUE(e->PublisherHandleErr.ok()) << "the metadata is never opened";
  LogObject record = e->CreateMap();
  LogObject data;
  data.set("Data", Value(List{Value(r.message)}));
  EXPECT_EQ(*record.find("EventData"), Value(data));
}

TEST_F(RenderingTest, ForwardedEventsTakeTheirTextsFromRenderingInfo) {
  // The provider has no metadata on this host, as for an event written on
  // another: every text comes from the event itself.
  EventRecord r = logon();
  r.channel = "ForwardedEvents";
  r.forwarded = true;
  r.hasMetadata = false;
  // Two keywords, of which only the first is expected in Keywords.
  r.keywords = "Audit Failure,Classic";
  write(r);
  EventPtr e = render("ForwardedEvents", RenderMode::kFull, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Msg, r.message);
  EXPECT_EQ(e->LevelText, "Information");
  EXPECT_EQ(e->TaskText, "Logon");
  EXPECT_EQ(e->OpcodeText, "Info");
  EXPECT_EQ(e->Keywords, "Audit Failure") << "the first keyword, as formatted texts give it";
  EXPECT_EQ(e->ChannelText, "ForwardedEvents");
  EXPECT_EQ(e->ProviderText, "Microsoft-Windows-Security-Auditing");
  // The 15 system keys plus the five text fields of kFull make 20.
  EXPECT_EQ(e->CreateMap().size(), 20u);

  // Without RenderingInfo the provider's metadata is asked, here in vain.
  EventRecord plain = logon();
  plain.channel = "ForwardedEvents";
  plain.hasMetadata = false;
  write(plain);
  Result<std::shared_ptr<WinLogWatcher>> watcher = NewWinLogWatcher();
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(watcher.value()->SubscribeFromBeginning("ForwardedEvents", "*").ok());
  std::vector<EventPtr> events;
  // Exactly two reads: r first, then plain.
  for (int i = 0; i < 2; ++i) {
    std::optional<EventPtr> event = watcher.value()->Event().receiveFor(kDeadline);
    ASSERT_TRUE(event.has_value());
    events.push_back(*event);
  }
  watcher.value()->Shutdown();
  EXPECT_EQ(events[0]->Msg, r.message);
  EXPECT_EQ(events[1]->Msg, "");
  // Without RenderingInfo and without metadata, Msg stays empty and the failed attempt to open the
  // publisher is kept on the event.
  EXPECT_FALSE(events[1]->PublisherHandleErr.ok());
}

TEST_F(RenderingTest, AccountNamesStandBesideEverySidTheSystemKnows) {
  write(logon());
  EventPtr noMessage = render("Security", RenderMode::kNoMessage, true);
  ASSERT_NE(noMessage, nullptr);
  // Moved out, as the input takes it.
  LogObject record = std::move(*noMessage).CreateMap();
  EXPECT_EQ(*record.find("UserID"), Value("S-1-5-18"));
  EXPECT_EQ(*record.find("UserIDName"), Value("NT AUTHORITY\\SYSTEM"));
  const LogObject* data = record.find("EventData")->asObject();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*data->find("SubjectUserSidName"), Value("NT AUTHORITY\\SYSTEM"));
  // The target SID is one the system does not know, so no TargetUserSidName key is added.
  EXPECT_EQ(data->find("TargetUserSidName"), nullptr) << "an unknown SID gets no name";
  // LogonType holds no SID, so it never gets a name field.
  EXPECT_EQ(data->find("LogonTypeName"), nullptr);
  // One name was added, for SubjectUserSid: five items plus one make six.
  EXPECT_EQ(data->size(), logon().data.size() + 1);

  // The system part in the other modes; the message's fields stay as they are.
  for (RenderMode mode : {RenderMode::kFull, RenderMode::kXml}) {
    EventPtr e = render("Security", mode, true);
    ASSERT_NE(e, nullptr);
    LogObject r = e->CreateMap();
    EXPECT_EQ(*r.find("UserIDName"), Value("NT AUTHORITY\\SYSTEM"));
    // Only kNoMessage ships EventData, so in these modes the name appears only beside UserID.
    EXPECT_EQ(r.find("EventData"), nullptr);
  }
  // Off by default: no field is added.
  EventPtr plain = render("Security", RenderMode::kFull, false);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->CreateMap().find("UserID"), nullptr);
}

TEST_F(RenderingTest, UnknownUserSidIsShippedWithoutAName) {
  EventRecord r = logon();
  r.userSid = "S-1-5-21-1-2-3-500";
  write(r);
  EventRecord none = logon();
  // An event with no user SID at all, written second so it is read second.
  none.userSid.clear();
  write(none);
  Result<std::shared_ptr<WinLogWatcher>> watcher = NewWinLogWatcher();
  ASSERT_TRUE(watcher.ok());
  watcher.value()->ResolveSids = true;
  ASSERT_TRUE(watcher.value()->SubscribeFromBeginning("Security", "*").ok());
  std::optional<EventPtr> unknown = watcher.value()->Event().receiveFor(kDeadline);
  std::optional<EventPtr> withoutUser = watcher.value()->Event().receiveFor(kDeadline);
  watcher.value()->Shutdown();
  ASSERT_TRUE(unknown && withoutUser);
  LogObject record = (*unknown)->CreateMap();
  EXPECT_EQ(*record.find("UserID"), Value("S-1-5-21-1-2-3-500"));
  EXPECT_EQ(record.find("UserIDName"), nullptr);
  // An empty user SID adds no UserID field, and so no UserIDName either.
  EXPECT_EQ((*withoutUser)->CreateMap().find("UserID"), nullptr);
}

}  // namespace
}  // namespace pelto::winlog

#endif  // _WIN32
