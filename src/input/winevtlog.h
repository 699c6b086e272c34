// The event channel input: one routine per configured channel, each event a
// record. The reader takes converted events from a watcher and queues them;
// the worker runs the record stage on them and keeps the channel's bookmark
// file, from which the next run resumes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"
#include "filter/filter_chain.h"
#include "input/common.h"
#include "input/error_message.h"
#include "input/input.h"

namespace pelto::input {

// The fields of a formatted event message: "DescriptionTitle" from a first
// line such as "Sample event.", then "<section>_<label>" for every indented
// "\t<label>:\t<value>" line under a "<section>:" line, keys lower case
// with blanks as "_". Every value is a text.
LogObject parseLikeFluent(std::string_view message);

// <dir>/<channel up to its first "/">_offset.pos, joined and cleaned: the
// channels of one provider share the file.
std::string buildPathBookDir(std::string_view dir, std::string_view channel);

// The exact bookmark file text: {"xml":...,"timeCreated":...} compact,
// "<", ">" and "&" as they are, and a final line feed.
std::string bookmarkFileText(std::string_view xml, std::string_view timeCreated);

// Writes the bookmark file of `channel` (permission bits 0700) stamped with
// the local time now as "YYYY-MM-DD HH:MM".
Error writeCurBookmark(const std::string& dir, const std::string& channel, const std::string& xml);

struct StoredBookmark {
  std::string Xml;          // "xml"
  std::string TimeCreated;  // "timeCreated"
};

// Reads the bookmark file of `channel`. An open, read or decode failure
// (an empty file, a text that is not a JSON object, a member that is not a
// text) is returned; missing members stay empty.
Result<StoredBookmark> readCurBookmark(const std::string& dir, const std::string& channel);

// Local wall-clock time as the bookmark file stores it, and back; a text
// that does not read gives the earliest time point.
std::string formatBookmarkTime(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point parseBookmarkTime(std::string_view text);

// Whether a bookmark stamped `timeCreated` may still be resumed from at
// `now`: strictly later than `now` minus `deltaHours` hours.
bool bookmarkIsRecent(std::string_view timeCreated, std::chrono::system_clock::time_point now,
                      std::int64_t deltaHours);

// Events between two timing lines: "Security" is far busier than others.
int timingPeriod(std::string_view channel);

class Winevtlog final : public Input {
 public:
  std::string Channel;  // the channel path, as configured
  std::string BookDir;  // the bookmark directory
  input::Common Common;

  // The length of one of NotReceivedLogsTime's hours. Tests shorten it.
  std::chrono::milliseconds hourUnit{std::chrono::hours(1)};

  // Ships the channel's events until `quit` closes or the run fails
  // (reported once on `errors`). The worker thread it starts is joined, and
  // the watcher shut down, before it returns.
  void Read(const std::string& id, const Quit& quit, ::pelto::Channel<ErrorMessagePtr>& errors,
            ::pelto::Channel<std::string>& success, bool recover) override;

  LogObject ParseObj(const LogObject& raw) const { return Common.ParseObj(raw); }
  TimePoint ManageTime(LogObject& record) const { return Common.ManageTime(record); }
  void compileRegex() const { Common.compileRegex(); }
  filter::ChainOutcome ExecuteFilters(LogObject& record) const {
    return Common.ExecuteFilters(record);
  }
};

}  // namespace pelto::input
