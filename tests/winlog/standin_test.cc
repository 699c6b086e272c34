// The binding against the Linux stand-in event log: buffer protocols, texts,
// bookmarks and subscriptions as the event log behaves.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/event_log_store.h"
#include "support/eventually.h"
#include "winlog/bookmark.h"
#include "winlog/channel_list.h"
#include "winlog/event.h"
#include "winlog/standin_support.h"
#include "winlog/winevt.h"

namespace pelto::winlog {
namespace {

using platform::eventstore::EventRecord;
using testing::StandInStore;
using testsupport::eventually;
using Dword = platform::evt::Dword;

// A FILETIME in 100-ns ticks; its last 1234567 ticks appear as the seven fractional digits
// .1234567 of TimeCreated in the XML that the first test expects.
constexpr std::int64_t kFileTime = 116444736000000000 + 1706544552LL * 10000000 + 1234567;

// Subscribes with a plain callback that runs `onEvent` on the event log's
// thread for every event, and records error codes.
class Probe {
 public:
  // onEvent may be empty, in which case the callback only records ids and error codes.
  explicit Probe(std::function<void(EventHandle)> onEvent = {}) : onEvent_(std::move(onEvent)) {}
  // Closing in the destructor ends the subscription before the members the callback uses are
  // destroyed.
  ~Probe() { close(); }

  // Passes this as the callback context, so a probe must stay at its address while subscribed. A
  // channel name that does not convert to UTF-16 returns the conversion's error before
  // EvtSubscribe is reached.
  Error subscribe(const std::string& channel, std::uint32_t flags, BookmarkHandle bookmark = 0,
                  const char16_t* query = u"*") {
    Result<std::u16string> units = UTF16FromString(channel);
    if (!units) return units.error();
    Result<ListenerHandle> handle =
        EvtSubscribe(0, 0, units->c_str(), query, bookmark, this, &Probe::callback, flags);
    if (!handle) return handle.error();
    subscription_ = handle.value();
    return Error();
  }
  // Can be called more than once: subscription_ goes back to 0, so the destructor's later call
  // closes nothing.
  void close() {
    if (subscription_ != 0) {
      EXPECT_TRUE(CloseEventHandle(subscription_).ok());
    }
    subscription_ = 0;
  }
  // Returns a copy taken under the lock, because the callback appends on the event log's thread.
  std::vector<std::uint64_t> recordIds() {
    std::lock_guard lock(mu_);
    return recordIds_;
  }
  std::vector<Dword> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  // For error notifications the event argument carries the error code itself, not a handle, so it
  // is cast back to a Dword. For events, onEvent runs before the id is stored, so once a test sees
  // an id in recordIds(), onEvent has finished for that event. An id of 0 is stored when rendering
  // fails.
  static Dword PELTO_EVT_CALL callback(Dword action, void* context, platform::evt::Handle event) {
    auto* self = static_cast<Probe*>(context);
    if (action == kEvtSubscribeActionError) {
      std::lock_guard lock(self->mu_);
      self->errors_.push_back(static_cast<Dword>(reinterpret_cast<std::uintptr_t>(event)));
      return 0;
    }
    EventHandle handle = fromApiHandle(event);
    if (self->onEvent_) self->onEvent_(handle);
    std::uint64_t id = 0;
    if (Result<EvtVariant> values = RenderEventValues(self->context(), handle)) {
      // System property 9 is read as the record id.
      id = values->Uint(9).value;
    }
    std::lock_guard lock(self->mu_);
    self->recordIds_.push_back(id);
    return 0;
  }
  // Created lazily on the first callback; call_once keeps concurrent callbacks from creating two
  // contexts.
  SysRenderContext context() {
    std::call_once(contextOnce_, [this] {
      renderContext_ = EvtCreateRenderContext(0, nullptr, kEvtRenderContextSystem).value();
    });
    return renderContext_;
  }

  std::function<void(EventHandle)> onEvent_;
  ListenerHandle subscription_ = 0;
  std::once_flag contextOnce_;
  SysRenderContext renderContext_ = 0;
  std::mutex mu_;
  std::vector<std::uint64_t> recordIds_;
  std::vector<Dword> errors_;
};

class StandInTest : public StandInStore {};

// What the binding sees of one event, taken while its handle is valid.
struct Seen {
  Error sizeQuery;
  // Filled by the size query: the byte count a full render needs.
  std::uint32_t sizeNeeded = 0;
  std::uint32_t propertyCount = 0;
  // Result of rendering into a buffer one byte smaller than sizeNeeded.
  Error shortBuffer;
  std::vector<std::uint32_t> types;
  std::string computer;
  Fallible<std::string> xml;
  std::vector<Fallible<std::string>> texts;  // format flags 1 to 8
  // Starts as an error, so a callback that never reaches RenderBookmark leaves a failure to
  // report.
  Result<std::string> bookmark = Error("not rendered");
  Error publisherOfOther;
};

TEST_F(StandInTest, RenderingFormattingAndBookmarksFollowTheTwoCallProtocol) {
  EventRecord r;
  r.channel = "Security";
  r.provider = "Microsoft-Windows-Security-Auditing";
  r.eventId = 4624;
  r.level = 0;
  r.task = 12544;
  r.opcode = 0;
  r.keywords = "Audit Success, Audit Failure";
  r.fileTime = kFileTime;
  r.processId = 812;
  r.threadId = 7436;
  // Computer and message hold non-ASCII UTF-8 bytes, to check that they pass unchanged into the
  // values, the XML and the texts.
  r.computer = "J\xC3\xA9r\xC3\xB4me-PC";
  r.version = 2;
  r.message = "M\xC3\xBCller logged on.\r\n\tLogon Type:\t5 & <more>";
  // The store is fresh, so the first write gets record id 1.
  ASSERT_EQ(write(r), 1u);

  SysRenderContext context = EvtCreateRenderContext(0, nullptr, kEvtRenderContextSystem).value();
  Seen seen;
  std::atomic<bool> done{false};
  Probe probe([&](EventHandle event) {
    // Only the first event is examined; done also tells the test thread to stop waiting.
    if (done) return;
    // The size query: no buffer and size 0, so only sizeNeeded and propertyCount are filled.
    seen.sizeQuery = EvtRender(context, event, kEvtRenderEventValues, 0, nullptr, &seen.sizeNeeded,
                               &seen.propertyCount);
    // One byte short of the size that was reported, to show that a short buffer fails in the same
    // way as the size query.
    std::vector<unsigned char> small(seen.sizeNeeded - 1);
    std::uint32_t used = 0;
    seen.shortBuffer = EvtRender(context, event, kEvtRenderEventValues, seen.sizeNeeded - 1,
                                 small.data(), &used, nullptr);
    if (Result<EvtVariant> values = RenderEventValues(context, event)) {
      // The first 18 value types, in system property order.
      for (std::size_t i = 0; i < 18; ++i) seen.types.push_back(values->type(i));
      // Property 15 is read as the computer name.
      seen.computer = values->String(15).value;
      Result<PublisherMetadataHandle> publisher = GetEventPublisherHandle(values.value());
      if (publisher) {
        // Flags run from 1 to 8 in order, so texts[flags - 1] holds the text for each flag.
        for (std::uint32_t flags = 1; flags <= 8; ++flags) {
          seen.texts.push_back(FormatMessage(publisher.value(), event, flags));
        }
        // Handles closed or moved here are the probe's cleanup, not what is checked.
        (void)CloseEventHandle(publisher.value());
      }
    }
    seen.xml = RenderEventXML(event);
    // The bookmark is moved to this event, so its XML names the Security channel and record 1.
    BookmarkHandle bookmark = CreateBookmark().value();
    (void)UpdateBookmark(bookmark, event);
    seen.bookmark = RenderBookmark(bookmark);
    (void)CloseEventHandle(bookmark);
    done = true;
  });
  ASSERT_TRUE(probe.subscribe("Security", kEvtSubscribeStartAtOldestRecord).ok());
  // Waits for the callback to finish before closing, so seen is no longer written once it is read
  // below.
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  probe.close();
  (void)CloseEventHandle(context);

  EXPECT_EQ(seen.sizeQuery.systemCode(), 122)
      << "a size query fails with ERROR_INSUFFICIENT_BUFFER";
  EXPECT_EQ(seen.sizeQuery.code(), ErrorCode::kInsufficientBuffer) << "the condition callers test";
  EXPECT_EQ(seen.propertyCount, 18u);
  EXPECT_GT(seen.sizeNeeded, 18u * 16) << "entries plus the texts they point to";
  EXPECT_EQ(seen.shortBuffer.systemCode(), 122);
  const std::vector<std::uint32_t> wantTypes = {1,  0, 6, 0, 4, 6, 4, 21, 17,
                                                10, 0, 0, 8, 8, 1, 1, 0,  4};
  EXPECT_EQ(seen.types, wantTypes) << "system property order, absent ones of type 0";
  EXPECT_EQ(seen.computer, "J\xC3\xA9r\xC3\xB4me-PC");

  EXPECT_TRUE(seen.xml.err.ok());
  EXPECT_EQ(seen.xml.value,
            "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
            "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>4624</EventID>"
            "<Version>2</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode>"
            "<Keywords>0x30000000000000</Keywords>"
            "<TimeCreated SystemTime='2024-01-29T16:09:12.1234567Z'/>"
            "<EventRecordID>1</EventRecordID><Correlation/>"
            "<Execution ProcessID='812' ThreadID='7436'/><Channel>Security</Channel>"
            "<Computer>J\xC3\xA9r\xC3\xB4me-PC</Computer><Security/></System><EventData>"
            "<Data>M\xC3\xBCller logged on.\r\n\tLogon Type:\t5 &amp; &lt;more&gt;</Data>"
            "</EventData></Event>")
      << "characters outside ASCII unchanged, no trailing zero";

  struct Text {
    std::uint32_t flags;
    std::string want;
  };
  // The message flag and the id flag both give the event's message; the keyword flag gives only
  // the first of the two names.
  const Text wantTexts[] = {
      {kEvtFormatMessageEvent, r.message},
      {kEvtFormatMessageLevel, "Information"},
      {kEvtFormatMessageTask, "Logon"},
      {kEvtFormatMessageOpcode, "Info"},
      {kEvtFormatMessageKeyword, "Audit Success"},  // the first of the names only
      {kEvtFormatMessageChannel, "Security"},
      {kEvtFormatMessageProvider, "Microsoft-Windows-Security-Auditing"},
      {kEvtFormatMessageId, r.message},
  };
  ASSERT_EQ(seen.texts.size(), 8u);
  for (const Text& t : wantTexts) {
    // Indexes by flags - 1, which relies on the constants being 1 to 8 in the order the callback
    // used.
    const Fallible<std::string>& got = seen.texts[t.flags - 1];
    EXPECT_EQ(got.value, t.want) << "flags " << t.flags;
    EXPECT_TRUE(got.err.ok()) << "flags " << t.flags << ": " << got.err.message();
  }

  ASSERT_TRUE(seen.bookmark.ok()) << seen.bookmark.error().message();
  // Lines in the bookmark XML are separated by CRLF and indented by two spaces.
  EXPECT_EQ(seen.bookmark.value(),
            "<BookmarkList>\r\n  <Bookmark Channel='Security' RecordId='1' IsCurrent='true'/>"
            "\r\n</BookmarkList>");
}

TEST_F(StandInTest, ProviderTextsThatAreMissingFailAndProvidersWithoutMetadataCannotBeOpened) {
  EventRecord plain;
  plain.channel = "Application";
  plain.provider = "Plain-Provider";
  plain.level = 9;              // no name
  plain.task = 7;               // no name
  plain.opcode = 77;            // no name
  // Record 1: a provider that has metadata but names none of these values.
  ASSERT_EQ(write(plain), 1u);  // no keywords, no message
  EventRecord bare = plain;
  bare.provider = "Provider-Without-Metadata";
  // Record 2: a provider with no metadata, so opening its publisher is expected to fail.
  bare.hasMetadata = false;
  bare.message = "text";
  ASSERT_EQ(write(bare), 2u);

  SysRenderContext context = EvtCreateRenderContext(0, nullptr, kEvtRenderContextSystem).value();
  std::mutex mu;
  std::vector<Fallible<std::string>> texts;
  std::vector<Error> opens;
  Probe probe([&](EventHandle event) {
    Result<EvtVariant> values = RenderEventValues(context, event);
    // values.value() assumes the render succeeded for both events.
    Result<PublisherMetadataHandle> publisher = GetEventPublisherHandle(values.value());
    std::lock_guard lock(mu);
    opens.push_back(publisher.ok() ? Error() : publisher.error());
    // A failed open formats nothing, so all five texts below come from record 1.
    if (!publisher) return;
    for (std::uint32_t flags = 1; flags <= 5; ++flags) {
      texts.push_back(FormatMessage(publisher.value(), event, flags));
    }
    (void)CloseEventHandle(publisher.value());
  });
  ASSERT_TRUE(probe.subscribe("Application", kEvtSubscribeStartAtOldestRecord).ok());
  // Ids are stored after onEvent returns, so two ids mean opens and texts are complete.
  ASSERT_TRUE(eventually([&] { return probe.recordIds().size() == 2; }));
  probe.close();
  (void)CloseEventHandle(context);

  ASSERT_EQ(opens.size(), 2u);
  EXPECT_TRUE(opens[0].ok());
  EXPECT_EQ(opens[1].systemCode(), 2) << "ERROR_FILE_NOT_FOUND for a provider without metadata";
  ASSERT_EQ(texts.size(), 5u);
  for (const Fallible<std::string>& t : texts) {
    EXPECT_EQ(t.value, "");
    // Each of the five flags fails with the same code and an empty text.
    EXPECT_EQ(t.err.systemCode(), 15027) << t.err.message();
  }
}

TEST_F(StandInTest, SubscriptionsStartWhereTheirFlagsSay) {
  // Records 1 to 3 exist before any subscription.
  for (int i = 0; i < 3; ++i) write("Provider-Name/Operational", "P", "before");
  // The bookmark names the channel in lower case and still applies, so that case starts after
  // record 2.
  BookmarkHandle afterTwo =
      CreateBookmarkFromXml(
          "<BookmarkList>\r\n  <Bookmark Channel='provider-name/operational' RecordId='2' "
          "IsCurrent='true'/>\r\n</BookmarkList>")
          .value();
  // A bookmark for another channel is ignored, and that case reads from the oldest record, as its
  // expected ids show.
  BookmarkHandle otherChannel = CreateBookmarkFromXml(
                                    "<BookmarkList><Bookmark Channel='System' RecordId='2'/>"
                                    "</BookmarkList>")
                                    .value();
  struct Case {
    const char* name;
    std::uint32_t flags;
    BookmarkHandle bookmark;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {"future events", kEvtSubscribeToFutureEvents, 0, {4, 5}},
      {"from the oldest", kEvtSubscribeStartAtOldestRecord, 0, {1, 2, 3, 4, 5}},
      {"after the bookmark", kEvtSubscribeStartAfterBookmark, afterTwo, {3, 4, 5}},
      {"bookmark of another channel",
       kEvtSubscribeStartAfterBookmark,
       otherChannel,
       {1, 2, 3, 4, 5}},
  };
  // Held by unique_ptr so that growing the vector never moves a subscribed probe.
  std::vector<std::unique_ptr<Probe>> probes;
  for (const Case& c : cases) {
    probes.push_back(std::make_unique<Probe>());
    ASSERT_TRUE(probes.back()->subscribe("Provider-Name/Operational", c.flags, c.bookmark).ok())
        << c.name;
  }
  // These two writes get ids 4 and 5, the only ones the future-events case sees.
  write("Provider-Name/Operational", "P", "after");
  write("Provider-Name/Operational", "P", "after");
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // Waits for at least the expected count, then closes before comparing exactly, so extra or
    // reordered ids show up as a mismatch.
    EXPECT_TRUE(eventually([&] { return probes[i]->recordIds().size() >= cases[i].want.size(); }))
        << cases[i].name;
    probes[i]->close();
    EXPECT_EQ(probes[i]->recordIds(), cases[i].want) << cases[i].name;
  }
  (void)CloseEventHandle(afterTwo);
  (void)CloseEventHandle(otherChannel);
}

TEST_F(StandInTest, RefusedSubscriptionsAndBookmarksGiveTheEventLogsCodes) {
  write("Written-Channel", "P", "x");
  struct Case {
    const char* name;
    std::string channel;
    const char16_t* query;
    int wantKind;
  };
  // -1 marks a subscription that is accepted.
  const Case cases[] = {
      {"unknown channel", "Nobody-Wrote-Here", u"*", 15007},
      {"query that does not parse", "Written-Channel", u"*[System[Level=2]", 15001},
      {"standard channel without events", "System", u"*", -1},
      {"written channel, other case", "WRITTEN-channel", nullptr, -1},
  };
  for (const Case& c : cases) {
    Probe probe;
    Error err = probe.subscribe(c.channel, kEvtSubscribeToFutureEvents, 0, c.query);
    // An accepted subscription gives an empty Error, which maps to -1.
    EXPECT_EQ(err ? err.systemCode() : -1, c.wantKind) << c.name << ": " << err.message();
  }
  {
    Probe probe;
    Error err = probe.subscribe("Written-Channel", kEvtSubscribeToFutureEvents, 0,
                                u"*[System[(EventID=1 or EventID=2]]");
    EXPECT_EQ(err.code(), ErrorCode::kInvalidQuery);
    // The message appends the parser's reason and position to the system text.
    EXPECT_EQ(err.message(), "The specified query is invalid. expected \")\" at position 33");
  }
  // XML with an unclosed BookmarkList is refused with code 13.
  Result<BookmarkHandle> broken = CreateBookmarkFromXml("<BookmarkList><Bookmark Channel='x'/>");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().systemCode(), 13);

  Probe probe;
  // The explicit length of 7 keeps the embedded NUL in the name.
  Error err = probe.subscribe(std::string("Sys\0tem", 7), kEvtSubscribeToFutureEvents);
  // Code 0 shows the error came from the UTF-16 conversion, before EvtSubscribe was called.
  EXPECT_TRUE(err && err.systemCode() == 0) << "refused by the conversion, before the API";
}

TEST_F(StandInTest, ASubscriptionDeliversOnlyWhatItsQuerySelects) {
  Probe probe;
  ASSERT_TRUE(probe
                  .subscribe("Security", kEvtSubscribeToFutureEvents, 0,
                             u"*[System[(EventID=4624 or EventID=4625) and Level<=3]]")
                  .ok());
  std::vector<std::uint64_t> selected;
  // Against the query, 4624 at level 0 and 4625 at level 2 are selected, so records 1 and 3; the
  // other three are not.
  const std::pair<std::uint16_t, std::uint8_t> written[] = {
      {4624, 0}, {4634, 0}, {4625, 2}, {4625, 4}, {4672, 0}};
  for (auto [id, level] : written) {
    EventRecord r;
    r.channel = "Security";
    r.provider = "Microsoft-Windows-Security-Auditing";
    r.eventId = id;
    r.level = level;
    const std::uint64_t recordId = write(r);
    // Mirrors the query's condition to build the expected ids.
    if ((id == 4624 || id == 4625) && level <= 3) selected.push_back(recordId);
  }
  // A last selected event: once it is in, everything before it was judged.
  EventRecord last;
  last.channel = "Security";
  last.eventId = 4624;
  last.level = 0;
  // Record 6, the sentinel.
  selected.push_back(write(last));
  EXPECT_TRUE(eventually([&] { return probe.recordIds().size() >= selected.size(); }));
  probe.close();
  // Exact equality shows the three unselected records were never delivered.
  EXPECT_EQ(probe.recordIds(), selected);
}

// Strict subscriptions after a bookmark, as the binding makes them: a
// bookmarked record that is gone fails them, and a clear under a running
// one reaches its callback; the ids start again at 1.
TEST_F(StandInTest, StrictSubscriptionsReportClearedRecords) {
  // Records 1 to 3.
  for (int i = 0; i < 3; ++i) write("Application", "P", "before");
  auto bookmarkAt = [](int id) {
    return CreateBookmarkFromXml("<BookmarkList><Bookmark Channel='Application' RecordId='" +
                                 std::to_string(id) + "' IsCurrent='true'/></BookmarkList>")
        .value();
  };
  const std::uint32_t strict = kEvtSubscribeStartAfterBookmark | kEvtSubscribeStrict;
  // A bookmark at record 7 points past the last record, 3, so the strict subscription is refused
  // at once with 1168.
  BookmarkHandle gone = bookmarkAt(7);
  Probe refused;
  EXPECT_EQ(refused.subscribe("Application", strict, gone).systemCode(), 1168);

  BookmarkHandle second = bookmarkAt(2);
  Probe probe;
  ASSERT_TRUE(probe.subscribe("Application", strict, second).ok());
  // After bookmark 2 only record 3 is delivered.
  EXPECT_TRUE(eventually([&] { return probe.recordIds().size() == 1; }));
  // Clears the channel while the subscription is running.
  ASSERT_TRUE(platform::eventstore::clearChannel(dir(), "Application").ok());
  EXPECT_TRUE(eventually([&] { return !probe.errors().empty(); }));
  // The first write after the clear gets id 1 again.
  EXPECT_EQ(write("Application", "P", "after"), 1u);
  EXPECT_TRUE(eventually([&] { return probe.recordIds().size() == 2; }));
  probe.close();
  // Record 3 from before the clear, then record 1 from after it.
  EXPECT_EQ(probe.recordIds(), (std::vector<std::uint64_t>{3, 1}));
  // Exactly one error notification, for the clear.
  EXPECT_EQ(probe.errors(), std::vector<Dword>{15011});
  (void)CloseEventHandle(gone);
  (void)CloseEventHandle(second);
}

// A writer that died half-way through a line leaves it open; the next
// writer closes it first, and readers pass over it with an error whose code
// the notification itself carries.
TEST_F(StandInTest, DamagedLinesAreDeliveredAsErrorsWithTheCodeInTheEventArgument) {
  write("Application", "P", "first");
  {
    // Appends a partial line with no newline straight to the channel file, as a writer that
    // stopped midway would leave it.
    std::ofstream file(platform::eventstore::channelPath(dir(), "Application"), std::ios::app);
    file << "1\t2\t3\thalf a rec";
  }
  // The next write ends the damaged line first and still gets id 2, so the partial line takes no
  // id.
  EXPECT_EQ(write("Application", "P", "after the damage"), 2u);
  Probe probe;
  ASSERT_TRUE(probe.subscribe("Application", kEvtSubscribeStartAtOldestRecord).ok());
  ASSERT_TRUE(eventually([&] { return probe.recordIds().size() == 2; }));
  probe.close();
  EXPECT_EQ(probe.recordIds(), (std::vector<std::uint64_t>{1, 2}));
  // The damaged line yields one error notification, code 13, carried in the event argument, and no
  // record id.
  EXPECT_EQ(probe.errors(), std::vector<Dword>{13});
}

TEST_F(StandInTest, WritersOnSeveralDescriptorsGetConsecutiveIds) {
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Four threads, each writing 50 records through its own ChannelWriter.
    writers.emplace_back([&] {
      // Each writer has its own open file, as separate processes do.
      platform::eventstore::ChannelWriter writer(dir(), "Busy/Channel");
      for (int i = 0; i < kEach; ++i) {
        EventRecord r;
        r.provider = "P";
        // Messages grow from 0 to 1960 bytes, so the lines differ in length.
        r.message = std::string(static_cast<std::size_t>(i) * 40, 'x');
        EXPECT_TRUE(writer.append(r).ok());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  std::ifstream file(platform::eventstore::channelPath(dir(), "Busy/Channel"));
  std::string line;
  // Reads the file in order: each line must decode and carry the next id, which fails if two
  // writers took the same id or their lines were interleaved.
  std::uint64_t expected = 1;
  while (std::getline(file, line)) {
    Result<EventRecord> r = platform::eventstore::decodeRecord(line);
    ASSERT_TRUE(r.ok()) << line;
    EXPECT_EQ(r->recordId, expected++);
  }
  // 4 × 50 = 200 records, so expected ends at 201.
  EXPECT_EQ(expected, std::uint64_t{kWriters * kEach + 1});
}

// The host's channels as the binding lists them: the standard four, those
// created with a kind, and those that events made, each with its name as
// created and its kind and enabled flag; a channel that does not exist is
// ERROR_EVT_CHANNEL_NOT_FOUND.
TEST_F(StandInTest, ChannelsAreListedWithTheirKindsAndEnabledFlags) {
  using platform::eventstore::ChannelInfo;
  // configureChannel's result is falsy on success, as these ASSERT_FALSE calls expect; this one
  // creates an enabled channel of kind 2.
  ASSERT_FALSE(platform::eventstore::configureChannel(dir(), {"Vendor-X/Analytic", 2, true}));
  ASSERT_FALSE(platform::eventstore::configureChannel(dir(), {"Vendor-X/Operational", 1, false}));
  // A channel with no configuration, created by its first event.
  write("Vendor-Y/Admin", "Vendor-Y", "made by its first event");
  Result<std::vector<std::string>> listed = ListChannels();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  // Sorted, with the four standard channels listed although no events were written to them.
  EXPECT_EQ(*listed, (std::vector<std::string>{"Application", "Security", "Setup", "System",
                                               "Vendor-X/Analytic", "Vendor-X/Operational",
                                               "Vendor-Y/Admin"}));
  struct Case {
    std::string channel;
    bool enabled;
    std::uint32_t type;
    bool subscribable;
  };
  // Names are looked up regardless of case. Among these cases, subscribable holds only for enabled
  // channels of kind 0 or 1.
  for (const Case& c : std::vector<Case>{{"security", true, 0, true},
                                         {"Setup", true, 1, true},
                                         {"Vendor-X/Analytic", true, 2, false},
                                         {"vendor-x/operational", false, 1, false},
                                         {"Vendor-Y/Admin", true, 0, true}}) {
    Result<ChannelFacts> facts = ReadChannelFacts(c.channel);
    ASSERT_TRUE(facts.ok()) << c.channel << ": " << facts.error().message();
    EXPECT_EQ(facts->enabled, c.enabled) << c.channel;
    EXPECT_EQ(facts->type, c.type) << c.channel;
    EXPECT_EQ(facts->subscribable(), c.subscribable) << c.channel;
  }
  EXPECT_EQ(ReadChannelFacts("Vendor-Z/Admin").error().code(), ErrorCode::kChannelNotFound);
  // Changing a channel's kind keeps its events.
  ASSERT_FALSE(platform::eventstore::configureChannel(dir(), {"Vendor-Y/Admin", 0, false}));
  EXPECT_FALSE(ReadChannelFacts("Vendor-Y/Admin")->enabled);
  // Vendor-Y/Admin sorts last in the store's own list, which carries the new facts.
  EXPECT_EQ(platform::eventstore::listChannels(dir()).back(),
            (ChannelInfo{"Vendor-Y/Admin", 0, false}));
}

// The newest or oldest events a query selects, as EvtQuery and EvtNext
// hand them out, in batches, until ERROR_NO_MORE_ITEMS.
TEST_F(StandInTest, QueriesHandOutTheSelectedEventsInEitherDirection) {
  for (int i = 0; i < 5; ++i) {
    EventRecord r;
    r.channel = "Application";
    r.provider = "P";
    // Even i gives 4624, so records 1, 3 and 5 carry that id.
    r.eventId = static_cast<std::uint16_t>(i % 2 == 0 ? 4624 : 4625);
    r.message = "m";
    write(r);
  }
  struct Case {
    platform::evt::Dword flags;
    const char16_t* query;
    std::vector<std::uint64_t> want;
  };
  // The raw function table, used to call EvtQuery and EvtNext directly.
  const platform::EventLogFunctions& f = api();
  for (const Case& c :
       std::vector<Case>{{platform::evt::kQueryChannelPath, u"*", {1, 2, 3, 4, 5}},
                         {platform::evt::kQueryChannelPath | platform::evt::kQueryReverseDirection,
                          u"*[System[EventID=4624]]",
                          {5, 3, 1}}}) {
    platform::evt::Handle result = f.EvtQuery(nullptr, u"Application", c.query, c.flags);
    ASSERT_NE(result, nullptr);
    SysRenderContext context = EvtCreateRenderContext(0, nullptr, kEvtRenderContextSystem).value();
    std::vector<std::uint64_t> ids;
    platform::evt::Handle events[2];
    Dword returned = 0;
    // Batches of two: five events come out as 2, 2 and 1, and then EvtNext returns 0.
    while (f.EvtNext(result, 2, events, 0, 0, &returned) != 0) {
      for (Dword i = 0; i < returned; ++i) {
        ids.push_back(RenderEventValues(context, fromApiHandle(events[i]))->Uint(9).value);
        // Each event handle is closed once its id has been read.
        EXPECT_TRUE(CloseEventHandle(fromApiHandle(events[i])).ok());
      }
    }
    // The loop ended because the events ran out, not on another error.
    EXPECT_EQ(platform::lastEventLogError(), platform::evt::kErrorNoMoreItems);
    EXPECT_EQ(ids, c.want);
    EXPECT_TRUE(CloseEventHandle(fromApiHandle(result)).ok());
    EXPECT_TRUE(CloseEventHandle(context).ok());
  }
  // An unknown channel gives a null handle, with the channel-not-found code as the last error.
  EXPECT_EQ(f.EvtQuery(nullptr, u"Vendor-Z/Admin", u"*", platform::evt::kQueryChannelPath),
            nullptr);
  EXPECT_EQ(platform::lastEventLogError(), platform::evt::kErrorEvtChannelNotFound);
}

TEST(ChannelPatternTest, WildcardsMatchAnyRunOrOneCharacterIgnoringCase) {
  struct Case {
    std::string_view pattern;
    std::string_view channel;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {"Microsoft-Windows-*/Operational", "Microsoft-Windows-Sysmon/Operational", true},
           {"Microsoft-Windows-*/Operational", "microsoft-windows-a/b/operational", true},
           {"Microsoft-Windows-*/Operational", "Microsoft-Windows-Sysmon/Admin", false},
           {"Microsoft-Windows-*/Operational", "Microsoft-Windows-Sysmon/Operational2", false},
           {"*", "Security", true},
           {"*", "", true},
           {"Sec?rity", "Security", true},
           {"Sec?rity", "Secrity", false},
           {"App?", "Appé", true},
           {"*a*b*", "xxaxxbxx", true},
           {"*a*b", "xxaxxbxxc", false},
           {"Security", "SECURITY", true},
           {"Security", "Security/Admin", false},
       }) {
    EXPECT_EQ(channelPatternMatches(c.pattern, c.channel), c.matches)
        << c.pattern << " against " << c.channel;
  }
  EXPECT_TRUE(hasWildcards("A/*"));
  EXPECT_TRUE(hasWildcards("A?"));
  EXPECT_FALSE(hasWildcards("Microsoft-Windows-Sysmon/Operational"));
}

TEST(EventStoreTest, ChannelNamesMapToSafeFileNamesIgnoringCase) {
  struct Case {
    const char* channel;
    const char* file;
  };
  const Case cases[] = {
      {"Security", "security.events"},
      {"Microsoft-Windows-Sysmon/Operational", "microsoft-windows-sysmon%2Foperational.events"},
      {"..", "%2E..events"},
      {"a b\\c:d", "a%20b%5Cc%3Ad.events"},
      {"\xC3\xA9", "%C3%A9.events"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::eventstore::channelFileName(c.channel), c.file) << c.channel;
  }
}

TEST(EventStoreTest, RecordsSurviveTheLineEncoding) {
  EventRecord r;
  r.recordId = 42;
  r.fileTime = kFileTime;
  r.channel = "A/B";
  // Tabs, CRLF, a literal backslash-n and a trailing newline in the fields all have to survive the
  // one-line encoding.
  r.provider = "Tab\tProvider";
  r.eventId = 65535;
  r.qualifiers = 16384;
  r.level = 255;
  r.task = 1;
  r.opcode = 2;
  r.keywords = "Classic";
  r.processId = 4294967295u;
  r.threadId = 1;
  r.computer = "HOST\\1";
  r.version = 3;
  r.hasMetadata = false;
  r.message = "line 1\r\nline\t2\\n\n";
  std::string line = platform::eventstore::encodeRecord(r);
  // The encoded record holds exactly one newline, at its end.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line";
  Result<EventRecord> back =
      platform::eventstore::decodeRecord(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), r);
  // Absent qualifiers must also round-trip as absent.
  r.qualifiers.reset();
  line = platform::eventstore::encodeRecord(r);
  EXPECT_EQ(platform::eventstore::decodeRecord(line.substr(0, line.size() - 1)).value(), r);
}

}  // namespace
}  // namespace pelto::winlog

#endif  // _WIN32
