/*
 * Checks that the event log accepts a subscription to a channel with a query by subscribing to
 * future events with a callback that ignores them, then closing it; the first failure is returned.
 */
#include "winlog/subscription_probe.h"

#include "winlog/winevt.h"

namespace pelto::winlog {

namespace {

platform::evt::Dword PELTO_EVT_CALL ignoreEvents(platform::evt::Dword, void*,
                                                 platform::evt::Handle) {
  return 0;
}

}  // namespace

Error ProbeSubscription(const std::string& channel, const std::string& query) {
  Result<std::u16string> path = UTF16FromString(channel);
  if (!path.ok()) return path.error();
  Result<std::u16string> units = UTF16FromString(query);
  if (!units.ok()) return units.error();
  Result<ListenerHandle> subscription = EvtSubscribe(
      0, 0, path->c_str(), units->c_str(), 0, nullptr, ignoreEvents, kEvtSubscribeToFutureEvents);
  if (!subscription.ok()) return subscription.error();
  // A failed close is also reported.
  return CloseEventHandle(*subscription);
}

}  // namespace pelto::winlog
