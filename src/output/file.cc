#include "output/file.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <utility>

#include "common/agent_log.h"
#include "common/json_writer.h"
#include "platform/paths.h"

namespace pelto::output {
namespace {

constexpr std::string_view kLinePrefix = "level=info msg=";

// Every File on one path writes through one writer. Appends through separate
// handles are not atomic on Windows, where lines of two writers would
// overwrite each other, and separate writers would each rotate the file.
std::shared_ptr<RotatingWriter> writerFor(const std::string& path) {
  static std::mutex mu;
  static auto& writers = *new std::map<std::string, std::weak_ptr<RotatingWriter>>();
  std::lock_guard lock(mu);
  std::erase_if(writers, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = writers.find(path); it != writers.end()) {
    if (std::shared_ptr<RotatingWriter> writer = it->second.lock()) return writer;
  }
  auto writer = std::make_shared<RotatingWriter>(path, File::kWriterOptions);
  writers[path] = writer;
  return writer;
}

// A line the file cannot take is reported on standard error and dropped:
// the routine goes on, and the agent log may live on the same disk.
void reportFailure(const std::string& path, const Error& err) {
  std::string report = "debug file " + path + ": " + err.message() + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
}

}  // namespace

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

void File::SetLogger() {
  std::shared_ptr<RotatingWriter> fresh = writerFor(buildPathDebugDir(debugDir_, filename_));
  {
    std::lock_guard lock(mu_);
    writer_ = std::move(fresh);
  }
  agentlog::setReportCaller(true);
}

Error File::Send(LogObject& record, const TimePoint&, const std::string&,
                 const std::string& machineId, const std::string& fileName) {
  if (!machineId.empty()) record.set("machine_id", machineId);
  if (!fileName.empty()) record.set("fileName", fileName);
  std::string line;
  line.reserve(256);
  line += kLinePrefix;
  if (Error err = json::appendObject(line, record)) return err;
  line += '\n';

  std::shared_ptr<RotatingWriter> current = writer();
  if (current == nullptr) return Error("debug file output used before SetLogger");
  if (line.size() > kWriterOptions.maxBytes) {
    // The file could never hold it; say so where an operator looks.
    agentlog::error(
        fmt::format("debug file {}: record not written: its line of {} bytes is "
                    "longer than the file size limit of {} bytes",
                    current->path(), line.size(), kWriterOptions.maxBytes));
    return Error();
  }
  if (Error err = current->append(line)) reportFailure(current->path(), err);
  return Error();
}

void File::Flush() {
  std::shared_ptr<RotatingWriter> current = writer();
  if (current == nullptr) return;
  if (Error err = current->flush()) reportFailure(current->path(), err);
}

void File::Close() {
  std::shared_ptr<RotatingWriter> current = writer();
  if (current != nullptr) current->close();
}

std::shared_ptr<RotatingWriter> File::writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

}  // namespace pelto::output
