/*
 * Implements the end-to-end harness: AgentRun runs the agent binary as a child process with "-dir
 * base" and "-conf conf.json", judges its state by re-reading base/logs.txt and
 * base/debug_directory, and ends it with SIGTERM or SIGKILL. LineWriter appends numbered lines on
 * its own thread and counts them under a mutex. countLines turns collected records back into
 * per-file line counts, which allArrived and checkDelivery compare with LineWriter::written(). The
 * configuration must be written before start(), and written() should be read after stop() so that
 * no further line follows.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "e2e/agent_harness.h"

namespace pelto::e2e {

using namespace std::chrono_literals;

namespace {

// Joins suite and test names, e.g. "OutageTest-Lines...", so each test gets its own root prefix;
// it needs a test to be running.
std::string testName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "-" + info->name();
}

}  // namespace

AgentRun::AgentRun() : root_("pelto-e2e-" + testName()) {}

AgentRun::~AgentRun() {
  child_.reset();  // kills an agent still running, before its directory goes
}

fs::path AgentRun::dir(const std::string& name) const {
  fs::create_directories(root() / name);
  return root() / name;
}

void AgentRun::writeConf(const nlohmann::json& configuration) const {
  // trunc replaces the whole previous configuration, so a second call is seen by the agent as a
  // change of the file.
  std::ofstream(conf(), std::ios::binary | std::ios::trunc) << configuration.dump(2);
}

std::string AgentRun::start() {
  if (child_ != nullptr) return "already running";
  auto child = std::make_unique<ChildProcess>();
  // The child stays local until it has started, so a failed start leaves running() false.
  const std::string failed =
      child->start(PELTO_BINARY, {"-dir", base().string(), "-conf", conf().string()});
  if (!failed.empty()) return failed;
  child_ = std::move(child);
  // logs.txt keeps the lines of earlier runs, so the start line is counted per start: after a kill
  // and a second start, starts_ is 2 and the wait needs two occurrences.
  ++starts_;
  // The main routine launches the routines right after this line.
  if (!waitForLog("[+] Pelto's configuration file set to: ", starts_)) {
    return "the agent did not log its start:\n" + log() + child_->err();
  }
  return "";
}

std::string AgentRun::stop() {
  if (child_ == nullptr) return "not running";
  ::kill(child_->pid(), SIGTERM);
  // child_ is reset below whatever the outcome, so running() is false after stop() even when it
  // reports a failure.
  const bool ended = child_->waitForExit(60s);
  std::string failure;
  if (!ended) {
    failure = "no exit within 60 s of SIGTERM";
  } else if (child_->exitStatus() != 0) {
    failure = "exit status " + std::to_string(child_->exitStatus()) + ": " + child_->err();
  }
  child_.reset();
  return failure;
}

void AgentRun::kill() {
  if (child_ == nullptr) return;
  ::kill(child_->pid(), SIGKILL);
  child_->waitForExit(60s);
  child_.reset();
}

void AgentRun::collectOutput() {
  // No agent prints this: the call only reads what is ready.
  if (child_ != nullptr) child_->waitForOutput("\x01", std::chrono::milliseconds(1));
}

std::string AgentRun::log() const {
  // A missing log file yields an empty string.
  std::ifstream in(base() / "logs.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t AgentRun::countInLog(const std::string& text) const {
  const std::string l = log();
  std::size_t found = 0;
  // The search resumes past each match, so overlapping matches count once: "aa" in "aaa" gives 1.
  for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) {
    ++found;
  }
  return found;
}

bool AgentRun::waitForLog(const std::string& text, std::size_t times,
                          std::chrono::milliseconds timeout) const {
  // Each poll re-reads the whole log file.
  return eventually([&] { return countInLog(text) >= times; }, timeout);
}

std::vector<nlohmann::json> AgentRun::debugRecords(const std::string& name) const {
  std::vector<nlohmann::json> records;
  std::ifstream in(base() / "debug_directory" / name, std::ios::binary);
  const std::string prefix = "level=info msg=";
  for (std::string line; std::getline(in, line);) {
    // A line without the prefix fails the test but reading goes on; a prefixed line holding
    // invalid JSON makes parse throw.
    if (line.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "debug line without its prefix: " << line;
      continue;
    }
    records.push_back(nlohmann::json::parse(line.substr(prefix.size())));
  }
  return records;
}

AgentRun::DebugLines AgentRun::debugLines(const std::string& name) const {
  DebugLines lines;
  std::ifstream in(base() / "debug_directory" / name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  const std::string prefix = "level=info msg=";
  std::size_t begin = 0;
  // Only text ending in '\n' counts as a line; for "A\nB", "A" is judged and "B" becomes
  // unfinished.
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       begin = end + 1, end = text.find('\n', begin)) {
    const std::string line = text.substr(begin, end - begin);
    nlohmann::json record;
    if (line.rfind(prefix, 0) == 0) {
      // With exceptions off, invalid JSON gives a discarded value, which is not an object and so
      // lands in corrupt, like a line without the prefix.
      record = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
    }
    if (record.is_object()) {
      lines.records.push_back(std::move(record));
    } else {
      lines.corrupt.push_back(line);
    }
  }
  lines.unfinished = text.substr(begin);
  return lines;
}

std::size_t AgentRun::debugLineCount(const std::string& name) const {
  std::ifstream in(base() / "debug_directory" / name, std::ios::binary);
  // Counts newline bytes only; a missing file gives 0 and a last line without '\n' is not counted.
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

std::vector<Shipped> shipped(const testsupport::TestCollector& collector) {
  std::vector<Shipped> all;
  for (const testsupport::CollectedRecord& r : collector.acknowledgedRecords()) {
    all.push_back({r.tag, nlohmann::json::parse(r.json)});
  }
  return all;
}

namespace {

// Padding makes the lines the size of ordinary log lines.
std::string numberedLine(const std::string& name, int number) {
  return name + " " + std::to_string(number) + " " + std::string(80, 'x') + "\n";
}

}  // namespace

LineWriter::LineWriter(std::vector<fs::path> files, std::chrono::milliseconds every, int backlog)
    : files_(std::move(files)), every_(every) {
  for (const fs::path& f : files_) {
    const std::string name = f.filename().string();
    std::string lines;
    // Backlog lines are numbered 0 to backlog-1 and written at once; written_ starts at backlog so
    // the thread goes on from there.
    for (int number = 0; number < backlog; ++number) lines += numberedLine(name, number);
    std::ofstream(f, std::ios::binary | std::ios::app) << lines;
    written_[name] = backlog;
  }
  // The thread starts only after written_ holds every file, so run() never reads a count the
  // constructor is still setting.
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() { stop(); }

void LineWriter::stop() {
  // run() ends after finishing its current pass and sleep, up to `every` later; joinable() makes
  // the destructor's second call a no-op.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::map<std::string, int> LineWriter::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

void LineWriter::run() {
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    for (const fs::path& f : files_) {
      const std::string name = f.filename().string();
      int number;
      {
        std::lock_guard lock(mu_);
        // The count rises only after the append, so written() never reports a line that is not yet
        // in the file.
        number = written_[name];
      }
      // Whole lines in one write, as an application's logger writes them.
      std::ofstream(f, std::ios::binary | std::ios::app) << numberedLine(name, number);
      std::lock_guard lock(mu_);
      ++written_[name];
    }
    next += every_;
    // Sleeping until a fixed schedule keeps the pace steady; a pass that runs late makes
    // sleep_until return at once so the writer catches up.
    std::this_thread::sleep_until(next);
  }
}

LineCounts countLines(const testsupport::TestCollector& collector) {
  std::vector<nlohmann::json> records;
  for (Shipped& s : shipped(collector)) records.push_back(std::move(s.record));
  return countLines(records);
}

LineCounts countLines(const std::vector<nlohmann::json>& records) {
  LineCounts counts;
  for (const nlohmann::json& record : records) {
    std::istringstream message(record.value("message", ""));
    std::string file;
    int number = -1;
    // Only messages that start with a word and an integer count: "a.log 7 xxx" adds one to
    // counts["a.log"][7], and other records are skipped.
    if (message >> file >> number) ++counts[file][number];
  }
  return counts;
}

bool allArrived(const LineCounts& counts, const std::map<std::string, int>& written) {
  for (const auto& [file, lines] : written) {
    auto found = counts.find(file);
    // found is only dereferenced when lines > 0, and in that case a missing file has already
    // returned false.
    if (lines > 0 && found == counts.end()) return false;
    for (int i = 0; i < lines; ++i) {
      if (!found->second.contains(i)) return false;
    }
  }
  return true;
}

namespace {

// "3, 10-49, 51" from ascending numbers; at most a few ranges, then "...".
std::string ranges(const std::vector<int>& numbers) {
  std::ostringstream text;
  int shown = 0;
  // shown counts ranges; the ninth range is replaced by ", ...". For {3, 10, 11, 12, 51} the text
  // is "3, 10-12, 51".
  for (std::size_t i = 0; i < numbers.size(); ++shown) {
    std::size_t last = i;
    while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
    if (shown == 8) {
      text << ", ...";
      break;
    }
    text << (shown == 0 ? "" : ", ") << numbers[i];
    if (last > i) text << "-" << numbers[last];
    i = last + 1;
  }
  return text.str();
}

}  // namespace

std::string checkDelivery(const LineCounts& counts, const std::map<std::string, int>& written,
                          int maxTwice) {
  std::ostringstream problems;
  for (const auto& [file, lines] : written) {
    auto found = counts.find(file);
    std::vector<int> lost, twice, more;
    for (int i = 0; i < lines; ++i) {
      // A file or line absent from counts counts as 0; lines at or past the written count are
      // never checked.
      const int n = found == counts.end() || !found->second.contains(i) ? 0 : found->second.at(i);
      if (n == 0) lost.push_back(i);
      if (n == 2) twice.push_back(i);
      if (n > 2) more.push_back(i);
    }
    if (!lost.empty()) {
      problems << file << ": " << lost.size() << " of " << lines << " lines lost (" << ranges(lost)
               << "); ";
    }
    if (!more.empty()) {
      problems << file << ": " << more.size() << " lines arrived more than twice (" << ranges(more)
               << "); ";
    }
    // Lost lines and lines that arrived more than twice are always reported; only lines that
    // arrived twice are allowed, up to maxTwice per file.
    if (static_cast<int>(twice.size()) > maxTwice) {
      problems << file << ": " << twice.size() << " lines arrived twice, at most " << maxTwice
               << " may (" << ranges(twice) << "); ";
    }
  }
  return problems.str();
}

}  // namespace pelto::e2e
