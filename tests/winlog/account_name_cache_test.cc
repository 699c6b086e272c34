/*
 * Checks which strings isSidText takes for SIDs and how AccountNameCache remembers lookups. The
 * cache gets room for two entries, a lookup that counts each call per SID and can be made to fail,
 * and a clock that moves only when the test moves it, so the counts show which calls reached the
 * lookup.
 */
#include "winlog/account_name_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/account_names.h"

namespace pelto::winlog {
namespace {

using Clock = AccountNameCache::Clock;

TEST(AccountNameCacheTest, SidTextsAreToldApartFromOtherValues) {
  for (const char* sid : {"S-1-5-18", "S-1-1-0", "S-1-5-21-1004336348-1177238915-682003330-1001"}) {
    EXPECT_TRUE(isSidText(sid)) << sid;
  }
  // Refused: empty text, too few parts, a trailing dash, a revision other than 1, lower case, a
  // trailing space, an empty part, a wrapper around a SID and a non-digit part.
  for (const char* other : {"", "S-1-5", "S-1-", "S-1-5-", "S-2-5-18", "s-1-5-18", "S-1-5-18 ",
                            "S-1-5--18", "%{S-1-5-18}", "-", "HOST1$", "S-1-5-x"}) {
    EXPECT_FALSE(isSidText(other)) << other;
  }
}

TEST(AccountNameCacheTest, LooksEachSidUpOnceAndUnknownOnesAgainAfterAWhile) {
  std::map<std::string, int> lookups;
  Clock::time_point now{};
  bool failing = false;
  AccountNameCache cache(
      2, std::chrono::minutes(10), std::chrono::minutes(60),
      [&](std::string_view sid) -> Result<std::string> {
        ++lookups[std::string(sid)];
        if (failing) return Error("the domain did not answer");
        // The real lookup; S-1-5-21-9-9-9-500 gets no name from it, so the cache holds that SID as
        // unknown.
        return platform::accountNameOfSid(sid);
      },
      [&] { return now; });
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(cache.nameOf("S-1-5-18"), "NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(cache.nameOf("S-1-5-21-9-9-9-500"), std::nullopt);
    EXPECT_EQ(cache.nameOf("not a sid"), std::nullopt);
  }
  EXPECT_EQ(lookups["S-1-5-18"], 1);
  EXPECT_EQ(lookups["S-1-5-21-9-9-9-500"], 1);
  EXPECT_EQ(lookups.count("not a sid"), 0u);

  // Exactly ten minutes on, the unknown entry is due for a lookup again while the known one is
  // not.
  now += std::chrono::minutes(10);
  EXPECT_EQ(cache.nameOf("S-1-5-21-9-9-9-500"), std::nullopt);
  EXPECT_EQ(cache.nameOf("S-1-5-18"), "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(lookups["S-1-5-21-9-9-9-500"], 2) << "unknown for ten minutes only";
  EXPECT_EQ(lookups["S-1-5-18"], 1);

  // Bounded: a third SID drops the least recently used.
  EXPECT_EQ(cache.nameOf("S-1-5-19"), "NT AUTHORITY\\LOCAL SERVICE");
  // S-1-5-19 dropped 500, the least recent once 18 had been used; so 18 is still held, while 500
  // is looked up a third time and in turn drops 19.
  EXPECT_EQ(cache.nameOf("S-1-5-18"), "NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(lookups["S-1-5-18"], 1);
  EXPECT_EQ(cache.nameOf("S-1-5-21-9-9-9-500"), std::nullopt);
  EXPECT_EQ(lookups["S-1-5-21-9-9-9-500"], 3);

  // A failed lookup is not an answer: asked again at once.
  failing = true;
  EXPECT_EQ(cache.nameOf("S-1-5-20"), std::nullopt);
  failing = false;
  EXPECT_EQ(cache.nameOf("S-1-5-20"), "NT AUTHORITY\\NETWORK SERVICE");
  EXPECT_EQ(lookups["S-1-5-20"], 2);
}

}  // namespace
}  // namespace pelto::winlog
