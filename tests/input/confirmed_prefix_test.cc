// The place a restart resumes from never passes a record that some output
// has not confirmed, however the confirmations arrive.
#include "input/confirmed_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pelto::input {
namespace {

struct PrefixCase {
  std::string name;
  int admitted;               // records 1..admitted, record n ends at offset 10 * n
  std::vector<int> confirms;  // in this order
  int wantUpTo;               // 0: nothing confirmed yet
  std::size_t wantPending;
};

TEST(ConfirmedPrefixTest, PlaceIsThatOfTheLastRecordOfTheConfirmedPrefix) {
  const std::vector<PrefixCase> cases = {
      {"nothing confirmed", 3, {}, 0, 3},
      {"in order", 3, {1, 2}, 2, 1},
      {"a later record first waits for the earlier", 4, {2, 3}, 0, 4},
      {"the gap filled moves the place past the later ones", 4, {2, 3, 1}, 3, 1},
      {"twice and unknown numbers change nothing", 3, {1, 1, 9, 0}, 1, 2},
      {"all, in reverse", 5, {5, 4, 3, 2, 1}, 5, 0},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmedPrefix prefix;
    for (int n = 1; n <= c.admitted; ++n) {
      EXPECT_EQ(prefix.admit(RecordPosition{10 * n, {}, {}}), static_cast<std::uint64_t>(n));
    }
    for (int n : c.confirms) prefix.confirm(static_cast<std::uint64_t>(n));
    std::optional<ConfirmedPrefix::Place> place = prefix.confirmed();
    if (c.wantUpTo == 0) {
      EXPECT_FALSE(place.has_value());
    } else {
      ASSERT_TRUE(place.has_value());
      EXPECT_EQ(place->upTo, static_cast<std::uint64_t>(c.wantUpTo));
      EXPECT_EQ(place->position.offset, 10 * c.wantUpTo);
    }
    EXPECT_EQ(prefix.pending(), c.wantPending);
  }
}

// An output acknowledging from its own thread while the worker admits more.
TEST(ConfirmedPrefixTest, ConfirmationsFromAnotherThreadReachTheEnd) {
  constexpr int kRecords = 20000;
  ConfirmedPrefix prefix;
  std::thread confirmer([&] {
    // Confirms in pairs swapped (2, 1, 4, 3, ...), each once admitted.
    for (std::uint64_t n = 2; n <= kRecords; n += 2) {
      while (prefix.pending() + (prefix.confirmed() ? prefix.confirmed()->upTo : 0) < n) {
        std::this_thread::yield();
      }
      prefix.confirm(n);
      prefix.confirm(n - 1);
    }
  });
  for (int n = 1; n <= kRecords; ++n) prefix.admit(RecordPosition{n, {}, {}});
  confirmer.join();
  ASSERT_TRUE(prefix.confirmed().has_value());
  EXPECT_EQ(prefix.confirmed()->upTo, static_cast<std::uint64_t>(kRecords));
  EXPECT_EQ(prefix.confirmed()->position.offset, kRecords);
  EXPECT_EQ(prefix.pending(), 0u);
}

}  // namespace
}  // namespace pelto::input
