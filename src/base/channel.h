// Channel: the queue that routines talk over.
//
// capacity 0 is a hand-over: send() returns only once a receiver has taken the
// value. close() wakes everybody: senders fail, receivers drain what is left
// and then see the end. A Wakeup may be attached so that one thread can wait
// on several channels at once (see Wakeup).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pelto {

// A counter that channels bump whenever something may have become ready.
// A thread serving several channels reads generation(), tries each channel
// without waiting, and if none had anything waits for the generation to move.
//
// A task that holds no thread while it waits gives a Wakeup a callback
// instead: notify() calls it, on the notifying thread, where it must do no
// more than schedule the task (it may run under a channel's lock).
class Wakeup {
 public:
  Wakeup() = default;
  explicit Wakeup(std::function<void()> onNotify) : onNotify_(std::move(onNotify)) {}

  std::uint64_t generation() const {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void notify() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
    if (onNotify_) onNotify_();
  }
  // Returns once the generation differs from `seen` or `timeout` has passed.
  template <class Rep, class Period>
  void waitChange(std::uint64_t seen, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;  // guarded by mu_
  const std::function<void()> onNotify_;
};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is queued (buffered) or taken (hand-over).
  // Returns false, dropping the value, if the channel is or becomes closed
  // before that.
  bool send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || hasRoom(); });
    if (closed_) return false;
    const std::uint64_t ticket = pushed_++;
    items_.push_back(std::move(value));
    notifyLocked();
    if (capacity_ == 0) {
      cv_.wait(lock, [&] { return taken_ > ticket || closed_; });
      if (taken_ > ticket) return true;
      // Closed before anybody took it: withdraw it, so that "false" means
      // it was never delivered. A hand-over channel holds one value at most.
      items_.pop_front();
      return false;
    }
    return true;
  }

  // Queues the value only if that needs no waiting: room in a buffered
  // channel, or a hand-over channel with nothing pending.
  bool trySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || !hasRoom()) return false;
    ++pushed_;
    items_.push_back(std::move(value));
    notifyLocked();
    return true;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // Like receive() but gives up after `timeout` (nullopt; check isClosed()).
  template <class Rep, class Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Idempotent. Pending values stay receivable.
  void close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    notifyLocked();
  }

  bool isClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Values queued and not yet taken.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  // `wakeup` is notified on every send, take and close from now on.
  void attach(std::shared_ptr<Wakeup> wakeup) {
    std::lock_guard lock(mu_);
    wakeups_.push_back(std::move(wakeup));
  }
  // Undoes one attach() of `wakeup`; no-op if it is not attached.
  void detach(const std::shared_ptr<Wakeup>& wakeup) {
    std::lock_guard lock(mu_);
    auto found = std::find(wakeups_.begin(), wakeups_.end(), wakeup);
    if (found != wakeups_.end()) wakeups_.erase(found);
  }

 private:
  bool hasRoom() const { return capacity_ == 0 ? items_.empty() : items_.size() < capacity_; }
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    notifyLocked();
    return value;
  }
  void notifyLocked() {
    cv_.notify_all();
    for (auto& w : wakeups_) w->notify();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // State below is guarded by mu_.
  std::deque<T> items_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Wakeup>> wakeups_;
};

// The stop broadcast: nothing is ever sent, closing it tells every routine
// holding it to end. Routines keep the one they were started with.
class QuitSignal {
 public:
  void close() { channel_.close(); }
  bool isClosed() const { return channel_.isClosed(); }
  // Sleeps up to `timeout`; returns true early (and at once) when closed.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> timeout) {
    channel_.receiveFor(timeout);
    return channel_.isClosed();
  }
  void attach(std::shared_ptr<Wakeup> wakeup) { channel_.attach(std::move(wakeup)); }
  void detach(const std::shared_ptr<Wakeup>& wakeup) { channel_.detach(wakeup); }

 private:
  Channel<bool> channel_;
};

using Quit = std::shared_ptr<QuitSignal>;

}  // namespace pelto
