// Recovery: failure and recovery reports of the input routines.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/agent_log.h"
#include "controller/file_status.h"
#include "controller/supervisor.h"
#include "input/position_files.h"
#include "input/record_stage.h"
#include "platform/paths.h"

namespace pelto {

namespace {

constexpr std::chrono::seconds kMaxBackOff{300};

// Gives a text file up: nothing restarts its routine, and a later routine
// for a file at the same path starts without a stored position.
void removePosition(const attempt& tail) {
  if (Error error = input::RemovePosFile(tail.positionDir, tail.positionName)) {
    agentlog::debug(fmt::format("No pos file of {} removed: {}", tail.source, error.message()));
  }
}

}  // namespace

std::chrono::seconds backOffDelay(InputKind kind, std::int64_t retry) {
  const std::int64_t base = kind == InputKind::kEventChannel ? 4 : 2;
  std::int64_t seconds = 1;
  for (std::int64_t i = 0; i < retry && seconds < kMaxBackOff.count(); ++i) seconds *= base;
  return std::min(std::chrono::seconds(seconds), kMaxBackOff);
}

void Supervisor::manageError(const ErrorMessage& message) {
  auto found = attemptsMap_.find(message.Id);
  if (found == attemptsMap_.end()) {
    agentlog::debug(fmt::format("Failure report of an unknown routine {}: {}", message.Id,
                                message.Err.message()));
    return;
  }
  attempt& entry = found->second;
  if (entry.generation != generation_) {
    // A routine of an earlier configuration: the new generation has its own
    // routine for the same file or channel, and a restart would read beside
    // it, sending the same records twice and fighting over one position file.
    agentlog::debug(fmt::format("Routine {} of an earlier configuration failed: {}. Not restarted.",
                                message.Id, message.Err.message()));
    return;
  }
  ++entry.retry;
  switch (entry.kind) {
    case InputKind::kTextFile: {
      const std::string& path = entry.source;
      const std::string shown = platform::shownPath(path);
      agentlog::warning(fmt::format("There was an error while listening to file {}: {}", shown,
                                    message.Err.message()));
      Result<FileStatus> status = statFile(path);
      if (!status.ok()) {
        agentlog::debug(
            fmt::format("Unable to find the file: {}. Error: {}", shown, status.error().message()));
        agentlog::warning(
            fmt::format("Unable to find the file: {}. The file will no longer be read", shown));
        giveUp(found);
        return;
      }
      if (!status->isRegular) {
        // What replaced the file may be a FIFO, whose opening would hold
        // the routine, and every stop, until a writer came.
        agentlog::info(fmt::format(
            "File {} is no longer a regular file. The file will no longer be read", shown));
        giveUp(found);
        return;
      }
      if (!maxDeltaAllows(entry.maxDelta, status->modified)) {
        agentlog::info(fmt::format(
            "LastEditTime of file {} has exceeded maxdelta. The file will no longer be read",
            shown));
        giveUp(found);
        return;
      }
      agentlog::info(fmt::format("Trying to restart routine for file {} for the {} time...", shown,
                                 entry.retry));
      break;
    }
    case InputKind::kCsvFile:
      agentlog::error(fmt::format("There was an error while listening to CSV file {}: {}",
                                  platform::shownPath(entry.source), message.Err.message()));
      agentlog::warning(
          fmt::format("Trying to restart monitoring routine for CSV file {} for the {} time...",
                      platform::shownPath(entry.source), entry.retry));
      break;
    case InputKind::kEventChannel:
      agentlog::error(
          fmt::format("There was an error while listening to windows event channel {}: {}",
                      entry.source, message.Err.message()));
      agentlog::warning(
          fmt::format("Trying to restart monitoring routine on channel {} for the {} time...",
                      entry.source, entry.retry));
      break;
    case InputKind::kOther:
      agentlog::error(fmt::format("Routine {} failed: {}", message.Id, message.Err.message()));
      break;
  }
  entry.generation = generation_;
  host_.restartInput(message.Id, entry.input, backOffDelay(entry.kind, entry.retry));
}

void Supervisor::giveUp(std::map<std::string, attempt>::iterator found) {
  removePosition(found->second);
  forgetFollowed(found->second.source, found->first);
  // The input goes with its routine, and its figures with it: files rotated
  // away do not pile up here.
  attemptsMap_.erase(found);
}

void Supervisor::manageRecover(const std::string& id) {
  auto found = attemptsMap_.find(id);
  if (found == attemptsMap_.end()) return;
  attempt& entry = found->second;
  entry.retry = 0;
  switch (entry.kind) {
    case InputKind::kTextFile:
      agentlog::info(fmt::format("Successfully recovered tail file {}.", entry.source));
      break;
    case InputKind::kCsvFile:
      agentlog::info(fmt::format("Successfully recovered csv tail file {}.", entry.source));
      break;
    case InputKind::kEventChannel:
      agentlog::info(fmt::format("Successfully recovered windows channel {}.", entry.source));
      break;
    case InputKind::kOther:
      break;
  }
}

void Supervisor::closeOutputs(std::uint64_t generation) {
  // The routines of a "tail" entry share their outputs: each is interrupted
  // once.
  std::set<output::Output*> closed;
  for (const auto& [id, entry] : attemptsMap_) {
    if (entry.generation != generation) continue;
    if (entry.common == nullptr) continue;
    for (const auto& [tag, list] : entry.common->Output) {
      for (const std::shared_ptr<output::Output>& out : list) {
        if (closed.insert(out.get()).second) out->Interrupt();
      }
    }
  }
}

}  // namespace pelto
