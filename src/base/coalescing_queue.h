// CoalescingQueue: a queue of notices about things named by a key, for a
// producer that must never wait. A notice equal to the latest one pending
// for its key adds nothing and is dropped; so a burst of notices about the
// same few things takes the room of one notice each, and the order in which
// different notices about one thing arrived is kept.
//
// Room is bounded: tryPush() refuses a notice that would make more than
// `capacity` pending. push() always queues; it is meant for the few notices
// that stand in for refused ones (one per key, coalesced like the rest), so
// that a refusal is never silent.
//
// Like Channel: close() wakes everybody, receivers drain what is left, and
// attached Wakeups are notified on every push, take and close.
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
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/channel.h"

namespace pelto {

// KeyOf: a function object giving the key of a notice (by value or const
// reference). T needs operator==.
template <class T, class KeyOf>
class CoalescingQueue {
 public:
  using Key = std::decay_t<std::invoke_result_t<KeyOf, const T&>>;

  explicit CoalescingQueue(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  CoalescingQueue(const CoalescingQueue&) = delete;
  CoalescingQueue& operator=(const CoalescingQueue&) = delete;

  // Queues `value` unless it equals the latest pending notice of its key
  // (true: it is as good as queued) or the queue is full or closed (false).
  bool tryPush(T value) { return add(std::move(value), true); }

  // Like tryPush() but past the capacity too; false only once closed.
  bool push(T value) { return add(std::move(value), false); }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  // Waits up to `timeout` for a notice; nullopt when none came (check
  // isClosed()).
  template <class Rep, class Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return popLocked();
  }

  // Idempotent. Pending notices stay receivable.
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

  // Notices pending.
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  void attach(std::shared_ptr<Wakeup> wakeup) {
    std::lock_guard lock(mu_);
    wakeups_.push_back(std::move(wakeup));
  }
  void detach(const std::shared_ptr<Wakeup>& wakeup) {
    std::lock_guard lock(mu_);
    auto found = std::find(wakeups_.begin(), wakeups_.end(), wakeup);
    if (found != wakeups_.end()) wakeups_.erase(found);
  }

 private:
  struct Item {
    std::uint64_t ticket;
    T value;
  };

  bool add(T value, bool bounded) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    Key key = KeyOf{}(value);
    auto latest = latest_.find(key);
    if (latest != latest_.end()) {
      // Tickets of pending items run without gaps from the front's.
      const Item& pending = items_[latest->second - items_.front().ticket];
      if (pending.value == value) return true;
    }
    if (bounded && items_.size() >= capacity_) return false;
    const std::uint64_t ticket = nextTicket_++;
    items_.push_back(Item{ticket, std::move(value)});
    if (latest != latest_.end()) {
      latest->second = ticket;
    } else {
      latest_.emplace(std::move(key), ticket);
    }
    notifyLocked();
    return true;
  }

  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    auto latest = latest_.find(KeyOf{}(item.value));
    if (latest != latest_.end() && latest->second == item.ticket) latest_.erase(latest);
    notifyLocked();
    return std::move(item.value);
  }

  void notifyLocked() {
    cv_.notify_all();
    for (const auto& wakeup : wakeups_) wakeup->notify();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;                         // guarded by mu_
  std::unordered_map<Key, std::uint64_t> latest_;  // key -> ticket of its latest pending item; mu_
  std::uint64_t nextTicket_ = 0;                   // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  std::vector<std::shared_ptr<Wakeup>> wakeups_;   // guarded by mu_
};

}  // namespace pelto
