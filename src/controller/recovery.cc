// Recovery: failure and recovery reports of the input routines.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/agent_log.h"
#include "controller/file_status.h"
#include "controller/supervisor.h"
#include "input/position_files.h"
#include "input/tailcsv.h"
#include "input/taillog.h"
#include "input/winevtlog.h"

namespace pelto {

namespace {

constexpr std::chrono::seconds kMaxBackOff{300};

const input::Common* commonOf(const input::Input& input) {
  if (const auto* tail = dynamic_cast<const input::Taillog*>(&input)) return &tail->Common;
  if (const auto* csv = dynamic_cast<const input::Tailcsv*>(&input)) return &csv->Common;
  if (const auto* channel = dynamic_cast<const input::Winevtlog*>(&input)) {
    return &channel->Common;
  }
  return nullptr;
}

// Gives a text file up: nothing restarts its routine, and a later routine
// for a file at the same path starts without a stored position.
void removePosition(const input::Taillog& tail) {
  if (Error error = input::RemovePosFile(tail.PosDir, tail.FileName)) {
    agentlog::debug(fmt::format("No pos file of {} removed: {}", tail.Path, error.message()));
  }
}

}  // namespace

InputKind kindOf(const input::Input& input) {
  if (dynamic_cast<const input::Taillog*>(&input) != nullptr) return InputKind::kTextFile;
  if (dynamic_cast<const input::Tailcsv*>(&input) != nullptr) return InputKind::kCsvFile;
  if (dynamic_cast<const input::Winevtlog*>(&input) != nullptr) return InputKind::kEventChannel;
  return InputKind::kOther;
}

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
  const InputKind kind = kindOf(*entry.input);
  switch (kind) {
    case InputKind::kTextFile: {
      const auto& tail = static_cast<const input::Taillog&>(*entry.input);
      agentlog::warning(fmt::format("There was an error while listening to file {}: {}", tail.Path,
                                    message.Err.message()));
      Result<FileStatus> status = statFile(tail.Path);
      if (!status.ok()) {
        agentlog::debug(fmt::format("Unable to find the file: {}. Error: {}", tail.Path,
                                    status.error().message()));
        agentlog::warning(
            fmt::format("Unable to find the file: {}. The file will no longer be read", tail.Path));
        removePosition(tail);
        forgetFollowed(tail.Path, message.Id);
        return;
      }
      if (!status->isRegular) {
        // What replaced the file may be a FIFO, whose opening would hold
        // the routine, and every stop, until a writer came.
        agentlog::info(fmt::format(
            "File {} is no longer a regular file. The file will no longer be read", tail.Path));
        removePosition(tail);
        forgetFollowed(tail.Path, message.Id);
        return;
      }
      if (!maxDeltaAllows(tail.MaxDelta, status->modified)) {
        agentlog::info(fmt::format(
            "LastEditTime of file {} has exceeded maxdelta. The file will no longer be read",
            tail.Path));
        removePosition(tail);
        forgetFollowed(tail.Path, message.Id);
        return;
      }
      agentlog::info(fmt::format("Trying to restart routine for file {} for the {} time...",
                                 tail.Path, entry.retry));
      break;
    }
    case InputKind::kCsvFile: {
      const auto& csv = static_cast<const input::Tailcsv&>(*entry.input);
      agentlog::error(fmt::format("There was an error while listening to CSV file {}: {}", csv.Path,
                                  message.Err.message()));
      agentlog::warning(
          fmt::format("Trying to restart monitoring routine for CSV file {} for the {} time...",
                      csv.Path, entry.retry));
      break;
    }
    case InputKind::kEventChannel: {
      const auto& channel = static_cast<const input::Winevtlog&>(*entry.input);
      agentlog::error(
          fmt::format("There was an error while listening to windows event channel {}: {}",
                      channel.Channel, message.Err.message()));
      agentlog::warning(
          fmt::format("Trying to restart monitoring routine on channel {} for the {} time...",
                      channel.Channel, entry.retry));
      break;
    }
    case InputKind::kOther:
      agentlog::error(fmt::format("Routine {} failed: {}", message.Id, message.Err.message()));
      break;
  }
  entry.generation = generation_;
  host_.restartInput(message.Id, entry.input, backOffDelay(kind, entry.retry));
}

void Supervisor::manageRecover(const std::string& id) {
  auto found = attemptsMap_.find(id);
  if (found == attemptsMap_.end()) return;
  found->second.retry = 0;
  const input::Input& input = *found->second.input;
  switch (kindOf(input)) {
    case InputKind::kTextFile:
      agentlog::info(fmt::format("Successfully recovered tail file {}.",
                                 static_cast<const input::Taillog&>(input).Path));
      break;
    case InputKind::kCsvFile:
      agentlog::info(fmt::format("Successfully recovered csv tail file {}.",
                                 static_cast<const input::Tailcsv&>(input).Path));
      break;
    case InputKind::kEventChannel:
      agentlog::info(fmt::format("Successfully recovered windows channel {}.",
                                 static_cast<const input::Winevtlog&>(input).Channel));
      break;
    case InputKind::kOther:
      break;
  }
}

void Supervisor::closeOutputs(std::uint64_t generation) {
  // The routines of a "tail" entry share their outputs: each closes once.
  std::set<output::Output*> closed;
  for (const auto& [id, entry] : attemptsMap_) {
    if (entry.generation != generation) continue;
    const input::Common* common = commonOf(*entry.input);
    if (common == nullptr) continue;
    for (const auto& [tag, list] : common->Output) {
      for (const std::shared_ptr<output::Output>& out : list) {
        if (closed.insert(out.get()).second) out->Close();
      }
    }
  }
}

}  // namespace pelto
