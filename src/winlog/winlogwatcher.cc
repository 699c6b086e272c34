#include "winlog/winlogwatcher.h"

#include <chrono>
#include <vector>

#include "common/quote.h"
#include "winlog/bookmark.h"
#include "winlog/event_conversion.h"

namespace pelto::winlog {

namespace {

using ErrorValue = ::pelto::Error;

// A publisher re-checks its queue at least this often even without a
// wake-up; only a safety net, wake-ups come with every take and close.
constexpr std::chrono::milliseconds kRecheck{500};

ErrorValue alreadyWatched(const std::string& channel) {
  return ErrorValue("A watcher for channel " + quote(channel) + " already exists");
}

}  // namespace

Result<std::shared_ptr<WinLogWatcher>> NewWinLogWatcher() {
  Result<SysRenderContext> context = EvtCreateRenderContext(0, nullptr, kEvtRenderContextSystem);
  if (!context) return context.error();
  return std::make_shared<WinLogWatcher>(context.value());
}

WinLogWatcher::WinLogWatcher(SysRenderContext renderContext) : renderContext_(renderContext) {
  eventChan_.attach(wakeup_);
  errChan_.attach(wakeup_);
  shutdown_.attach(wakeup_);
}

WinLogWatcher::~WinLogWatcher() { Shutdown(); }

ErrorValue WinLogWatcher::SubscribeFromNow(const std::string& channel, const std::string& query) {
  return subscribeWithoutBookmark(channel, query, kEvtSubscribeToFutureEvents);
}

ErrorValue WinLogWatcher::SubscribeFromBeginning(const std::string& channel,
                                                 const std::string& query) {
  return subscribeWithoutBookmark(channel, query, kEvtSubscribeStartAtOldestRecord);
}

ErrorValue WinLogWatcher::subscribeWithoutBookmark(const std::string& channel,
                                                   const std::string& query, std::uint32_t flags) {
  std::lock_guard lock(watchMutex_);
  if (watches_.count(channel) != 0) return alreadyWatched(channel);
  Result<BookmarkHandle> bookmark = CreateBookmark();
  if (!bookmark) {
    return ErrorValue("Failed to create new bookmark handle: " + bookmark.error().message(),
                      bookmark.error().code(), bookmark.error().systemCode());
  }
  auto wrapper = std::make_unique<LogEventCallbackWrapper>();
  wrapper->callback = this;
  wrapper->subscribedChannel = channel;
  Result<ListenerHandle> subscription = CreateListener(channel, query, flags, *wrapper);
  if (!subscription) {
    (void)CloseEventHandle(bookmark.value());  // the subscription's failure is the news
    return subscription.error();
  }
  watches_[channel] = channelWatcher{subscription.value(), std::move(wrapper), bookmark.value()};
  return ErrorValue();
}

ErrorValue WinLogWatcher::SubscribeFromBookmark(const std::string& channel,
                                                const std::string& query,
                                                const std::string& bookmarkXml) {
  std::lock_guard lock(watchMutex_);
  if (watches_.count(channel) != 0) return alreadyWatched(channel);
  auto wrapper = std::make_unique<LogEventCallbackWrapper>();
  wrapper->callback = this;
  wrapper->subscribedChannel = channel;
  Result<BookmarkHandle> bookmark = CreateBookmarkFromXml(bookmarkXml);
  if (!bookmark) {
    return ErrorValue("Failed to create new bookmark handle: " + bookmark.error().message(),
                      bookmark.error().code(), bookmark.error().systemCode());
  }
  Result<ListenerHandle> subscription =
      CreateListenerFromBookmark(channel, query, *wrapper, bookmark.value());
  if (!subscription) {
    (void)CloseEventHandle(bookmark.value());  // the subscription's failure is the news
    return ErrorValue("Failed to add listener: " + subscription.error().message(),
                      subscription.error().code(), subscription.error().systemCode());
  }
  watches_[channel] = channelWatcher{subscription.value(), std::move(wrapper), bookmark.value()};
  return ErrorValue();
}

ErrorValue WinLogWatcher::RemoveSubscription(const std::string& channel) {
  channelWatcher watch;
  {
    // Taken out under the lock, ended outside it: closing a subscription
    // waits for its running callback, which may be waiting for this lock.
    std::lock_guard lock(watchMutex_);
    auto it = watches_.find(channel);
    if (it == watches_.end()) return ErrorValue();
    watch = std::move(it->second);
    watches_.erase(it);
  }
  ErrorValue cancelErr = CancelEventHandle(watch.subscription);
  ErrorValue closeErr = CloseEventHandle(watch.subscription);
  // A bookmark handle that will not close holds no event back; the
  // subscription's errors are the ones that matter.
  (void)CloseEventHandle(watch.bookmark);
  return cancelErr ? cancelErr : closeErr;
}

void WinLogWatcher::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    shutdown_.close();
    {
      std::lock_guard lock(gateMutex_);
      closing_ = true;
    }
    std::vector<std::string> channels;
    {
      std::lock_guard lock(watchMutex_);
      for (const auto& [channel, watch] : watches_) channels.push_back(channel);
    }
    // Shutting down: there is no one left to act on a failed removal.
    for (const std::string& channel : channels) (void)RemoveSubscription(channel);
    {
      // A callback may still run when the event log does not wait for it
      // on close; the render context and the queues stay until it is out.
      std::unique_lock lock(gateMutex_);
      gateDone_.wait(lock, [this] { return publishers_ == 0; });
    }
    publisherMetadata_.clear();
    (void)CloseEventHandle(renderContext_);  // shutting down, as above
    errChan_.close();
    eventChan_.close();
  });
}

bool WinLogWatcher::enterGate() {
  std::lock_guard lock(gateMutex_);
  if (closing_) return false;
  ++publishers_;
  return true;
}

void WinLogWatcher::leaveGate() {
  {
    std::lock_guard lock(gateMutex_);
    --publishers_;
  }
  gateDone_.notify_all();
}

bool WinLogWatcher::publishEvent(EventPtr value) {
  for (;;) {
    std::uint64_t seen = wakeup_->generation();
    if (shutdown_.isClosed()) return false;
    if (eventChan_.trySend(value)) return true;
    wakeup_->waitChange(seen, kRecheck);
  }
}

bool WinLogWatcher::publishError(ErrorValue value) {
  std::lock_guard serial(errPublishMutex_);
  for (;;) {
    std::uint64_t seen = wakeup_->generation();
    if (shutdown_.isClosed()) return false;
    if (errChan_.trySend(value)) break;
    wakeup_->waitChange(seen, kRecheck);
  }
  // A hand-over: delivered once a receiver took it.
  for (;;) {
    std::uint64_t seen = wakeup_->generation();
    if (errChan_.size() == 0) return true;
    if (shutdown_.isClosed()) {
      // Withdrawn unless a receiver took it meanwhile.
      return !errChan_.tryReceive().has_value();
    }
    wakeup_->waitChange(seen, kRecheck);
  }
}

void WinLogWatcher::PublishError(ErrorValue err) {
  if (!enterGate()) return;
  publishError(std::move(err));
  leaveGate();
}

void WinLogWatcher::PublishEvent(EventHandle event, const std::string& channel) {
  if (!enterGate()) return;
  struct Leave {
    WinLogWatcher* watcher;
    ~Leave() { watcher->leaveGate(); }
  } leave{this};

  auto converted = std::make_shared<WinLogEvent>(convertEvent(event, channel));
  BookmarkHandle bookmark = 0;
  bool found = false;
  {
    std::lock_guard lock(watchMutex_);
    auto it = watches_.find(channel);
    if (it != watches_.end()) {
      bookmark = it->second.bookmark;
      found = true;
    }
  }
  if (!found) {
    publishError(ErrorValue("No handle for channel bookmark " + quote(channel)));
    return;
  }
  // A bookmark that failed to move renders its old place: after a restart
  // the events since then come again, which the delivery promise allows.
  (void)UpdateBookmark(bookmark, event);
  Result<std::string> xml = RenderBookmark(bookmark);
  if (!xml) {
    publishError(ErrorValue("Error rendering bookmark for event - " + xml.error().message(),
                            xml.error().code(), xml.error().systemCode()));
    return;
  }
  converted->Bookmark = std::move(xml.value());
  publishEvent(std::move(converted));
}

WinLogEvent WinLogWatcher::convertEvent(EventHandle event, const std::string& channel) {
  ConversionSettings settings;
  settings.render = Render;
  settings.resolveSids = ResolveSids;
  settings.keywords = RenderKeywords;
  settings.message = RenderMessage;
  settings.level = RenderLevel;
  settings.task = RenderTask;
  settings.provider = RenderProvider;
  settings.opcode = RenderOpcode;
  settings.channel = RenderChannel;
  settings.id = RenderId;
  return ConvertEvent(event, channel, renderContext_, settings, publisherMetadata_, accounts_);
}

}  // namespace pelto::winlog
