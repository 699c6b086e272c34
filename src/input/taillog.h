// The text file input: one routine per followed log file, each line a
// record. Also the position file that the CSV input shares.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "common/json_reader.h"
#include "common/log_object.h"
#include "common/text_encoding.h"
#include "filter/filter_chain.h"
#include "input/error_message.h"
#include "input/input.h"
#include "input/position_files.h"
#include "input/record_stage.h"
#include "input/run.h"
#include "input/source_metrics.h"
#include "input/stored_file_search.h"
#include "platform/file_fingerprint.h"
#include "platform/files.h"

namespace pelto {
class FollowedFiles;
class IdleFileWatch;
}  // namespace pelto

namespace re2 {
class RE2;
}

namespace pelto::input {

// The file's path and its size now: where a routine without a stored
// position starts when it must not read what is already there.
Result<PosFile> calculateCurrentPos(const std::string& path);

// Where a text file routine starts, and what it reads before.
struct TailStart {
  PosFile position;  // where reading of the file at the path starts
  // The file the stored position belongs to, found under another name:
  // read from the stored offset to its end before the file at the path.
  std::optional<StoredFileFound> earlier;
  std::int64_t earlierOffset = 0;  // the stored offset, in `earlier`
  // Files that came after `earlier` at the path and left it too: read
  // whole, in this order, after it.
  std::vector<StoredFileFound> later;
};

// Where a text file routine starts: the stored position of `fileName` if it
// belongs to `path` (one at or below the file's size, else 0); 0 when the
// position file exists but cannot be read; otherwise (none stored, or
// another path's) 0 or the file's end by `readFromHead`. A stored position
// of a file that has left the path (another file there, or none, or one cut
// below the offset) is looked for beside it (findStoredFile, leaving out
// what `skip` names): when found, it is `earlier` and the path's file starts
// at 0; when not, the path's file starts at 0 and a warning names the offset
// that cannot be continued. Fails only when neither the stored position nor
// the file's size can be had. Logs the choice. The position names the file
// it was chosen for, when known.
Result<TailStart> getTailPosition(const std::string& posDir, const std::string& path,
                                  bool readFromHead, const std::string& fileName,
                                  const FileNameSkip& skip = {});

// The record of one text line: a JSON object's members, an empty record for
// any other JSON value, or {"message": line} for a line that is not JSON.
// One trailing "\r" is removed first; a line of only "\r" gives nullopt.
std::optional<LogObject> recordFromLine(std::string line, json::RecordDecoder& decoder);

class Taillog final : public Input {
 public:
  std::string Path;           // the followed file, as found by the supervisor
  std::string FileName;       // its base name: names the position file, passed to Send
  std::string PosDir;         // the position directory
  bool ReadFromHead = false;  // where to start when no position is stored
  TextEncoding Encoding = TextEncoding::kUtf8;  // what the file's bytes are
  std::size_t MaxLineBytes = 0;  // longer lines are cut (FollowerOptions); 0: no limit
  // How long a rotated file stays open once idle (FollowerOptions).
  std::chrono::seconds RotateWait{5};
  // Joins lines into multi-line records when set: a line it matches starts
  // a record (see MultilineJoiner), which is complete once no line came for
  // MultilineFlush.
  std::shared_ptr<const re2::RE2> MultilineStart;
  // Names beside Path never taken for an earlier file of it (the entry's
  // "exclude"). Empty: none.
  FileNameSkip SkipBeside;
  std::chrono::milliseconds MultilineFlush{1000};
  input::Common Common;

  // The length of one of NotReceivedLogsTime's hours, and how often an idle
  // file is looked at. Tests shorten them.
  std::chrono::milliseconds hourUnit{std::chrono::hours(1)};
  std::chrono::milliseconds pollInterval{300};
  // Who looks at the file while it is idle: the agent's one watcher of idle
  // files, which must outlive the routine; null: the routine itself, once
  // per pollInterval.
  // The agent's table of followed files, shared by its file routines;
  // null: none (each routine's files are its own).
  std::shared_ptr<FollowedFiles> followedFiles;
  IdleFileWatch* idleFiles = nullptr;
  // Where the file's figures are counted; null: nowhere.
  std::shared_ptr<SourceMetrics> metrics;
  // How long the reading position may stay put while the file holds more
  // before the agent log hears of it. Tests shorten it.
  std::chrono::milliseconds stallAfter{60'000};

  // Follows Path until the quit queue closes or the run fails (reported
  // once on the errors queue).
  std::unique_ptr<Routine> Start(TaskPool& pool, RoutineCall call, RoutineEnded ended) override;

  LogObject ParseObj(const LogObject& raw) const { return Common.ParseObj(raw); }
  TimePoint ManageTime(LogObject& record) const { return Common.ManageTime(record); }
  void compileRegex() const { Common.compileRegex(); }
  filter::ChainOutcome ExecuteFilters(LogObject& record) const {
    return Common.ExecuteFilters(record);
  }
};

// The position file of a file routine (text or CSV): positionText of the
// followed file's path, rewritten in place. It stays open while lines
// come, when it is rewritten thousands of times a second, and is closed
// while the run waits for more. The
// agent log hears once when storing starts failing, and once when it works
// again.
class FilePositionStore final : public PositionStore {
 public:
  // `posName`: the position file's name (buildPathPosDir); `input`: the
  // path written into it.
  FilePositionStore(const std::string& posDir, const std::string& posName, std::string input);
  bool holdsPlace(const RecordPosition&) const override { return true; }
  bool store(const RecordPosition& position) override;
  void release() override { file_.close(); }

 private:
  const std::string input_;
  platform::RewrittenFile file_;
  bool failing_ = false;  // the last store failed
};

// The followed file can no longer be read (`cause`, if any, goes to the
// agent log): reports TailingError for `tag` and `path`, unless the run
// reported a failure already.
void reportFileEnded(InputRun& run, const Error& cause, const std::string& tag,
                     const std::string& path);

}  // namespace pelto::input
