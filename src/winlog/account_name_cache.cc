/*
 * Maps SID text to account names through a lookup function and remembers each result in a
 * least-recently-used table. entries_ holds each SID's name, expiry and position in order_, and
 * order_ lists SIDs most recent first, so its back is the one evicted. nameOf reads under mutex_,
 * runs the lookup with the lock released, then locks again to store the result.
 */
#include "winlog/account_name_cache.h"

#include <utility>

#include "platform/account_names.h"

namespace pelto::winlog {

bool isSidText(std::string_view text) {
  if (text.substr(0, 4) != "S-1-") return false;
  text.remove_prefix(4);
  // Counts the authority and the sub-authorities: "S-1-5-18" leaves "5-18" after the prefix, which
  // gives parts 5 and 18, so two. A trailing "-" leaves an empty part, and that fails.
  int parts = 0;
  for (;;) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // No part is longer than the 48-bit authority's fifteen digits.
    if (digits == 0 || digits > 15) return false;
    ++parts;
    text.remove_prefix(digits);
    if (text.empty()) break;
    if (text.front() != '-') return false;
    text.remove_prefix(1);
  }
  // Two to sixteen parts means the authority plus one to fifteen sub-authorities.
  return parts >= 2 && parts <= 16;
}

AccountNameCache::AccountNameCache()
    : AccountNameCache(kDefaultCapacity, kDefaultUnknownFor, kDefaultKnownFor,
                       platform::accountNameOfSid, [] { return Clock::now(); }) {}

AccountNameCache::AccountNameCache(std::size_t capacity, Clock::duration unknownFor,
                                   Clock::duration knownFor, Lookup lookup,
                                   std::function<Clock::time_point()> now)
    : capacity_(capacity == 0 ? 1 : capacity),
      unknownFor_(unknownFor),
      knownFor_(knownFor),
      lookup_(std::move(lookup)),
      now_(std::move(now)) {}

std::optional<std::string> AccountNameCache::nameOf(std::string_view sid) {
  if (!isSidText(sid)) return std::nullopt;
  const std::string key(sid);
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      if (now_() < it->second.until) {
        // Moves the key to the front without copying it, so the iterator stored in the entry stays
        // valid.
        order_.splice(order_.begin(), order_, it->second.place);
        return it->second.name;
      }
      order_.erase(it->second.place);
      entries_.erase(it);
    }
  }
  Result<std::string> found = lookup_(sid);
  std::optional<std::string> name;
  if (found) {
    name = std::move(found.value());
  } else if (found.error().code() != ErrorCode::kUnknownAccount) {
    return std::nullopt;  // asked again next time: the failure may pass
  }
  std::lock_guard lock(mutex_);
  if (entries_.count(key) != 0) return name;  // another thread stored it meanwhile
  // When the table is full, the least recent SID at the back of order_ leaves both containers
  // before the new key goes to the front.
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_[key] = Entry{name, now_() + (name ? knownFor_ : unknownFor_), order_.begin()};
  return name;
}

}  // namespace pelto::winlog
