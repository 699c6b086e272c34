#include "winlog/event_reader.h"

#include <algorithm>
#include <utility>

#include "common/agent_log.h"
#include "winlog/bookmark.h"

namespace pelto::winlog {

namespace {

// RPC_S_INVALID_BOUND: the events of one EvtNext passed what the call can
// carry.
constexpr int kErrorRpcInvalidBound = 1734;
// ERROR_INVALID_OPERATION: what a pull subscription with nothing pending
// may answer on some hosts; read as "none for now".
constexpr int kErrorInvalidOperation = 4317;

Error bookmarkError(const Error& cause) {
  return Error("Failed to create new bookmark handle: " + cause.message(), cause.code(),
               cause.systemCode());
}

}  // namespace

Result<std::unique_ptr<EventReader>> EventReader::Create(std::string channel, std::string query,
                                                         ConversionSettings settings,
                                                         std::function<void()> onSignal) {
  Result<std::unique_ptr<platform::SignalEvent>> signal =
      platform::SignalEvent::create(std::move(onSignal));
  if (!signal) return signal.error();
  Result<SysRenderContext> context = EvtCreateRenderContext(0, nullptr, kEvtRenderContextSystem);
  if (!context) return context.error();
  std::unique_ptr<EventReader> reader(
      new EventReader(std::move(channel), std::move(query), settings, context.value()));
  reader->signal_ = std::move(signal.value());
  return reader;
}

EventReader::EventReader(std::string channel, std::string query, ConversionSettings settings,
                         SysRenderContext renderContext)
    : channel_(std::move(channel)),
      query_(std::move(query)),
      settings_(settings),
      renderContext_(renderContext) {}

EventReader::~EventReader() {
  Unsubscribe();
  closeBookmark();
  signal_.reset();
  publishers_.clear();
  (void)CloseEventHandle(renderContext_);  // nothing is left to act on it
}

void EventReader::closeBookmark() {
  if (bookmark_ != 0) (void)CloseEventHandle(bookmark_);  // it holds nothing back
  bookmark_ = 0;
  bookmarkPlaced_ = false;
}

void EventReader::Unsubscribe() {
  if (subscription_ == 0) return;
  // A subscription that will not close delivers nothing more to this reader.
  (void)CloseEventHandle(subscription_);
  subscription_ = 0;
}

Error EventReader::subscribe(std::uint32_t flags, BookmarkHandle after) {
  Unsubscribe();
  Result<std::u16string> channel = UTF16FromString(channel_);
  if (!channel) return channel.error();
  Result<std::u16string> query = UTF16FromString(query_);
  if (!query) return query.error();
  Result<ListenerHandle> made = EvtSubscribe(0, fromApiHandle(signal_->handle()), channel->c_str(),
                                             query->c_str(), after, nullptr, nullptr, flags);
  if (!made) return made.error();
  subscription_ = made.value();
  return Error();
}

Error EventReader::SubscribeFromNow() {
  closeBookmark();
  Result<BookmarkHandle> bookmark = CreateBookmark();
  if (!bookmark) return bookmarkError(bookmark.error());
  bookmark_ = bookmark.value();
  startFlags_ = kEvtSubscribeToFutureEvents;
  return subscribe(startFlags_, 0);
}

Error EventReader::SubscribeFromBeginning() {
  closeBookmark();
  Result<BookmarkHandle> bookmark = CreateBookmark();
  if (!bookmark) return bookmarkError(bookmark.error());
  bookmark_ = bookmark.value();
  startFlags_ = kEvtSubscribeStartAtOldestRecord;
  return subscribe(startFlags_, 0);
}

Error EventReader::SubscribeFromBookmark(const std::string& bookmarkXml) {
  closeBookmark();
  Result<BookmarkHandle> bookmark = CreateBookmarkFromXml(bookmarkXml);
  if (!bookmark) return bookmarkError(bookmark.error());
  bookmark_ = bookmark.value();
  bookmarkPlaced_ = true;
  startFlags_ = kEvtSubscribeStartAfterBookmark | kEvtSubscribeStrict;
  if (Error error = subscribe(startFlags_, bookmark_)) {
    return Error("Failed to add listener: " + error.message(), error.code(), error.systemCode());
  }
  return Error();
}

Result<std::vector<EventReader::EventPtr>> EventReader::Next(std::size_t room) {
  std::vector<EventPtr> events;
  if (subscription_ == 0 || room == 0) return events;
  const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(room, batch_));
  std::vector<EventHandle> handles(wanted, 0);
  std::uint32_t returned = 0;
  if (Error error = EvtNext(subscription_, wanted, handles.data(), 0, &returned)) {
    const int code = error.systemCode();
    if (code == static_cast<int>(platform::evt::kErrorNoMoreItems) ||
        code == kErrorInvalidOperation) {
      return events;
    }
    if (code == kErrorRpcInvalidBound && wanted > 1) {
      // What failed once fails again: the batch stays under it from now on.
      largest_ = std::max<std::uint32_t>(1, wanted / 2);
      batch_ = largest_;
      // Not strict: the last event taken is there, or was cleared away, in
      // which case the nearest one is where to go on.
      Error again = bookmarkPlaced_ ? subscribe(kEvtSubscribeStartAfterBookmark, bookmark_)
                                    : subscribe(startFlags_, 0);
      if (again) return again;
      return events;
    }
    return Error("Event log callback got error: " + error.message(), error.code(), code);
  }
  events.reserve(returned);
  for (std::uint32_t i = 0; i < returned; ++i) {
    const EventHandle handle = handles[i];
    auto converted = std::make_shared<WinLogEvent>(
        ConvertEvent(handle, channel_, renderContext_, settings_, publishers_, accounts_));
    // A bookmark that failed to move renders its old place: after a restart
    // the events since then come again, which the delivery promise allows.
    if (!UpdateBookmark(bookmark_, handle)) bookmarkPlaced_ = true;
    (void)CloseEventHandle(handle);  // converted: nothing more is read from it
    Result<std::string> xml = RenderBookmark(bookmark_);
    if (!xml) {
      agentlog::error("Watcher: Error rendering bookmark for event - " + xml.error().message());
      continue;
    }
    converted->Bookmark = std::move(xml.value());
    events.push_back(std::move(converted));
  }
  if (returned == wanted && wanted == batch_) {
    batch_ = std::min<std::uint32_t>(largest_, batch_ * 2);
  }
  return events;
}

}  // namespace pelto::winlog
