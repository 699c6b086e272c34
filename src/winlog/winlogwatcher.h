// WinLogWatcher: subscribes to event-log channels with a callback per event
// (a thread of the event log's per subscription), converts every delivered
// event, moves the channel's bookmark to it and hands it to its user on a
// bounded queue; failures go on an error queue. The event input reads
// through EventReader (event_reader.h), which pulls batches on the caller's
// task instead; this reader serves what wants events pushed to a queue.
//
// Threads: the subscribe operations, RemoveSubscription and Shutdown are
// called by the user; PublishEvent and PublishError run on the event log's
// callback threads. watchMutex_ guards the channel table and is never held
// while rendering or waiting on a queue. A publisher waits on its queue and
// on the shutdown signal at once, so Shutdown releases it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "winlog/account_name_cache.h"
#include "winlog/event.h"
#include "winlog/publisher_cache.h"
#include "winlog/render_mode.h"
#include "winlog/winevt.h"

namespace pelto::winlog {

inline constexpr std::size_t kEventChanCapacity = 10000;

class WinLogWatcher final : public LogEventCallback {
 public:
  using EventPtr = std::shared_ptr<WinLogEvent>;

  // Use NewWinLogWatcher.
  explicit WinLogWatcher(SysRenderContext renderContext);
  // Shuts down if that was not done.
  ~WinLogWatcher() override;
  WinLogWatcher(const WinLogWatcher&) = delete;
  WinLogWatcher& operator=(const WinLogWatcher&) = delete;

  // Deliver the events written after the call. Fails with "A watcher for
  // channel %q already exists", "Failed to create new bookmark handle: %v",
  // or the subscription's own error.
  ::pelto::Error SubscribeFromNow(const std::string& channel, const std::string& query);
  // Deliver from the oldest record of the channel; fails as above.
  ::pelto::Error SubscribeFromBeginning(const std::string& channel, const std::string& query);
  // Deliver the events after the one `bookmarkXml` (as the events'
  // Bookmark carries it) points at. Fails with "A watcher for channel %q
  // already exists", "Failed to create new bookmark handle: %v" or "Failed
  // to add listener: %v"; the last keeps the subscription's code and
  // systemCode (1168 when the bookmarked record no longer exists).
  ::pelto::Error SubscribeFromBookmark(const std::string& channel, const std::string& query,
                                       const std::string& bookmarkXml);
  // Ends the channel's subscription and frees its handles; no error when
  // the channel has none. Waits for a callback of that subscription that is
  // running, so it must not be called from one.
  ::pelto::Error RemoveSubscription(const std::string& channel);
  // Final: releases every waiting publisher, removes every subscription,
  // waits for publishers still running, then closes the render context and
  // both queues. Later callbacks publish nothing. Idempotent.
  void Shutdown();

  // Converted events, oldest first; capacity kEventChanCapacity. Closed by
  // Shutdown.
  Channel<EventPtr>& Event() { return eventChan_; }
  // Errors; a hand-over queue: an error waits for a receiver. Closed by
  // Shutdown.
  Channel<::pelto::Error>& Error() { return errChan_; }
  // Events not yet taken from Event().
  std::size_t LenEventChan() const { return eventChan_.size(); }

  // Called from the subscription callback (see eventCallback).
  void PublishEvent(EventHandle event, const std::string& channel) override;
  void PublishError(::pelto::Error err) override;

  // Which texts each event gets formatted; all on by default. Set them
  // before the first subscription.
  bool RenderKeywords = true;
  bool RenderMessage = true;
  bool RenderLevel = true;
  bool RenderTask = true;
  bool RenderProvider = true;
  bool RenderOpcode = true;
  bool RenderChannel = true;
  bool RenderId = true;
  // How much of each event is rendered (the RenderMode), and whether the
  // account names of its SIDs are looked up; set them before the first
  // subscription, like the flags above, which only kFull reads. In kFull an
  // event carrying RenderingInfo takes its texts from there.
  RenderMode Render = RenderMode::kFull;
  bool ResolveSids = false;

 private:
  struct channelWatcher {
    ListenerHandle subscription = 0;
    std::unique_ptr<LogEventCallbackWrapper> callback;  // the subscription's context
    BookmarkHandle bookmark = 0;
  };

  ::pelto::Error subscribeWithoutBookmark(const std::string& channel, const std::string& query,
                                          std::uint32_t flags);
  WinLogEvent convertEvent(EventHandle event, const std::string& channel);

  // A publisher holds the gate for its whole run; Shutdown closes it and
  // waits until no publisher holds it before closing what they use.
  bool enterGate();
  void leaveGate();

  // Waits until `queue` takes `value` or the shutdown signal is closed;
  // true when delivered.
  bool publishEvent(EventPtr value);
  bool publishError(::pelto::Error value);

  Channel<::pelto::Error> errChan_{0};
  Channel<EventPtr> eventChan_{kEventChanCapacity};
  const SysRenderContext renderContext_;
  std::mutex watchMutex_;
  std::map<std::string, channelWatcher> watches_;  // guarded by watchMutex_
  QuitSignal shutdown_;
  // Notified by both queues and by shutdown_: what publishers wait on.
  std::shared_ptr<Wakeup> wakeup_ = std::make_shared<Wakeup>();
  // One error publisher at a time, so that it can tell its own hand-over
  // was taken.
  std::mutex errPublishMutex_;

  // Used by the publishers; the handles are closed by Shutdown once no
  // publisher runs.
  PublisherCache publisherMetadata_;
  AccountNameCache accounts_;

  std::mutex gateMutex_;
  std::condition_variable gateDone_;
  int publishers_ = 0;    // guarded by gateMutex_
  bool closing_ = false;  // guarded by gateMutex_
  std::once_flag shutdownOnce_;
};

// A watcher with its system render context, or the error creating it.
Result<std::shared_ptr<WinLogWatcher>> NewWinLogWatcher();

}  // namespace pelto::winlog
