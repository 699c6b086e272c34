// The agent log's entries, kept in memory for a test to look at.
//
// While a LogCapture lives, every entry the agent log lets through (from any
// thread) is recorded as level and message; the entries still go to the file
// or standard error as usual. The minimum level is set for the capture's
// lifetime. Captures nest: the innermost one records, and the one before it
// records again once the innermost is gone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_log.h"

namespace pelto::testsupport {

class LogCapture {
 public:
  explicit LogCapture(agentlog::Level minimum = agentlog::Level::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Entry {
    agentlog::Level severity;
    std::string level;  // its name, as entries print it: "error", "info", ...
    std::string msg;
  };

  // Every entry so far, oldest first.
  std::vector<Entry> entries() const;
  // Every entry so far as "level: message".
  std::vector<std::string> lines() const;
  // Whether some entry's message contains `text`.
  bool contains(std::string_view text) const;
  // The entries since the previous take() as "level: message", those less
  // severe than `least` left out.
  std::vector<std::string> take(agentlog::Level least = agentlog::Level::kTrace);

  // Forgets the entries so far.
  void clear();

 private:
  // The agent log's hook: records into the innermost capture.
  static void recordEntry(agentlog::Level level, std::string_view message);

  agentlog::Level previousLevel_;
  agentlog::EntryHookForTests previousHook_;
  LogCapture* outer_ = nullptr;
  // entries_ and taken_ are guarded by the lock the agent log's hook takes:
  // one lock for every capture, so none is ever taken while another is held.
  std::vector<Entry> entries_;
  std::size_t taken_ = 0;
};

}  // namespace pelto::testsupport
