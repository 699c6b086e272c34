#include "base/coalescing_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelto {
namespace {

// A notice: a name and what happened to it.
using Notice = std::pair<std::string, char>;
struct NameOf {
  const std::string& operator()(const Notice& n) const { return n.first; }
};
using Queue = CoalescingQueue<Notice, NameOf>;

std::vector<Notice> drain(Queue& q) {
  std::vector<Notice> out;
  while (auto n = q.tryReceive()) out.push_back(*n);
  return out;
}

// Only a repeat of the latest pending notice of the same name is dropped:
// the order of different things happening to one name survives.
TEST(CoalescingQueueTest, DropsOnlyARepeatOfTheLatestPendingNoticeOfItsKey) {
  struct Case {
    const char* what;
    std::vector<Notice> pushed;
    std::vector<Notice> expected;
  };
  const std::vector<Case> cases = {
      {"repeats", {{"a", 'w'}, {"a", 'w'}, {"a", 'w'}}, {{"a", 'w'}}},
      {"interleaved names",
       {{"a", 'w'}, {"b", 'w'}, {"a", 'w'}, {"b", 'w'}},
       {{"a", 'w'}, {"b", 'w'}}},
      {"create, remove, create",
       {{"a", 'c'}, {"a", 'r'}, {"a", 'c'}},
       {{"a", 'c'}, {"a", 'r'}, {"a", 'c'}}},
      {"create then writes",
       {{"a", 'c'}, {"a", 'w'}, {"b", 'c'}, {"a", 'w'}},
       {{"a", 'c'}, {"a", 'w'}, {"b", 'c'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue q(100);
    for (const Notice& n : c.pushed) EXPECT_TRUE(q.tryPush(n));
    EXPECT_EQ(drain(q), c.expected);
  }
}

// Once a notice is taken, the same notice again is news.
TEST(CoalescingQueueTest, ANoticeTakenIsQueuedAgainWhenItRecurs) {
  Queue q(100);
  q.tryPush({"a", 'w'});
  q.tryPush({"b", 'w'});
  ASSERT_EQ(q.tryReceive(), (Notice{"a", 'w'}));
  q.tryPush({"a", 'w'});
  q.tryPush({"b", 'w'});  // b's is still pending
  EXPECT_EQ(drain(q), (std::vector<Notice>{{"b", 'w'}, {"a", 'w'}}));
}

TEST(CoalescingQueueTest, FullRefusesNewNoticesButNotRepeatsNorForcedOnes) {
  Queue q(2);
  EXPECT_TRUE(q.tryPush({"a", 'w'}));
  EXPECT_TRUE(q.tryPush({"b", 'w'}));
  EXPECT_FALSE(q.tryPush({"c", 'w'}));
  EXPECT_TRUE(q.tryPush({"b", 'w'}));  // coalesced: takes no room
  EXPECT_TRUE(q.push({"dir", 'L'}));
  EXPECT_TRUE(q.push({"dir", 'L'}));
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(drain(q), (std::vector<Notice>{{"a", 'w'}, {"b", 'w'}, {"dir", 'L'}}));
  EXPECT_TRUE(q.tryPush({"c", 'w'}));
}

TEST(CoalescingQueueTest, CloseRefusesNoticesKeepsPendingOnesAndWakesWaiters) {
  Queue q(10);
  auto wakeup = std::make_shared<Wakeup>();
  q.attach(wakeup);
  const std::uint64_t before = wakeup->generation();
  q.tryPush({"a", 'w'});
  EXPECT_NE(wakeup->generation(), before);
  q.close();
  EXPECT_FALSE(q.tryPush({"b", 'w'}));
  EXPECT_FALSE(q.push({"b", 'w'}));
  EXPECT_TRUE(q.isClosed());
  EXPECT_EQ(q.receiveFor(std::chrono::seconds(30)), (Notice{"a", 'w'}));
  EXPECT_EQ(q.receiveFor(std::chrono::seconds(30)), std::nullopt);  // closed: no wait
}

}  // namespace
}  // namespace pelto
