// The CSV input: one routine per followed CSV file, each row a record whose
// field names are the column names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "common/log_object.h"
#include "common/text_encoding.h"
#include "filter/filter_chain.h"
#include "input/error_message.h"
#include "input/input.h"
#include "input/record_stage.h"
#include "input/source_metrics.h"
#include "input/stored_file_search.h"

namespace pelto {
class FollowedFiles;
class IdleFileWatch;
}  // namespace pelto

namespace pelto::input {

// The pieces of `line` between the occurrences of `separator`, quotes and
// escapes not recognised. An empty separator gives one piece per UTF-8
// character (a byte that starts none is a piece of its own), and none for
// an empty line.
std::vector<std::string_view> splitAtSeparator(std::string_view line, std::string_view separator);

class Tailcsv final : public Input {
 public:
  // How many rows a reader may be ahead of its worker.
  static constexpr std::size_t kQueueCapacity = 10000;

  std::string Path;    // the followed file, as found by the supervisor
  std::string CsvDir;  // the header file directory
  std::string PosDir;  // the position directory
  std::string Separator = ",";
  // The column names: configured, or learnt from the header file or the
  // header line by a run and kept for the later runs of this object.
  std::vector<std::string> Keys;
  std::int64_t LinesToSkip = 0;  // lines before the header line
  bool ReadFromHead = false;
  TextEncoding Encoding = TextEncoding::kUtf8;  // what the file's bytes are
  std::size_t MaxLineBytes = 0;  // longer lines are cut (FollowerOptions); 0: no limit
  // How long a rotated file stays open once idle (FollowerOptions).
  std::chrono::seconds RotateWait{5};
  input::Common Common;

  // How often an idle file is looked at. Tests shorten it.
  std::chrono::milliseconds pollInterval{300};
  // Who looks at the file while it is idle: the agent's one watcher of idle
  // files, which must outlive the routine; null: the routine itself, once
  // per pollInterval.
  // Names beside Path never taken for an earlier file of it (the entry's
  // "exclude"). Empty: none.
  FileNameSkip SkipBeside;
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
  // once on the errors queue); a header file that cannot be saved is such a
  // failure.
  std::unique_ptr<Routine> Start(TaskPool& pool, RoutineCall call, RoutineEnded ended) override;

  LogObject ParseObj(const LogObject& raw) const { return Common.ParseObj(raw); }
  TimePoint ManageTime(LogObject& record) const { return Common.ManageTime(record); }
  void compileRegex() const { Common.compileRegex(); }
  filter::ChainOutcome ExecuteFilters(LogObject& record) const {
    return Common.ExecuteFilters(record);
  }
};

}  // namespace pelto::input
