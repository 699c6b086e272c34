// The bookmark file of an event channel: where the channel's next run
// resumes, and when that place was written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "input/record_position.h"
#include "platform/files.h"

namespace pelto::input {

// <dir>/<channel up to its first "/">_offset.pos, joined and cleaned: the
// channels of one provider share the file.
std::string buildPathBookDir(std::string_view dir, std::string_view channel);

// The name a channel of a "channels" entry gives its bookmark file, for
// buildPathBookDir: the whole channel name with every byte but ASCII
// letters, digits, "-" and a "." that is not the first written as "_" and
// two hex digits ("X/Admin" gives "X_2fAdmin"), so that the channels of one
// provider get files of their own, distinct names distinct files, and no
// name leaves the directory.
std::string plainChannelName(std::string_view channel);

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

// The bookmark file of one channel as the run's position store: the
// position's bookmark stamped with the local time of the store, rewritten
// in place (see writeCurBookmark). Truncating the file to nothing and
// writing it anew every tenth record makes ext4 flush it to disk at once,
// about a millisecond that would stall the worker. Every failure goes to
// the agent log.
class BookmarkStore final : public PositionStore {
 public:
  BookmarkStore(std::string dir, std::string channel);
  bool holdsPlace(const RecordPosition& position) const override {
    return !position.bookmark.empty();
  }
  bool store(const RecordPosition& position) override;

 private:
  const std::string dir_;
  const std::string channel_;
  platform::RewrittenFile file_;
};

}  // namespace pelto::input
