// AccountNameCache: the account names of the SIDs events carry, looked up
// once each. A lookup can ask the domain, which may take long; events
// carry the same few SIDs again and again.
//
// Bounded: at most `capacity` SIDs, the least recently used dropped first.
// A SID without an account is remembered as unknown for `unknownFor`, a
// name for `knownFor` (accounts are renamed, and SIDs of deleted accounts
// may be unknown later), then looked up again. A lookup that failed for
// another reason than an unknown account is not remembered.
//
// Thread-safe: mutex_ guards the table; the lookup runs outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace pelto::winlog {

// Whether `text` is a SID in its text form: "S-1-", the identifier
// authority and one to fifteen sub-authorities, in decimal.
bool isSidText(std::string_view text);

class AccountNameCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Lookup = std::function<Result<std::string>(std::string_view sid)>;

  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr std::chrono::minutes kDefaultUnknownFor{10};
  static constexpr std::chrono::minutes kDefaultKnownFor{60};

  // Looks names up with platform::accountNameOfSid.
  AccountNameCache();
  AccountNameCache(std::size_t capacity, Clock::duration unknownFor, Clock::duration knownFor,
                   Lookup lookup, std::function<Clock::time_point()> now);

  // The account name of `sid`, or none when it has none (or is not a SID).
  std::optional<std::string> nameOf(std::string_view sid);

 private:
  struct Entry {
    std::optional<std::string> name;
    Clock::time_point until;
    std::list<std::string>::iterator place;
  };

  const std::size_t capacity_;
  const Clock::duration unknownFor_;
  const Clock::duration knownFor_;
  const Lookup lookup_;
  const std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::list<std::string> order_;                    // guarded by mutex_; most recent first
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_
};

}  // namespace pelto::winlog
