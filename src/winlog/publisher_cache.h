// PublisherCache: the providers' metadata handles that formatting an
// event's texts needs, kept open between events. Opening a provider's
// metadata loads its message files, which costs far more than formatting
// with it; busy channels have few providers.
//
// Bounded: at most `capacity` handles stay open, the least recently used
// closed first. A provider whose metadata cannot be opened is remembered
// with its error for `retryAfter` and not asked again meanwhile (a
// provider can be installed later, so it is asked again after that).
//
// Thread-safe: mutex_ guards the tables. A handle is closed once no
// lease on it is left, so a handle in use by one thread is not closed under
// it when another thread's open evicts it; clear() and the destructor close
// the handles no one holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"

namespace pelto::winlog {

class PublisherCache {
 public:
  using Clock = std::chrono::steady_clock;
  // How the handles are opened and closed; the event log by default, a
  // counting stand-in in tests.
  struct Access {
    std::function<Result<std::uint64_t>(const std::string& provider)> open;
    std::function<void(std::uint64_t handle)> close;
    std::function<Clock::time_point()> now;
  };
  // An open handle; closed when the last lease on it ends.
  class Lease {
   public:
    Lease(std::uint64_t handle, std::function<void(std::uint64_t)> close)
        : handle_(handle), close_(std::move(close)) {}
    ~Lease() { close_(handle_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::uint64_t handle() const { return handle_; }

   private:
    const std::uint64_t handle_;
    const std::function<void(std::uint64_t)> close_;
  };
  using LeasePtr = std::shared_ptr<const Lease>;

  static constexpr std::size_t kDefaultCapacity = 64;
  static constexpr std::chrono::minutes kDefaultRetryAfter{10};

  explicit PublisherCache(std::size_t capacity = kDefaultCapacity,
                          Clock::duration retryAfter = kDefaultRetryAfter);
  PublisherCache(std::size_t capacity, Clock::duration retryAfter, Access access);
  ~PublisherCache();
  PublisherCache(const PublisherCache&) = delete;
  PublisherCache& operator=(const PublisherCache&) = delete;

  // The provider's handle, opened on the first call and on the first after
  // it was evicted; or the error its last open gave, for `retryAfter`.
  Result<LeasePtr> open(const std::string& provider);
  // Drops every handle and remembered failure.
  void clear();

 private:
  struct Failure {
    ::pelto::Error error;
    Clock::time_point until;
  };
  using Order = std::list<std::string>;  // most recently used first
  struct Entry {
    LeasePtr lease;
    Order::iterator place;
  };

  const std::size_t capacity_;
  const Clock::duration retryAfter_;
  const Access access_;
  std::mutex mutex_;
  Order order_;                                        // guarded by mutex_
  std::unordered_map<std::string, Entry> open_;        // guarded by mutex_
  std::unordered_map<std::string, Failure> failures_;  // guarded by mutex_
};

}  // namespace pelto::winlog
