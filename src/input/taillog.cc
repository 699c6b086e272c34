#include "input/taillog.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "common/agent_log.h"
#include "common/file_follower.h"
#include "input/errors.h"
#include "input/file_routine.h"
#include "input/multiline.h"
#include "input/no_events_timer.h"
#include "input/outputs.h"
#include "output/output.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "platform/thread_slot.h"

namespace pelto::input {

namespace {

// Whether a text can be a JSON text at all: most log lines cannot, and
// telling so by their first characters spares the decoder (and its copy of
// the line, which for a huge line is as big as the line).
bool mayBeJson(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return false;
  const char c = text[first];
  if (c == '{' || c == '[' || c == '"') return true;
  if (c != '-' && (c < '0' || c > '9') && c != 't' && c != 'f' && c != 'n') return false;
  // A number or true, false, null: one word of their characters, where a
  // time-stamped line soon shows another one.
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last + 1 - first).find_first_not_of("0123456789+-.eEtruefalsn") ==
         std::string_view::npos;
}

}  // namespace

Result<PosFile> calculateCurrentPos(const std::string& path) {
  Result<platform::SharedFile> file = platform::SharedFile::open(path);
  if (!file.ok()) return file.error();
  Result<platform::FileState> state = file->state();
  if (!state.ok()) return state.error();
  return PosFile{path, state->size, platform::FileSignature{state->identity, {}}};
}

namespace {

// Whether the file a stored position names has left `path`: another file
// is there, none is, or the file there is shorter than the offset (cut, its
// lines kept in a copy). The reason, or "" when the file is still there.
std::string whyLeft(const PosFile& stored, const std::string& path, bool& nothingThere) {
  nothingThere = false;
  Result<platform::SharedFile> file = platform::SharedFile::open(path);
  if (!file.ok()) {
    nothingThere = file.error().code() == ErrorCode::kNotFound;
    return nothingThere ? "no file is at the path" : "";
  }
  Result<platform::FileState> state = file->state();
  if (!state.ok()) return "";
  if (Error other = checkStoredFile(stored, path)) return other.message();
  if (state->size < stored.Offset) return "the file is shorter than the offset";
  return "";
}

}  // namespace

Result<TailStart> getTailPosition(const std::string& posDir, const std::string& path,
                                  bool readFromHead, const std::string& fileName,
                                  const FileNameSkip& skip) {
  agentlog::setReportCaller(false);
  // A position stored by another file of the same base name counts as none.
  Result<PosFile> stored = readOwnPos(posDir, fileName, path);
  if (stored.ok() && stored->File) {
    bool nothingThere = false;
    const std::string left = whyLeft(*stored, path, nothingThere);
    if (!left.empty()) {
      // Rotated while no routine ran: the rest of the stored file comes
      // first, from wherever the rotation put it.
      if (std::optional<StoredFileFound> found = findStoredFile(path, *stored, skip)) {
        agentlog::info(fmt::format(
            "The pos file for input '{}' (path '{}') belongs to an earlier file of that path "
            "({}), found as {}{}: reading it from offset {} to its end, then {} from the "
            "beginning",
            fileName, path, left, found->path, found->copy ? " (a copy)" : "", stored->Offset,
            path));
        std::vector<StoredFileFound> later = findLaterFiles(path, *found, skip);
        for (const StoredFileFound& file : later) {
          agentlog::info(
              fmt::format("File {} came after {} at path '{}' and left it too: reading it from the "
                          "beginning before {}",
                          file.path, found->path, path, path));
        }
        return TailStart{PosFile{path, 0, std::nullopt}, std::move(found), stored->Offset,
                         std::move(later)};
      }
      if (!nothingThere && left != "the file is shorter than the offset") {
        agentlog::warning(fmt::format(
            "The pos file for input '{}' (path '{}') belongs to an earlier file of that path ({}). "
            "Start from the beginning; that file was not found beside it, so its lines after "
            "offset {} cannot be read",
            fileName, platform::shownPath(path), left, stored->Offset));
        return TailStart{PosFile{path, 0, std::nullopt}, std::nullopt, 0, {}};
      }
      // Nothing at the path: the follower waits for a file and tells then
      // whether it is the stored one. Shorter: "in the future", below.
    }
  }
  Result<PosFile> current = calculateCurrentPos(path);
  if (stored.ok()) {
    if (current.ok() && stored->Offset > current->Offset) {
      agentlog::info(fmt::format(
          "Offset in the pos file for input '{}' (path '{}') is in the future. Start from the "
          "beginning",
          fileName, path));
      return TailStart{PosFile{path, 0, std::nullopt}, std::nullopt, 0, {}};
    }
    if (!current.ok()) {
      agentlog::debug(fmt::format(
          "Cannot calculate current file position for input '{}' (path '{}'). Error '{}'.",
          fileName, path, current.error().message()));
    }
    agentlog::info(fmt::format("Found a pos file for input '{}' (path '{}'). Start from there.",
                               fileName, path));
    // Written before positions named their file: the follower can still
    // tell whether the file it opens is the one looked at here.
    if (!stored->File && current.ok()) stored->File = current->File;
    return TailStart{std::move(*stored), std::nullopt, 0, {}};
  }
  if (current.ok() && stored.error().code() != ErrorCode::kNoPositionFile &&
      stored.error().code() != ErrorCode::kForeignPosition) {
    // A position that cannot be read may be anywhere: reading the whole
    // file again sends some lines twice, guessing its end could lose some.
    agentlog::warning(fmt::format(
        "Cannot use the pos file of input '{}' (path '{}'): {}. Start from the beginning.",
        fileName, platform::shownPath(path), stored.error().message()));
    return TailStart{PosFile{path, 0, current->File}, std::nullopt, 0, {}};
  }
  if (current.ok()) {
    agentlog::debug(fmt::format("Cannot found/read pos_file of input '{}' (path '{}'). Error '{}'.",
                                fileName, path, stored.error().message()));
    if (readFromHead) {
      agentlog::warning(fmt::format(
          "Cannot found/read pos_file of input '{}' (path '{}'). Start from head as specified in "
          "configuration file.",
          fileName, path));
      return TailStart{PosFile{path, 0, std::nullopt}, std::nullopt, 0, {}};
    }
    agentlog::info(fmt::format(
        "Cannot found/read pos_file of input '{}' (path '{}'). Start from current position.",
        fileName, path));
    return TailStart{std::move(*current), std::nullopt, 0, {}};
  }
  agentlog::error(fmt::format(
      "Cannot found/read pos file and calculate current position for input '{}' (path '{}').",
      fileName, platform::shownPath(path)));
  return current.error();
}

std::optional<LogObject> recordFromLine(std::string line, json::RecordDecoder& decoder) {
  if (line == "\r") return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (mayBeJson(line)) {
    Result<Value> value = decoder.decode(line);
    if (value.ok()) {
      if (LogObject* object = value->asObject()) return std::move(*object);
      return LogObject();
    }
  }
  LogObject record;
  record.set("message", Value(std::move(line)));
  return record;
}

namespace {

class TailSource final : public LineSource {
 public:
  explicit TailSource(Taillog& input)
      : input_(input),
        timer_(NoEventsTimer::period(input.Common.NotReceivedLogsTime, input.hourUnit)) {}

  std::optional<Begun> begin(const RoutineCall& call) override {
    agentlog::info(fmt::format("Opening file {} in tailing mode...", input_.Path));
    if (Error error = outputs_.prepare(input_.Common.Output)) {
      report(*call.errors, call.id, std::move(error));
      return std::nullopt;
    }
    Result<TailStart> start = getTailPosition(input_.PosDir, input_.Path, input_.ReadFromHead,
                                              input_.FileName, input_.SkipBeside);
    if (!start.ok()) {
      report(*call.errors, call.id, start.error());
      return std::nullopt;
    }
    Begun begun;
    begun.follower =
        std::make_unique<FileFollower>(input_.Path, start->position.Offset,
                                       FollowerOptions{.pollInterval = input_.pollInterval,
                                                       .encoding = input_.Encoding,
                                                       .followedFiles = input_.followedFiles.get(),
                                                       .maxLineBytes = input_.MaxLineBytes,
                                                       .rotateWait = input_.RotateWait},
                                       start->position.File);
    if (start->earlier) {
      begun.follower->readFirst(std::move(start->earlier->file), start->earlierOffset);
      for (StoredFileFound& later : start->later) begun.follower->readAfter(std::move(later.file));
    }
    timer_.reset();
    input_.Common.compileRegex();
    if (input_.MultilineStart != nullptr)
      joiner_.emplace(input_.MultilineStart, input_.MultilineFlush);

    RunSettings& settings = begun.settings;
    settings.common = &input_.Common;
    settings.id = call.id;
    settings.sendFileName = input_.FileName;
    settings.workerFailureText = "file routine worker failed: ";
    settings.stage.debugBeforeSend = "Send log to output";
    settings.positions =
        std::make_unique<FilePositionStore>(input_.PosDir, input_.FileName, start->position.Input);
    settings.errors = call.errors;
    settings.success = call.success;
    settings.recover = call.recover;
    settings.quit = call.quit;
    settings.metrics = input_.metrics;
    settings.afterRecord = [this](const StageOutcome&, RecordPosition&) { timer_.reset(); };
    return begun;
  }

  bool take(FollowedLine& line, InputRun& run) override {
    if (agentlog::enabled(agentlog::Level::kDebug)) agentlog::debug("New line: " + line.text);
    if (!joiner_) {
      append(line, run);
    } else if (std::optional<FollowedLine> complete = joiner_->add(std::move(line), Clock::now())) {
      append(*complete, run);
    }
    return true;
  }

  void idle(InputRun& run, bool ended) override {
    if (!joiner_) return;
    if (std::optional<FollowedLine> complete = joiner_->due(Clock::now(), ended)) {
      append(*complete, run);
    }
  }

  bool goOn(InputRun& run) override {
    if (!timer_.fired()) return true;
    if (run.claimReport()) {
      report(*run.errors(), run.id(),
             NoEventsError(input_.Common.Tag, input_.Path, input_.Common.NotReceivedLogsTime));
    }
    return false;
  }

  Clock::duration longestSleep() const override {
    const Clock::duration noEvents = timer_.remaining();
    return joiner_ ? std::min(noEvents, joiner_->untilDue(Clock::now())) : noEvents;
  }

 private:
  static void append(FollowedLine& line, InputRun& run) {
    const std::size_t bytes = line.text.size();
    // One decoder per pool thread: its buffers would cost every idle file
    // tens of kilobytes. (Not a thread_local object: see thread_slot.h.)
    std::optional<LogObject> record =
        recordFromLine(std::move(line.text), platform::perThread<json::RecordDecoder>());
    if (record)
      run.append(std::move(*record), RecordPosition{line.endOffset, line.file, {}}, bytes);
  }

  Taillog& input_;
  RoutineOutputs outputs_;
  NoEventsTimer timer_;
  std::optional<MultilineJoiner> joiner_;
};

}  // namespace

std::unique_ptr<Routine> Taillog::Start(TaskPool& pool, RoutineCall call, RoutineEnded ended) {
  return startFileRoutine(pool, std::move(call), std::move(ended),
                          FileRoutineOptions{Path, Common.Tag, pollInterval, idleFiles,
                                             "reading file ", metrics, stallAfter},
                          std::make_unique<TailSource>(*this));
}

FilePositionStore::FilePositionStore(const std::string& posDir, const std::string& posName,
                                     std::string input)
    : input_(std::move(input)), file_(buildPathPosDir(posDir, posName), kOwnerOnly) {}

bool FilePositionStore::store(const RecordPosition& position) {
  Error error = file_.rewrite(positionText(input_, position.offset, position.file));
  if (error) {
    // Not a reason to stop: the position is kept by the run and stored at
    // the next occasion. Only a restart in between would send lines again.
    if (!failing_) {
      failing_ = true;
      agentlog::warning(fmt::format(
          "Cannot store the position of file {}: {}. Reading goes on; a restart before the "
          "position is stored again would send again the lines after the last stored position.",
          platform::shownPath(input_), error.message()));
    }
    return false;
  }
  if (failing_) {
    failing_ = false;
    agentlog::info(fmt::format("The position of file {} is stored again.", input_));
  }
  return true;
}

void reportFileEnded(InputRun& run, const Error& cause, const std::string& tag,
                     const std::string& path) {
  if (!run.claimReport()) return;
  if (cause)
    agentlog::error(
        fmt::format("Reading file {} failed: {}", platform::shownPath(path), cause.message()));
  report(*run.errors(), run.id(), TailingError(tag, path));
}

}  // namespace pelto::input
