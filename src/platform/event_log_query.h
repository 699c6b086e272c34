// The stand-in's reading of event-log queries: the part of the structured
// query dialect that operators write, evaluated over stored records.
//
// Accepted: "*" or an empty text (every event); an XPath filter starting
// at "*" or "Event" with one predicate, in which element steps with
// predicates of their own (System[...], Provider[...], TimeCreated[...]),
// comparisons of an element's value or an attribute with a number or a
// quoted text (=, !=, <, <=, >, >=), band(Keywords, N),
// timediff(@SystemTime) (milliseconds since the event, as of the
// evaluation), "and", "or" and parentheses; or a <QueryList> of <Query>
// elements holding <Select Path="..."> and <Suppress Path="..."> filters.
// An element or attribute the event does not have makes its comparison
// false, as on Windows: a misspelt name selects nothing rather than fails.
//
// For a <QueryList> only the filters whose path names the subscribed
// channel (compared as channel names are, without case) count: an event
// matches when one such Select does and no such Suppress does.
//
// A text that does not parse fails with the code kInvalidQuery, the system
// code ERROR_EVT_INVALID_QUERY and a message saying what was expected and
// at which character (counted from 1) of the whole text.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/event_log_store.h"

namespace pelto::platform::eventstore {

class EventQuery {
 public:
  struct Node;

  // The query for the events of `channel`.
  static Result<EventQuery> parse(std::string_view text, std::string_view channel);

  // Whether `record` is selected; `nowFileTime` is what timediff counts
  // from.
  bool matches(const EventRecord& record, std::int64_t nowFileTime) const;

  // True for "*" (and an empty text): nothing needs evaluating.
  bool selectsEverything() const { return everything_; }

 private:
  bool everything_ = true;
  // Either of them may be null: no Select matches nothing, no Suppress
  // suppresses nothing. Shared: copies of a query are read-only.
  std::shared_ptr<const Node> select_;
  std::shared_ptr<const Node> suppress_;
};

// `text` with the five predefined XML entities decoded; any other "&"
// stays as it is.
std::string unescapeXml(std::string_view text);

}  // namespace pelto::platform::eventstore
