/*
 * Tests Channel as a hand-over queue (capacity 0: one offered value at most, and a send returns
 * only once a receiver takes it) and as a bounded buffer, along with the Wakeup and QuitSignal
 * that wait alongside it. Closing is checked from all sides: buffered values still drain, a
 * blocked sender gets false and its offered value is withdrawn, and a blocked receiver gets
 * nullopt. A single Wakeup attached to two channels lets one loop wait on both, using the
 * generation read before trying and waitChange after.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace pelto {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, HandOverSendWaitsForReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.send(7));
    sent = true;
  });
  // The value is offered but not taken: the sender must still be waiting.
  while (ch.size() == 0) std::this_thread::yield();
  // The size() loop above saw the offered value, but the sender has not been released, because
  // nothing has been received yet.
  EXPECT_FALSE(sent.load());
  // The offered 7 already fills the hand-over slot, so a second offer is refused.
  EXPECT_FALSE(ch.trySend(8)) << "a hand-over channel holds one offered value at most";
  EXPECT_EQ(ch.receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, BufferedKeepsOrderAndRefusesWhenFull) {
  Channel<int> ch(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ch.trySend(i));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ch.tryReceive(), i);
  EXPECT_EQ(ch.tryReceive(), std::nullopt);
}

// A closed channel refuses new sends but still yields its buffered 1 and 2. After that, receive
// and receiveFor return nullopt at once instead of waiting.
TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<int> ch(4);
  ch.send(1);
  ch.send(2);
  ch.close();
  ch.close();  // idempotent
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.receive(), 2);
  EXPECT_EQ(ch.receive(), std::nullopt);
  EXPECT_EQ(ch.receiveFor(10ms), std::nullopt);
}

TEST(ChannelTest, CloseReleasesBlockedSenderAndWithdrawsItsValue) {
  Channel<int> ch(0);
  std::thread sender([&] { EXPECT_FALSE(ch.send(5)); });
  while (ch.size() == 0) std::this_thread::yield();
  ch.close();
  sender.join();
  // Close both released the sender with false and removed the 5 it offered.
  EXPECT_EQ(ch.tryReceive(), std::nullopt) << "an undelivered hand-over must not linger";
}

TEST(ChannelTest, CloseReleasesBlockedReceiver) {
  Channel<int> ch(0);
  std::thread receiver([&] { EXPECT_EQ(ch.receive(), std::nullopt); });
  ch.close();
  receiver.join();
}

// 4 senders times 500 values gives 2000 distinct values, 0 to 1999. A lost or doubled value shows
// as a count other than 1 in seen.
TEST(ChannelTest, ManySendersEveryValueDeliveredOnce) {
  Channel<int> ch(0);
  constexpr int kSenders = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.send(s * kEach + i));
    });
  }
  std::vector<int> seen(kSenders * kEach, 0);
  for (int n = 0; n < kSenders * kEach; ++n) ++seen[*ch.receive()];
  for (auto& t : senders) t.join();
  for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(ChannelTest, WakeupServesSeveralChannels) {
  auto wakeup = std::make_shared<Wakeup>();
  Channel<int> a(0);
  Channel<std::string> b(0);
  a.attach(wakeup);
  b.attach(wakeup);
  std::thread t1([&] { a.send(1); });
  std::thread t2([&] { b.send("x"); });
  int got = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got < 2 && std::chrono::steady_clock::now() < deadline) {
    // The generation is read before both tries. A send landing between the tries and the wait then
    // changes it, so waitChange returns at once instead of sleeping.
    const auto seen = wakeup->generation();
    if (a.tryReceive())
      ++got;
    else if (b.tryReceive())
      ++got;
    else
      wakeup->waitChange(seen, 1s);
  }
  t1.join();
  t2.join();
  EXPECT_EQ(got, 2);
}

TEST(QuitSignalTest, WaitEndsEarlyWhenClosed) {
  auto quit = std::make_shared<QuitSignal>();
  // Not yet closed, so waitFor times out after 1 ms and returns false.
  EXPECT_FALSE(quit->waitFor(1ms));
  std::thread closer([&] { quit->close(); });
  EXPECT_TRUE(quit->waitFor(60s));
  closer.join();
  EXPECT_TRUE(quit->isClosed());
  EXPECT_TRUE(quit->waitFor(60s));  // stays closed, returns at once
}

}  // namespace
}  // namespace pelto
