/*
 * While a LogCapture lives it receives the agent log's entries: the constructor saves the previous
 * hook and level, installs recordEntry and sets the minimum level, and the destructor restores all
 * three. Captures nest through outer_ as a stack, and each entry goes only to the innermost
 * capture. Nesting holds only when captures end in reverse order of creation.
 */
#include "support/log_capture.h"

#include <mutex>

namespace pelto::testsupport {
namespace {

// The agent log's hook is a plain function: it reaches the innermost
// capture through this pointer, which the lock keeps alive while an entry
// is recorded. The same lock guards every capture's entries.
std::mutex activeMu;
LogCapture* active = nullptr;

// The level's name, a colon and the message.
std::string line(const LogCapture::Entry& e) { return e.level + ": " + e.msg; }

}  // namespace

LogCapture::LogCapture(agentlog::Level minimum) : previousLevel_(agentlog::level()) {
  {
    std::lock_guard lock(activeMu);
    outer_ = active;
    active = this;
  }
  previousHook_ = agentlog::setEntryHookForTests(&recordEntry);
  agentlog::setLevel(minimum);
}

LogCapture::~LogCapture() {
  agentlog::setLevel(previousLevel_);
  agentlog::setEntryHookForTests(previousHook_);
  std::lock_guard lock(activeMu);
  active = outer_;
}

void LogCapture::recordEntry(agentlog::Level level, std::string_view message) {
  std::lock_guard lock(activeMu);
  // An entry logged while no capture is active is dropped.
  if (active == nullptr) return;
  active->entries_.push_back(
      {level, std::string(agentlog::levelName(level)), std::string(message)});
}

void LogCapture::clear() {
  std::lock_guard lock(activeMu);
  entries_.clear();
  taken_ = 0;
}

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(activeMu);
  return entries_;
}

// The entries are copied under the lock and formatted outside it.
std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const Entry& e : entries()) out.push_back(line(e));
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(activeMu);
  for (const Entry& e : entries_) {
    if (e.msg.find(text) != std::string::npos) return true;
  }
  return false;
}

// Returns the entries since the last take whose severity value is at most least's, so lower values
// count as more severe. taken_ moves past every entry, filtered ones included, so those are never
// returned later; clear sets it back to zero.
std::vector<std::string> LogCapture::take(agentlog::Level least) {
  std::lock_guard lock(activeMu);
  std::vector<std::string> out;
  for (std::size_t i = taken_; i < entries_.size(); ++i) {
    if (static_cast<int>(entries_[i].severity) <= static_cast<int>(least)) {
      out.push_back(line(entries_[i]));
    }
  }
  taken_ = entries_.size();
  return out;
}

}  // namespace pelto::testsupport
