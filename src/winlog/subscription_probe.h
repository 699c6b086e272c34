// Whether a subscription to a channel with a query would be accepted, found
// out by making one to the channel's future events and ending it at once:
// the event log reads the query only when it subscribes, and a routine
// starting without a bookmark subscribes the same way. Nothing is
// delivered. The error is the subscription's own (kInvalidQuery with
// where the query is wrong, kChannelNotFound, ...).
#pragma once

#include <string>

#include "base/error.h"

namespace pelto::winlog {

Error ProbeSubscription(const std::string& channel, const std::string& query);

}  // namespace pelto::winlog
