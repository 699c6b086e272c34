/*
 * Checks PublisherCache through the open, close and now callbacks of FakeEventLog. The tests cover
 * each provider opened once and closed with the cache, a failed open remembered until the retry
 * delay runs out, and eviction of the least recently used entry, whose close waits while a lease
 * is still held. The fake counts opens per provider and keeps the set of open handles, which the
 * tests read to see what the cache did.
 */
#include "winlog/publisher_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace pelto::winlog {
namespace {

using Clock = PublisherCache::Clock;

// Opens a handle per known provider and fails for the rest, counting
// every open and close; time moves only when the test moves it.
struct FakeEventLog {
  std::set<std::string> known;
  std::map<std::string, int> opens;
  std::set<std::uint64_t> openHandles;
  std::uint64_t nextHandle = 100;
  Clock::time_point now{};

  PublisherCache::Access access() {
    PublisherCache::Access a;
    // Counts the attempt even when it fails; an unknown provider fails with system code 2, the
    // code the tests expect the cache to remember.
    a.open = [this](const std::string& provider) -> Result<std::uint64_t> {
      ++opens[provider];
      if (known.count(provider) == 0) {
        return Error("The system cannot find the file specified.", ErrorCode::kOther, 2);
      }
      // Pre-increment: handles start at 101 and never repeat.
      openHandles.insert(++nextHandle);
      return nextHandle;
    };
    // erase returns 1 only for a handle that is open, so closing one twice, or closing one never
    // handed out, fails the test.
    a.close = [this](std::uint64_t handle) { EXPECT_EQ(openHandles.erase(handle), 1u); };
    a.now = [this] { return now; };
    return a;
  }
};

TEST(PublisherCacheTest, OpensEachProviderOnceAndClosesAtTheEnd) {
  FakeEventLog log;
  log.known = {"A", "B"};
  {
    PublisherCache cache(64, std::chrono::minutes(10), log.access());
    std::uint64_t first = cache.open("A").value()->handle();
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(cache.open("A").value()->handle(), first);
      ASSERT_TRUE(cache.open("B").ok());
    }
    EXPECT_EQ(log.opens["A"], 1);
    EXPECT_EQ(log.opens["B"], 1);
    EXPECT_EQ(log.openHandles.size(), 2u);
  }
  EXPECT_TRUE(log.openHandles.empty()) << "closed with the cache";
}

TEST(PublisherCacheTest, ProviderWithoutMetadataIsAskedAgainOnlyAfterTheRetryDelay) {
  FakeEventLog log;
  PublisherCache cache(64, std::chrono::minutes(10), log.access());
  for (int i = 0; i < 50; ++i) {
    Result<PublisherCache::LeasePtr> lease = cache.open("Missing");
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().systemCode(), 2) << "the error of the open it remembers";
  }
  EXPECT_EQ(log.opens["Missing"], 1);
  // Nine minutes in, the remembered failure still answers; at ten minutes, the provider, now
  // known, is opened again.
  log.now += std::chrono::minutes(9);
  EXPECT_FALSE(cache.open("Missing").ok());
  EXPECT_EQ(log.opens["Missing"], 1);
  // Installed meanwhile: found at the next look.
  log.known.insert("Missing");
  log.now += std::chrono::minutes(1);
  EXPECT_TRUE(cache.open("Missing").ok());
  EXPECT_EQ(log.opens["Missing"], 2);
}

TEST(PublisherCacheTest, EvictsTheLeastRecentlyUsedButNeverAHandleInUse) {
  FakeEventLog log;
  log.known = {"A", "B", "C"};
  PublisherCache cache(2, std::chrono::minutes(10), log.access());
  // Room for two. A, B, then A again are used, so C drops B and A stays. B then drops C and is
  // reopened, and C drops A, which is least recent yet kept open because the lease a still holds
  // it.
  PublisherCache::LeasePtr a = cache.open("A").value();
  ASSERT_TRUE(cache.open("B").ok());
  ASSERT_TRUE(cache.open("A").ok());  // B is now the least recent
  ASSERT_TRUE(cache.open("C").ok());
  EXPECT_EQ(log.openHandles.size(), 2u) << "B closed";
  ASSERT_TRUE(cache.open("A").ok());
  EXPECT_EQ(log.opens["A"], 1);
  ASSERT_TRUE(cache.open("B").ok());  // evicts C, opens B again
  EXPECT_EQ(log.opens["B"], 2);
  ASSERT_TRUE(cache.open("C").ok());  // evicts A, which the test still holds
  EXPECT_EQ(log.openHandles.count(a->handle()), 1u);
  const std::uint64_t held = a->handle();
  // Dropping the last lease closes the handle the cache had already let go.
  a.reset();
  EXPECT_EQ(log.openHandles.count(held), 0u) << "closed when its last user is done";
}

}  // namespace
}  // namespace pelto::winlog
