#include "output/file.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <utility>

#include "common/agent_log.h"
#include "common/json_writer.h"
#include "platform/paths.h"

namespace pelto::output {
namespace {

constexpr std::string_view kLinePrefix = "level=info msg=";

}  // namespace

struct File::Target {
  explicit Target(const std::string& path) : writer(path, File::kWriterOptions) {}

  // Tells the agent log when writing starts failing and when it works
  // again: a full disk fails every line, and one entry says all there is.
  Error noted(Error err) {
    const bool failed = static_cast<bool>(err);
    if (failing.exchange(failed) == failed) return err;
    if (failed) {
      agentlog::error(
          fmt::format("debug file {}: writing failed: {}; the lines not written are sent again "
                      "once it works",
                      platform::shownPath(writer.path()), err.message()));
    } else {
      agentlog::info(
          fmt::format("debug file {}: writing works again", platform::shownPath(writer.path())));
    }
    return err;
  }

  RotatingWriter writer;
  std::atomic<bool> failing{false};
};

// Every File on one path writes through one writer. Appends through separate
// handles are not atomic on Windows, where lines of two writers would
// overwrite each other, and separate writers would each rotate the file.
std::shared_ptr<File::Target> File::targetFor(const std::string& path) {
  static std::mutex mu;
  static auto& targets = *new std::map<std::string, std::weak_ptr<File::Target>>();
  std::lock_guard lock(mu);
  std::erase_if(targets, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = targets.find(path); it != targets.end()) {
    if (std::shared_ptr<File::Target> target = it->second.lock()) return target;
  }
  auto target = std::make_shared<File::Target>(path);
  targets[path] = target;
  return target;
}

std::string buildPathDebugDir(std::string_view directory, std::string_view fileName) {
  std::size_t slash = fileName.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  std::string path = platform::joinPath(directory, name);
  std::size_t lastSeparator = path.find_last_of("\\/");
  std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && (lastSeparator == std::string::npos || dot > lastSeparator)) {
    path.resize(dot);
  }
  return path + ".txt";
}

File::File(std::string filename, std::string debugDir)
    : filename_(std::move(filename)), debugDir_(std::move(debugDir)) {}

Error File::Open() {
  std::shared_ptr<Target> fresh = targetFor(buildPathDebugDir(debugDir_, filename_));
  {
    std::lock_guard lock(mu_);
    target_ = std::move(fresh);
  }
  agentlog::setReportCaller(true);
  return Error();
}

Error File::failed(Error err) const {
  if (metrics() != nullptr) metrics()->failed->add();
  return err;
}

Error File::Send(LogObject& record, const TimePoint&, const std::string&,
                 const std::string& machineId, const std::string& fileName) {
  stampOrigin(record, machineId, fileName);
  std::string line;
  line.reserve(256);
  line += kLinePrefix;
  if (Error err = json::appendObject(line, record)) return failed(std::move(err));
  line += '\n';

  std::shared_ptr<Target> current = target();
  if (current == nullptr) return failed(Error("debug file output used before SetLogger"));
  // A line merely held back has not been written: only Flush notes that
  // writing works again.
  if (Error err = current->writer.append(line)) return failed(current->noted(std::move(err)));
  if (metrics() != nullptr) metrics()->acknowledged->add();
  return Error();
}

Error File::Flush() {
  std::shared_ptr<Target> current = target();
  if (current == nullptr) return Error();
  return current->noted(current->writer.flush());
}

void File::Close() {
  std::shared_ptr<Target> current = target();
  if (current != nullptr) current->writer.close();
}

std::shared_ptr<File::Target> File::target() const {
  std::lock_guard lock(mu_);
  return target_;
}

}  // namespace pelto::output
