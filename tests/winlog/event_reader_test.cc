// The pull reader against the Linux stand-in event log: signals, batches
// that grow while full, bookmarks on every event, and the failures a reader
// must tell apart (records gone under it, a record that does not decode).
#ifndef _WIN32

#include "winlog/event_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/event_log_store.h"
#include "support/eventually.h"
#include "winlog/record_numbers.h"
#include "winlog/standin_support.h"

namespace pelto::winlog {
namespace {

using testsupport::eventually;

// Fixture: a reader on kChannel whose signal callback only counts into signals_; the tests poll
// that count with eventually while the reader bumps it, hence the atomic.
class EventReaderTest : public testing::StandInStore {
 protected:
  static constexpr const char* kChannel = "Pelto-Reader/Operational";

  // On failure the expectation records why and nullptr comes back, so the caller's ASSERT_NE ends
  // the test.
  std::unique_ptr<EventReader> makeReader(const std::string& query = "*") {
    Result<std::unique_ptr<EventReader>> created =
        EventReader::Create(kChannel, query, {}, [this] { signals_.fetch_add(1); });
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().message());
    return created.ok() ? std::move(created.value()) : nullptr;
  }
  // Returns the record id the store gave; the tests below expect the first write in a test to get
  // 1.
  std::uint64_t write(int eventId = 1000) {
    platform::eventstore::EventRecord r;
    r.channel = kChannel;
    r.provider = "Pelto-Test";
    r.eventId = static_cast<std::uint32_t>(eventId);
    r.message = "event";
    return StandInStore::write(r);
  }
  // Pulls until `count` events came or a pull comes back empty.
  std::vector<std::uint64_t> pull(EventReader& reader, std::size_t count,
                                  std::size_t room = EventReader::kLargestBatch) {
    // A whole batch is taken even past count, and an empty or failed pull stops early, so the
    // result can be longer or shorter than count.
    std::vector<std::uint64_t> ids;
    while (ids.size() < count) {
      Result<std::vector<EventReader::EventPtr>> batch = reader.Next(room);
      EXPECT_TRUE(batch.ok()) << (batch.ok() ? "" : batch.error().message());
      if (!batch.ok() || batch->empty()) break;
      for (const EventReader::EventPtr& event : *batch) {
        // Each event carries the bookmark that stands on it.
        EXPECT_EQ(bookmarkRecordId(event->Bookmark), event->RecordId);
        ids.push_back(event->RecordId);
      }
    }
    return ids;
  }
  // Inclusive at both ends: range(4, 4) is {4}.
  static std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = first; id <= last; ++id) ids.push_back(id);
    return ids;
  }

  std::atomic<int> signals_{0};
};

TEST_F(EventReaderTest, SignalsWhenEventsArriveAndReadsThemOnceInOrder) {
  write();  // before the subscription: not read
  std::unique_ptr<EventReader> reader = makeReader();
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->SubscribeFromNow().ok());
  // Record 1 came before SubscribeFromNow, so nothing is read now; records 2 and 3 are read after
  // one signal, and 4 after another.
  EXPECT_TRUE(pull(*reader, 1).empty());

  const int before = signals_.load();
  write();
  write();
  // Waiting on a count taken before the writes ties the wait to them, so the pull does not run
  // before they can be seen.
  ASSERT_TRUE(eventually([&] { return signals_.load() > before; })) << "no signal";
  EXPECT_EQ(pull(*reader, 10), range(2, 3));
  EXPECT_TRUE(pull(*reader, 1).empty()) << "read once";

  const int later = signals_.load();
  write();
  ASSERT_TRUE(eventually([&] { return signals_.load() > later; })) << "no second signal";
  EXPECT_EQ(pull(*reader, 10), range(4, 4));
}

TEST_F(EventReaderTest, BatchesGrowWhileFullAndStayWithinTheRoomGiven) {
  for (int i = 0; i < 300; ++i) write();
  std::unique_ptr<EventReader> reader = makeReader();
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->SubscribeFromBeginning().ok());

  // A batch cut short by the room does not grow the next.
  Result<std::vector<EventReader::EventPtr>> small = reader->Next(10);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->size(), 10u);
  EXPECT_EQ(reader->BatchSize(), EventReader::kFirstBatch);

  struct Step {
    std::size_t got;
    std::uint32_t batchAfter;
  };
  // Trace with 290 records left after the first 10: 64 come, a full batch, so the size doubles to
  // 128; 128 are full again, giving 256; 98 are left, fewer than 256, so the size stays; then
  // nothing. 10 + 64 + 128 + 98 = 300, with ids running on from 11.
  const Step steps[] = {{64, 128}, {128, 256}, {98, 256}, {0, 256}};
  std::uint64_t next = 11;
  for (const Step& step : steps) {
    Result<std::vector<EventReader::EventPtr>> batch = reader->Next(EventReader::kLargestBatch);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    ASSERT_EQ(batch->size(), step.got);
    for (const EventReader::EventPtr& event : *batch) EXPECT_EQ(event->RecordId, next++);
    EXPECT_EQ(reader->BatchSize(), step.batchAfter);
  }
}

// Older Windows refuses a call whose events pass its size limit, after
// moving past them: the refused events are read again, and the batch stays
// under the refused size.
TEST_F(EventReaderTest, ABatchRefusedForItsSizeShrinksAndLosesNothing) {
  for (int i = 0; i < 400; ++i) write();
  ::setenv("PELTO_EVENTLOG_NEXT_LIMIT", "100", 1);
  // The limit is set only around creating and subscribing and is gone before the first Next, so
  // the reader must have taken it up by then.
  std::unique_ptr<EventReader> reader = makeReader();
  ASSERT_NE(reader, nullptr);
  const Error subscribed = reader->SubscribeFromBeginning();
  ::unsetenv("PELTO_EVENTLOG_NEXT_LIMIT");
  ASSERT_TRUE(subscribed.ok()) << subscribed.message();
  std::vector<std::uint64_t> ids;
  // Fifty calls bound the loop, so a reader that stops gaining fails the check below instead of
  // hanging.
  for (int call = 0; call < 50 && ids.size() < 400; ++call) {
    Result<std::vector<EventReader::EventPtr>> batch = reader->Next(EventReader::kLargestBatch);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    for (const EventReader::EventPtr& event : *batch) ids.push_back(event->RecordId);
  }
  EXPECT_EQ(ids, range(1, 400));
  // The size ends at 64, below the limit of 100 that refused the larger batch.
  EXPECT_EQ(reader->BatchSize(), 64u);
}

TEST_F(EventReaderTest, AQueryAndABookmarkChooseWhatIsRead) {
  // Record ids 1 to 6 alternate event ids 4624 and 4625, so 4625 falls on 2, 4 and 6; the query
  // keeps those and the bookmark after 2 leaves 4 and 6.
  for (int i = 0; i < 6; ++i) write(i % 2 == 0 ? 4624 : 4625);
  std::unique_ptr<EventReader> reader = makeReader("*[System[EventID=4625]]");
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->SubscribeFromBookmark(bookmarkXmlAfter(kChannel, 2)).ok());
  EXPECT_EQ(pull(*reader, 10), (std::vector<std::uint64_t>{4, 6}));
}

TEST_F(EventReaderTest, ABookmarkedRecordThatIsGoneFailsWithNotFound) {
  write();
  std::unique_ptr<EventReader> reader = makeReader();
  ASSERT_NE(reader, nullptr);
  // Only record 1 exists, so a bookmark on 7 names nothing; the call fails with NotFound and
  // leaves the reader unsubscribed.
  Error error = reader->SubscribeFromBookmark(bookmarkXmlAfter(kChannel, 7));
  EXPECT_EQ(error.systemCode(), static_cast<int>(platform::evt::kErrorNotFound)) << error.message();
  EXPECT_FALSE(reader->Subscribed());
}

TEST_F(EventReaderTest, AClearUnderAStrictSubscriptionIsTold) {
  write();
  write();
  std::unique_ptr<EventReader> reader = makeReader();
  ASSERT_NE(reader, nullptr);
  ASSERT_TRUE(reader->SubscribeFromBookmark(bookmarkXmlAfter(kChannel, 1)).ok());
  EXPECT_EQ(pull(*reader, 10), range(2, 2));

  ASSERT_TRUE(platform::eventstore::clearChannel(dir(), kChannel).ok());
  // After the clear, the new record is numbered 1 again, as the last pull shows, and the open
  // subscription reports its results stale.
  write();
  Result<std::vector<EventReader::EventPtr>> batch = reader->Next(EventReader::kLargestBatch);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().systemCode(), static_cast<int>(platform::evt::kErrorEvtQueryResultStale));
  // What the routine does: subscribe again from the oldest record.
  ASSERT_TRUE(reader->SubscribeFromBeginning().ok());
  EXPECT_EQ(pull(*reader, 10), range(1, 1));
}

TEST_F(EventReaderTest, ARecordThatDoesNotDecodeFailsOneCallAndReadingGoesOn) {
  std::unique_ptr<EventReader> reader = makeReader();
  ASSERT_NE(reader, nullptr);
  write();
  ASSERT_TRUE(reader->SubscribeFromBeginning().ok());
  // A raw line lands in the channel file after record 1, so record 2 is written after it.
  std::ofstream(platform::eventstore::channelPath(dir(), kChannel), std::ios::app)
      << "not an event\n";
  write();

  // The event before the bad line comes first, in a batch of its own.
  EXPECT_EQ(pull(*reader, 1), range(1, 1));
  Result<std::vector<EventReader::EventPtr>> bad = reader->Next(EventReader::kLargestBatch);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().systemCode(), static_cast<int>(platform::evt::kErrorInvalidData));
  // The message is the fixed prefix followed by the text the platform gives for the error code.
  EXPECT_EQ(bad.error().message(),
            "Event log callback got error: " + platform::eventLogErrorText(13));
  // The bad line costs one failed call only; record 2 follows.
  EXPECT_EQ(pull(*reader, 10), range(2, 2));
}

}  // namespace
}  // namespace pelto::winlog

#endif  // _WIN32
