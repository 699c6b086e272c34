// EventReader: one channel read through a pull subscription (EvtSubscribe
// with a signal event and no callback) and EvtNext in batches; each event is
// converted and carries the bookmark XML that stands on it, which is what a
// reader stores once the event is confirmed.
//
// Batches start at kFirstBatch events and double, up to kLargestBatch, while
// they come back full. Windows before 11 refuses a call whose events pass
// about 2 MB (RPC_S_INVALID_BOUND) after moving the read position past them:
// the batch is halved, never grows to the refused size again, and the
// subscription is made again after the last event taken (or as it was
// made, when none was taken yet), so the refused events come again.
//
// Threads: one user at a time calls everything but the handler, which runs
// on a waiter's thread (signal_event.h) whenever the subscription may hold
// events: it must be short and must not wait (it wakes the user's task).
// The destructor ends the subscription first, then the signal: no handler
// runs after it returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/signal_event.h"
#include "winlog/account_name_cache.h"
#include "winlog/event.h"
#include "winlog/event_conversion.h"
#include "winlog/publisher_cache.h"
#include "winlog/winevt.h"

namespace pelto::winlog {

class EventReader {
 public:
  using EventPtr = std::shared_ptr<WinLogEvent>;
  static constexpr std::uint32_t kFirstBatch = 64;
  static constexpr std::uint32_t kLargestBatch = 1024;

  // A reader of `channel` through `query`, not subscribed yet; fails when
  // the render context or the signal cannot be made.
  static Result<std::unique_ptr<EventReader>> Create(std::string channel, std::string query,
                                                     ConversionSettings settings,
                                                     std::function<void()> onSignal);
  ~EventReader();
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Each replaces the subscription there is. The errors are the event
  // log's (kChannelNotFound, kInvalidQuery, ...); SubscribeFromBookmark's
  // are "Failed to create new bookmark handle: %v" and "Failed to add
  // listener: %v", the latter with the system code (1168 when the
  // bookmarked record no longer exists: the subscription is strict).
  Error SubscribeFromNow();
  Error SubscribeFromBeginning();
  Error SubscribeFromBookmark(const std::string& bookmarkXml);
  // Ends the subscription, if any.
  void Unsubscribe();
  bool Subscribed() const { return subscription_ != 0; }

  // The next batch, at most `room` events (and the batch size), oldest
  // first; empty when the subscription holds none for now, or there is no
  // subscription. A failure of the subscription is "Event log callback got
  // error: %v" with the system code: ERROR_EVT_QUERY_RESULT_STALE and
  // ERROR_EVT_QUERY_RESULT_INVALID_POSITION tell that records went under it
  // (the caller subscribes again), other codes may pass (the next call goes
  // on). An event whose bookmark cannot be rendered is left out and its
  // failure logged.
  Result<std::vector<EventPtr>> Next(std::size_t room);

  std::uint32_t BatchSize() const { return batch_; }
  const std::string& Channel() const { return channel_; }

 private:
  EventReader(std::string channel, std::string query, ConversionSettings settings,
              SysRenderContext renderContext);
  Error subscribe(std::uint32_t flags, BookmarkHandle after);
  void closeBookmark();

  const std::string channel_;
  const std::string query_;
  const ConversionSettings settings_;
  const SysRenderContext renderContext_;
  std::unique_ptr<platform::SignalEvent> signal_;
  ListenerHandle subscription_ = 0;
  // Moved to each event taken; what a subscription made again starts after.
  BookmarkHandle bookmark_ = 0;
  bool bookmarkPlaced_ = false;   // it holds a position
  std::uint32_t startFlags_ = 0;  // how the subscription was made
  std::uint32_t batch_ = kFirstBatch;
  std::uint32_t largest_ = kLargestBatch;  // lowered by a batch refused for its size
  PublisherCache publishers_;
  AccountNameCache accounts_;
};

}  // namespace pelto::winlog
