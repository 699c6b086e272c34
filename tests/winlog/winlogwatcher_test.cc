// The watcher against the Linux stand-in event log.
#ifndef _WIN32

#include "winlog/winlogwatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/event_log.h"
#include "platform/event_log_store.h"
#include "support/eventually.h"
#include "winlog/standin_support.h"

namespace pelto::winlog {
namespace {

using platform::eventstore::EventRecord;
using testing::StandInStore;
using testsupport::eventually;
using testsupport::kDeadline;
using EventPtr = WinLogWatcher::EventPtr;

// The instant of the january case in the conversion tests plus 1234567 ticks, so Created must
// carry 123456700 nanoseconds past the whole second.
constexpr std::int64_t kFileTime = 116444736000000000 + 1706544552LL * 10000000 + 1234567;

class WatcherTest : public StandInStore {
 protected:
  void SetUp() override {
    StandInStore::SetUp();
    Result<std::shared_ptr<WinLogWatcher>> created = NewWinLogWatcher();
    ASSERT_TRUE(created.ok()) << created.error().message();
    watcher_ = created.value();
  }
  void TearDown() override {
    // Shuts the watcher down before the store is torn down, the reverse of the order used in
    // SetUp.
    watcher_->Shutdown();
    StandInStore::TearDown();
  }

  // The next event, or null after the deadline.
  EventPtr next() {
    // Waits up to kDeadline, so a missing event becomes a null pointer the test can assert on
    // instead of a hang.
    std::optional<EventPtr> event = watcher_->Event().receiveFor(kDeadline);
    return event ? *event : nullptr;
  }
  std::vector<std::uint64_t> nextIds(std::size_t n) {
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < n; ++i) {
      EventPtr e = next();
      // Stops at the first timeout, so a short vector shows how many ids did arrive.
      if (e == nullptr) break;
      ids.push_back(e->RecordId);
    }
    return ids;
  }

  std::shared_ptr<WinLogWatcher> watcher_;
};

TEST_F(WatcherTest, ConvertsEventsAndMovesTheBookmarkToEach) {
  EventRecord r;
  r.channel = "Security";
  r.provider = "Microsoft-Windows-Security-Auditing";
  r.eventId = 4624;
  r.level = 0;
  r.task = 12544;
  r.opcode = 0;
  r.keywords = "Audit Success,Audit Failure";
  r.fileTime = kFileTime;
  r.processId = 812;
  r.threadId = 7436;
  r.computer = "HOST1";
  r.version = 2;
  r.message =
      "An account was successfully logged on.\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18";
  // Records get ids in write order: this one is 1 and the next is 2.
  write(r);
  EventRecord classic = r;
  classic.channel = "security";  // the same channel
  classic.provider = "Service Control Manager";
  classic.eventId = 7036;
  classic.qualifiers = 16384;
  write(classic);

  ASSERT_TRUE(watcher_->SubscribeFromBeginning("Security", "*").ok());
  EventPtr first = next();
  EventPtr second = next();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  EXPECT_EQ(first->ProviderName, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(first->EventId, 4624u);
  EXPECT_EQ(first->Qualifiers, 0u) << "an event without qualifiers";
  EXPECT_EQ(second->Qualifiers, 16384u);
  EXPECT_EQ(first->Level, 0u);
  EXPECT_EQ(first->Task, 12544u);
  EXPECT_EQ(first->RecordId, 1u);
  EXPECT_EQ(second->RecordId, 2u);
  EXPECT_EQ(first->ProcessId, 812u);
  EXPECT_EQ(first->ThreadId, 7436u);
  EXPECT_EQ(first->Channel, "Security");
  EXPECT_EQ(first->ComputerName, "HOST1");
  EXPECT_EQ(first->Version, 2u);
  EXPECT_EQ(first->Created.unix_nanos, 1706544552123456700);
  // The offset is whatever the local zone gives at that instant, so it is compared with the
  // platform's own calculation rather than a fixed number.
  EXPECT_EQ(first->Created.utc_offset_seconds, platform::localUtcOffsetSeconds(1706544552));
  EXPECT_EQ(first->Msg, r.message);
  EXPECT_EQ(first->LevelText, "Information");
  EXPECT_EQ(first->TaskText, "Logon");
  EXPECT_EQ(first->OpcodeText, "Info");
  // The record lists two keywords, but only the first is expected as the keyword text.
  EXPECT_EQ(first->Keywords, "Audit Success");
  EXPECT_EQ(first->ChannelText, "Security");
  EXPECT_EQ(first->ProviderText, "Microsoft-Windows-Security-Auditing");
  EXPECT_EQ(first->IdText, r.message);
  EXPECT_EQ(first->SubscribedChannel, "Security");
  EXPECT_NE(first->Xml.find("<EventRecordID>1</EventRecordID>"), std::string::npos);
  EXPECT_NE(second->Xml.find("<EventID Qualifiers='16384'>7036</EventID>"), std::string::npos);
  EXPECT_TRUE(first->XmlErr.ok() && first->RenderedFieldsErr.ok() &&
              first->PublisherHandleErr.ok());
  // The bookmark names the subscribed channel and this record's id, which is what a later
  // subscription resumes after.
  EXPECT_EQ(first->Bookmark,
            "<BookmarkList>\r\n  <Bookmark Channel='Security' RecordId='1' IsCurrent='true'/>"
            "\r\n</BookmarkList>");
  EXPECT_NE(second->Bookmark.find("RecordId='2'"), std::string::npos);

  LogObject record = second->CreateMap();
  EXPECT_EQ(record.size(), 20u);
  EXPECT_EQ(*record.find("Qualifiers"), Value("16384"));
  EXPECT_EQ(*record.find("EventID"), Value("7036"));
  EXPECT_EQ(*record.find("RecordId"), Value(std::uint64_t{2}));
  EXPECT_EQ(record.find("TimeCreated")->kind(), Value::Kind::kTime);
  // Both events were taken, so nothing is left in the queue.
  EXPECT_EQ(watcher_->LenEventChan(), 0u);
}

TEST_F(WatcherTest, ProviderWithoutMetadataStillArrivesWithoutTexts) {
  EventRecord r;
  r.channel = "Application";
  r.provider = "Legacy-App-Without-Metadata";
  r.eventId = 1;
  r.keywords = "Classic";
  r.hasMetadata = false;
  r.message = "would have been the message";
  write(r);
  ASSERT_TRUE(watcher_->SubscribeFromBeginning("Application", "*").ok());
  EventPtr e = next();
  ASSERT_NE(e, nullptr);
  // The missing metadata shows up as system code 2 on the publisher error, while the event itself
  // is still delivered.
  EXPECT_EQ(e->PublisherHandleErr.systemCode(), 2) << e->PublisherHandleErr.message();
  for (const std::string* text : {&e->Msg, &e->LevelText, &e->TaskText, &e->OpcodeText,
                                  &e->Keywords, &e->ChannelText, &e->ProviderText, &e->IdText}) {
    EXPECT_EQ(*text, "");
  }
  EXPECT_EQ(e->ProviderName, "Legacy-App-Without-Metadata");
  EXPECT_EQ(e->RecordId, 1u);
  // The bookmark is still set, so resuming after this event stays possible.
  EXPECT_NE(e->Bookmark, "");
}

TEST_F(WatcherTest, SubscribeModesDeliverFromWhereTheySay) {
  // Records 1 to 3 exist before any watcher below subscribes.
  for (int i = 0; i < 3; ++i) write("Mode/Channel", "P", "old");
  // A bookmark as an event carried it, from an earlier run.
  std::string bookmarkOfTwo;
  {
    // A separate watcher reads the first two events and keeps the bookmark of the second, the way
    // a previous run would have stored it. Shutting it down frees the channel for the watchers
    // below.
    std::shared_ptr<WinLogWatcher> earlier = NewWinLogWatcher().value();
    ASSERT_TRUE(earlier->SubscribeFromBeginning("Mode/Channel", "*").ok());
    for (int i = 0; i < 2; ++i) {
      std::optional<EventPtr> e = earlier->Event().receiveFor(kDeadline);
      ASSERT_TRUE(e.has_value());
      bookmarkOfTwo = (*e)->Bookmark;
    }
    earlier->Shutdown();
  }
  struct Case {
    const char* name;
    std::function<Error(WinLogWatcher&)> subscribe;
    std::vector<std::uint64_t> want;
  };
  // The two writes below get ids 4 and 5. From now sees only those, from the beginning sees all
  // five, and the bookmark of record 2 resumes at 3.
  const Case cases[] = {
      {"now", [](WinLogWatcher& w) { return w.SubscribeFromNow("Mode/Channel", "*"); }, {4, 5}},
      {"beginning",
       [](WinLogWatcher& w) { return w.SubscribeFromBeginning("Mode/Channel", "*"); },
       {1, 2, 3, 4, 5}},
      {"bookmark",
       [&](WinLogWatcher& w) {
         // Captures bookmarkOfTwo by reference; it is already filled when the cases are built.
         return w.SubscribeFromBookmark("Mode/Channel", "*", bookmarkOfTwo);
       },
       {3, 4, 5}},
  };
  std::vector<std::shared_ptr<WinLogWatcher>> watchers;
  for (const Case& c : cases) {
    // Uses one watcher per mode, because a watcher allows only one subscription per channel (see
    // the next test).
    watchers.push_back(NewWinLogWatcher().value());
    ASSERT_TRUE(c.subscribe(*watchers.back()).ok()) << c.name;
  }
  write("Mode/Channel", "P", "new");
  write("Mode/Channel", "P", "new");
  for (std::size_t i = 0; i < watchers.size(); ++i) {
    std::vector<std::uint64_t> ids;
    // Reads only as many events as the case expects, stopping at a timeout so that a shorter
    // result fails the comparison.
    while (ids.size() < cases[i].want.size()) {
      std::optional<EventPtr> e = watchers[i]->Event().receiveFor(kDeadline);
      if (!e) break;
      ids.push_back((*e)->RecordId);
    }
    EXPECT_EQ(ids, cases[i].want) << cases[i].name;
    watchers[i]->Shutdown();
  }
}

TEST_F(WatcherTest, SecondSubscriptionOfAChannelFailsAndLeavesTheFirstWorking) {
  ASSERT_TRUE(watcher_->SubscribeFromNow("Application", "*").ok());
  // A second subscription to the same channel fails, whatever the mode, with the same message.
  Error again = watcher_->SubscribeFromBeginning("Application", "*");
  EXPECT_EQ(again.message(), "A watcher for channel \"Application\" already exists");
  EXPECT_EQ(watcher_->SubscribeFromBookmark("Application", "*", "<BookmarkList/>").message(),
            "A watcher for channel \"Application\" already exists");
  write("Application", "P", "one");
  // The first subscription still delivers record 1.
  EXPECT_EQ(nextIds(1), std::vector<std::uint64_t>{1});

  EXPECT_TRUE(watcher_->RemoveSubscription("Application").ok());
  EXPECT_TRUE(watcher_->RemoveSubscription("Application").ok()) << "no entry: no error";
  EXPECT_TRUE(watcher_->RemoveSubscription("Never-Subscribed").ok());
  EXPECT_TRUE(watcher_->SubscribeFromBeginning("Application", "*").ok())
      << "the name is free again after the removal";
  // The new subscription from the beginning sees record 1 again, because the removed entry took
  // its position with it.
  EXPECT_EQ(nextIds(1), std::vector<std::uint64_t>{1});
}

TEST_F(WatcherTest, FailedSubscriptionsSayWhy) {
  struct Case {
    const char* name;
    std::function<Error(WinLogWatcher&)> subscribe;
    std::string want;
  };
  // Failures on the bookmark path are prefixed with the step that failed: adding the listener or
  // creating the bookmark handle.
  const Case cases[] = {
      {"unknown channel from now",
       [](WinLogWatcher& w) { return w.SubscribeFromNow("No-Such-Channel", "*"); },
       "The specified channel could not be found."},
      {"unknown channel after a bookmark",
       [](WinLogWatcher& w) {
         return w.SubscribeFromBookmark("No-Such-Channel", "*", "<BookmarkList/>");
       },
       "Failed to add listener: The specified channel could not be found."},
      {"damaged bookmark",
       [](WinLogWatcher& w) { return w.SubscribeFromBookmark("Application", "*", "<Bookm"); },
       "Failed to create new bookmark handle: The data is invalid."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.subscribe(*watcher_).message(), c.want) << c.name;
  }
  // None of them left an entry behind.
  EXPECT_TRUE(watcher_->SubscribeFromNow("Application", "*").ok());
  // The explicit length 7 keeps the embedded zero. zero must hold an error with system code 0, the
  // code of a conversion error.
  Error zero = watcher_->SubscribeFromNow(std::string("Sys\0tem", 7), "*");
  EXPECT_TRUE(zero && zero.systemCode() == 0) << "refused before the event log is asked";
}

// The thread that delivers events has called the event log many times before
// the damaged line (size queries leave ERROR_INSUFFICIENT_BUFFER as its last
// error); the error must name the code the notification carries.
TEST_F(WatcherTest, CallbackErrorNamesTheCodeOfTheNotification) {
  // One valid record, followed by an appended line that is not a valid record.
  write("Application", "P", "good");
  {
    std::ofstream file(platform::eventstore::channelPath(dir(), "Application"), std::ios::app);
    file << "damaged\n";
  }
  ASSERT_TRUE(watcher_->SubscribeFromBeginning("Application", "*").ok());
  // The good record arrives first; the damaged line then comes out on the error queue.
  ASSERT_NE(next(), nullptr);
  std::optional<Error> err = watcher_->Error().receiveFor(kDeadline);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "Event log callback got error: The data is invalid.");
  EXPECT_EQ(err->systemCode(), 13);
}

TEST_F(WatcherTest, EventForAChannelWithoutEntryIsAnError) {
  // Published from a thread because an error publisher waits until someone receives. The thread is
  // joined only after the receive.
  std::thread publisher([&] { watcher_->PublishEvent(0, "Ghost/Channel"); });
  std::optional<Error> err = watcher_->Error().receiveFor(kDeadline);
  publisher.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "No handle for channel bookmark \"Ghost/Channel\"");
  EXPECT_EQ(watcher_->LenEventChan(), 0u) << "the event is dropped";
}

TEST_F(WatcherTest, ShutdownReleasesAPublisherBlockedOnAFullQueue) {
  {
    // Writes capacity plus 5 records; the writer goes out of scope before the subscription starts.
    platform::eventstore::ChannelWriter writer(dir(), "Application");
    for (std::size_t i = 0; i < kEventChanCapacity + 5; ++i) {
      EventRecord r;
      r.provider = "P";
      r.message = "m";
      ASSERT_TRUE(writer.append(r).ok());
    }
  }
  ASSERT_TRUE(watcher_->SubscribeFromBeginning("Application", "*").ok());
  // Waits, with a long limit, until the event queue is full. The remaining records stay with the
  // delivering thread, which is blocked publishing one of them.
  ASSERT_TRUE(eventually([&] { return watcher_->LenEventChan() == kEventChanCapacity; },
                         std::chrono::minutes(2)));
  // The delivering thread is now waiting with event 10001. Nobody receives
  // errors either: a publisher of an error waits as well.
  std::thread errorPublisher([&] { watcher_->PublishError(Error("nobody listens")); });
  // A size of 1 means the error sits in the queue while its publisher is still waiting.
  ASSERT_TRUE(eventually([&] { return watcher_->Error().size() == 1; }));

  watcher_->Shutdown();  // must return: both publishers are released
  errorPublisher.join();

  EXPECT_TRUE(watcher_->Event().isClosed());
  EXPECT_TRUE(watcher_->Error().isClosed());
  EXPECT_EQ(watcher_->Error().tryReceive(), std::nullopt) << "the waiting error was withdrawn";
  // The queued events stay readable after closing, in record order starting at 1.
  std::uint64_t lastId = 0;
  std::size_t count = 0;
  while (std::optional<EventPtr> e = watcher_->Event().tryReceive()) {
    EXPECT_EQ((*e)->RecordId, ++lastId);
    ++count;
  }
  EXPECT_EQ(count, kEventChanCapacity) << "the blocked event was not delivered";
}

// Callbacks that the event log still runs while the watcher shuts down (it
// does not promise to wait for them) must neither block the shutdown nor
// publish after the queues are closed.
TEST_F(WatcherTest, CallbacksRunningDuringShutdownNeverPublishAfterTheQueuesClose) {
  // Subscribed from now with nothing written, so every event comes from the three threads below.
  ASSERT_TRUE(watcher_->SubscribeFromNow("Application", "*").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> callbacks;
  for (int t = 0; t < 3; ++t) {
    // Each thread loops publishing an event and an error. With nobody receiving errors, they end
    // up waiting in PublishError until the shutdown releases them.
    callbacks.emplace_back([&] {
      while (!stop) {
        // Handle 0: the conversion fails and the event still goes out.
        watcher_->PublishEvent(0, "Application");
        watcher_->PublishError(Error("late"));
        ++calls;
      }
    });
  }
  // Let them fill the event queue part of the way and wait on errors.
  ASSERT_TRUE(eventually([&] { return watcher_->LenEventChan() >= 3; }));
  // queued and callsAtShutdown record the state right after the shutdown, for comparison once the
  // threads have gone on calling.
  watcher_->Shutdown();
  std::size_t queued = watcher_->LenEventChan();
  int callsAtShutdown = calls;
  // Publishers keep calling after the shutdown: each returns at once.
  ASSERT_TRUE(eventually([&] { return calls > callsAtShutdown + 100; }));
  stop = true;
  for (std::thread& t : callbacks) t.join();
  // The queue size is unchanged, although the threads kept calling.
  EXPECT_EQ(watcher_->LenEventChan(), queued) << "nothing published after the shutdown";
  while (std::optional<EventPtr> e = watcher_->Event().tryReceive()) {
    // Events from handle 0 carry a rendering error but still name the subscribed channel.
    EXPECT_FALSE((*e)->RenderedFieldsErr.ok());
    EXPECT_EQ((*e)->SubscribedChannel, "Application");
  }
  // No error remains: waiting ones were withdrawn and later ones were never queued.
  EXPECT_EQ(watcher_->Error().tryReceive(), std::nullopt);
}

TEST_F(WatcherTest, LenEventChanCountsEventsNotYetTaken) {
  ASSERT_TRUE(watcher_->SubscribeFromNow("Application", "*").ok());
  for (int i = 0; i < 3; ++i) write("Application", "P", "m");
  // Waits for the delivering thread to queue all three events.
  ASSERT_TRUE(eventually([&] { return watcher_->LenEventChan() == 3; }));
  ASSERT_NE(next(), nullptr);
  // Taking one event lowers the count by exactly one.
  EXPECT_EQ(watcher_->LenEventChan(), 2u);
}

}  // namespace
}  // namespace pelto::winlog

#endif  // _WIN32
