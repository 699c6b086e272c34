#include "winlog/publisher_cache.h"

#include <utility>

#include "winlog/winevt.h"

namespace pelto::winlog {

namespace {

PublisherCache::Access eventLogAccess() {
  PublisherCache::Access access;
  access.open = [](const std::string& provider) -> Result<std::uint64_t> {
    Result<std::u16string> units = UTF16FromString(provider);
    if (!units) return units.error();
    return EvtOpenPublisherMetadata(0, units->c_str(), nullptr, 0, 0);
  };
  // A handle that will not close changes no text already formatted.
  access.close = [](std::uint64_t handle) { (void)CloseEventHandle(handle); };
  access.now = [] { return PublisherCache::Clock::now(); };
  return access;
}

}  // namespace

PublisherCache::PublisherCache(std::size_t capacity, Clock::duration retryAfter)
    : PublisherCache(capacity, retryAfter, eventLogAccess()) {}

PublisherCache::PublisherCache(std::size_t capacity, Clock::duration retryAfter, Access access)
    : capacity_(capacity == 0 ? 1 : capacity),
      retryAfter_(retryAfter),
      access_(std::move(access)) {}

PublisherCache::~PublisherCache() { clear(); }

Result<PublisherCache::LeasePtr> PublisherCache::open(const std::string& provider) {
  std::unique_lock lock(mutex_);
  if (auto it = open_.find(provider); it != open_.end()) {
    order_.splice(order_.begin(), order_, it->second.place);
    return it->second.lease;
  }
  const Clock::time_point now = access_.now();
  if (auto it = failures_.find(provider); it != failures_.end()) {
    if (now < it->second.until) return it->second.error;
    failures_.erase(it);
  }
  // Opened under the lock: two threads meeting a new provider at once open
  // it once, and a provider is new rarely.
  Result<std::uint64_t> handle = access_.open(provider);
  if (!handle) {
    // Failures are bounded as handles are: a channel with endless new
    // provider names must not grow the table.
    if (failures_.size() >= capacity_) {
      for (auto it = failures_.begin(); it != failures_.end();) {
        it = now < it->second.until ? std::next(it) : failures_.erase(it);
      }
      if (failures_.size() >= capacity_) failures_.erase(failures_.begin());
    }
    failures_[provider] = Failure{handle.error(), now + retryAfter_};
    return handle.error();
  }
  auto lease = std::make_shared<const Lease>(handle.value(), access_.close);
  LeasePtr evicted;  // released after the lock: closing may take a while
  if (open_.size() >= capacity_) {
    auto oldest = open_.find(order_.back());
    evicted = std::move(oldest->second.lease);
    open_.erase(oldest);
    order_.pop_back();
  }
  order_.push_front(provider);
  open_[provider] = Entry{lease, order_.begin()};
  lock.unlock();
  return lease;
}

void PublisherCache::clear() {
  std::unordered_map<std::string, Entry> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(open_);
    order_.clear();
    failures_.clear();
  }
}

}  // namespace pelto::winlog
