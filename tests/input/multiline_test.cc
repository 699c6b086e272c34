/*
 * Tests MultilineJoiner, which folds lines into records: a line matching the start pattern opens a
 * new record and later lines are appended with "\n". add hands back the finished record when a new
 * start line or a line from another file arrives; due releases the waiting record once the flush
 * interval has passed since its last line, or at once when forced; untilDue tells how long that
 * is. Each record keeps the end offset of its last line and the file that line came from.
 */
#include "input/multiline.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace pelto::input {
namespace {

using namespace std::chrono_literals;
using Clock = MultilineJoiner::Clock;

// A record starts at a line beginning with four digits, a dash, two digits, a dash, two digits and
// a space; every other line continues the record before it.
const auto kTimestamp = std::make_shared<const re2::RE2>(R"(^\d{4}-\d\d-\d\d )");

// Signatures that differ only in identity index, so 1 and 2 stand for two different files.
platform::FileSignature fileNumber(std::uint64_t index) {
  platform::FileSignature signature;
  signature.identity.index = index;
  return signature;
}

// Feeds `lines` (with their end offsets counted as the file grows), then
// forces out what waits; the records as text and end offset.
struct Joined {
  std::string text;
  std::int64_t endOffset;
  friend bool operator==(const Joined&, const Joined&) = default;
};
// All lines share one time point, so the 1 s interval never expires here; only the forced due at
// the end releases the last record.
std::vector<Joined> join(const std::vector<std::string>& lines) {
  MultilineJoiner joiner(kTimestamp, 1s);
  std::vector<Joined> records;
  std::int64_t offset = 0;
  const Clock::time_point now = Clock::now();
  for (const std::string& text : lines) {
    // Each line counts its newline: lines "ab" and "c" get end offsets 3 and 5.
    offset += static_cast<std::int64_t>(text.size()) + 1;
    if (auto done = joiner.add(FollowedLine{text, offset, fileNumber(1), false}, now)) {
      records.push_back({done->text, done->endOffset});
    }
  }
  if (auto done = joiner.due(now, true)) records.push_back({done->text, done->endOffset});
  return records;
}

TEST(MultilineJoinerTest, StackTracesBecomeOneRecordEach) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> records;
  };
  // In the CRLF case each joined line loses its "\r" except the last one, and the blank "\r" line
  // becomes an empty line, while a single-line record keeps its "\r" as it came.
  const std::vector<Case> cases = {
      {"java",
       {"2024-05-01 10:00:00 ERROR request failed", "java.lang.IllegalStateException: no session",
        "\tat com.example.Orders.load(Orders.java:42)", "\tat com.example.Api.handle(Api.java:7)",
        "Caused by: java.io.IOException: closed", "\t... 2 more", "2024-05-01 10:00:01 INFO next"},
       {"2024-05-01 10:00:00 ERROR request failed\njava.lang.IllegalStateException: no session\n"
        "\tat com.example.Orders.load(Orders.java:42)\n\tat com.example.Api.handle(Api.java:7)\n"
        "Caused by: java.io.IOException: closed\n\t... 2 more",
        "2024-05-01 10:00:01 INFO next"}},
      {".net with CRLF line ends and a blank line",
       {"2024-05-01 10:00:00 Unhandled exception\r",
        "System.NullReferenceException: Object reference not set\r", "\r",
        "   at Shop.Cart.Total() in C:\\src\\Cart.cs:line 12\r", "2024-05-01 10:00:02 done\r"},
       {"2024-05-01 10:00:00 Unhandled exception\nSystem.NullReferenceException: Object "
        "reference not set\n\n   at Shop.Cart.Total() in C:\\src\\Cart.cs:line 12\r",
        "2024-05-01 10:00:02 done\r"}},
      {"lines before the first start line are a record of their own",
       {"\tat orphan", "more", "2024-05-01 10:00:00 first"},
       {"\tat orphan\nmore", "2024-05-01 10:00:00 first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Joined> records = join(c.lines);
    std::vector<std::string> texts;
    for (const Joined& r : records) texts.push_back(r.text);
    EXPECT_EQ(texts, c.records);
    // Each record ends where its last line ends: the first record's end is
    // the start of the second one.
    std::int64_t total = 0;
    for (const std::string& line : c.lines) total += static_cast<std::int64_t>(line.size()) + 1;
    // The sum of every line's length plus one is where the last line ends, so the last record must
    // end exactly there.
    EXPECT_EQ(records.back().endOffset, total);
  }
}

TEST(MultilineJoinerTest, ARecordIsCompleteAfterTheFlushIntervalOrAtAnotherFile) {
  MultilineJoiner joiner(kTimestamp, 1s);
  const Clock::time_point t0 = Clock::now();
  // With no record waiting, nothing is ever due.
  EXPECT_EQ(joiner.untilDue(t0), Clock::duration::max());
  // 22 is the 21 characters plus the newline; "  detail" then ends at 22 + 8 + 1 = 31.
  EXPECT_FALSE(joiner.add(FollowedLine{"2024-05-01 10:00:00 a", 22, fileNumber(1), false}, t0));
  EXPECT_FALSE(joiner.add(FollowedLine{"  detail", 31, fileNumber(1), false}, t0 + 500ms));
  // The last line came at 500 ms and the interval is 1 s, so the record is due at 1500 ms; at 700
  // ms, 800 ms remain.
  EXPECT_EQ(joiner.untilDue(t0 + 700ms), 800ms);
  // At 1400 ms, 100 ms are still left.
  EXPECT_FALSE(joiner.due(t0 + 1400ms));
  std::optional<FollowedLine> due = joiner.due(t0 + 1500ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->text, "2024-05-01 10:00:00 a\n  detail");
  EXPECT_EQ(due->endOffset, 31);

  // After a rotation a continuation line belongs to the new file's first
  // record, not to the old file's last one.
  EXPECT_FALSE(joiner.add(FollowedLine{"2024-05-01 10:00:01 b", 22, fileNumber(1), false}, t0));
  // A line from file 2 finishes the waiting file-1 record at once, and that record still carries
  // file 1.
  std::optional<FollowedLine> old =
      joiner.add(FollowedLine{"  from the new file", 20, fileNumber(2), false}, t0);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->text, "2024-05-01 10:00:01 b");
  EXPECT_EQ(old->file, fileNumber(1));
}

// No chunk matches the start pattern, so all of them continue one record; it is cut once it
// reaches kMaxRecordBytes, so each record emitted is at least the cap and less than the cap plus
// one chunk with its separator.
TEST(MultilineJoinerTest, ARecordStopsGrowingAtItsCap) {
  MultilineJoiner joiner(kTimestamp, 1s);
  const Clock::time_point now = Clock::now();
  const std::string chunk(64 * 1024, 'x');
  std::int64_t offset = 0;
  std::vector<std::size_t> sizes;
  // 40 chunks of 64 KiB must reach the cap at least once, or sizes stays empty and the test fails.
  for (int i = 0; i < 40; ++i) {
    offset += static_cast<std::int64_t>(chunk.size()) + 1;
    if (auto done = joiner.add(FollowedLine{chunk, offset, fileNumber(1), false}, now)) {
      sizes.push_back(done->text.size());
    }
  }
  ASSERT_FALSE(sizes.empty());
  for (std::size_t size : sizes) {
    EXPECT_GE(size, MultilineJoiner::kMaxRecordBytes);
    EXPECT_LT(size, MultilineJoiner::kMaxRecordBytes + chunk.size() + 1);
  }
}

}  // namespace
}  // namespace pelto::input
