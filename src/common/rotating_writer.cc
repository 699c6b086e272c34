#include "common/rotating_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "common/utf8_path.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::string_view kGzip = ".gz";

// The files carry shipped records (and the agent log, at debug level, does
// too): the group may read them, others nothing, whatever the umask allows.
constexpr int kFileMode = 0640;

// A file another user owns cannot be narrowed but may still be written;
// opening it reports what matters.
void createOrNarrow(const fs::path& path) {
  (void)platform::createOrNarrowFile(fromPath(path), kFileMode);
}

std::string lastErrno() { return std::error_code(errno, std::generic_category()).message(); }

// "logs.txt" -> {"logs", ".txt"}; the extension starts at the last dot, even a
// leading one (".txt" -> {"", ".txt"}), so copies of dot-files sort together.
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

constexpr std::size_t kStampLength = 23;  // 2024-01-29T17-09-12.000

std::string formatStamp(system_clock::time_point when) {
  using namespace std::chrono;
  auto ms = floor<milliseconds>(when);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d-%02d-%02d.%03d", int{ymd.year()},
                unsigned{ymd.month()}, unsigned{ymd.day()}, static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buffer;
}

std::optional<system_clock::time_point> parseStamp(std::string_view s) {
  using namespace std::chrono;
  if (s.size() != kStampLength) return std::nullopt;
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      value = value * 10 + (s[i] - '0');
    }
    return value;
  };
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
       sec = number(17, 2), ms = number(20, 3);
  if (!y || !mo || !d || !h || !mi || !sec || !ms) return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  return sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*sec} + milliseconds{*ms};
}

// `path` rotated at `when`; a `sequence` above 0 tells apart copies rotated in
// the same millisecond: logs-2024-01-29T17-09-12.000-1.txt.
std::string copyPath(const std::string& path, system_clock::time_point when, int sequence) {
  std::string name = fromPath(toPath(path).filename());
  auto [prefix, ext] = splitExtension(name);
  std::string copy = prefix + "-" + formatStamp(when);
  if (sequence > 0) copy += "-" + std::to_string(sequence);
  // The directory part is kept as written, separators included.
  return path.substr(0, path.size() - name.size()) + copy + ext;
}

struct Copy {
  system_clock::time_point when;
  int sequence = 0;
  fs::path plain;  // the uncompressed name, whether or not it exists
  bool hasPlain = false;
  bool hasGzip = false;
};

// Reads a rotated copy's name back: the stamp and the optional sequence.
std::optional<std::pair<system_clock::time_point, int>> parseMiddle(std::string_view middle) {
  if (middle.size() < kStampLength) return std::nullopt;
  auto when = parseStamp(middle.substr(0, kStampLength));
  if (!when) return std::nullopt;
  std::string_view rest = middle.substr(kStampLength);
  if (rest.empty()) return std::make_pair(*when, 0);
  if (rest.size() < 2 || rest.size() > 10 || rest[0] != '-') return std::nullopt;
  int sequence = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    sequence = sequence * 10 + (c - '0');
  }
  return std::make_pair(*when, sequence);
}

// The rotated copies of `path`, newest first. A copy present both plain and
// compressed (compression was interrupted) counts once.
std::vector<Copy> listCopies(const std::string& path) {
  fs::path p = toPath(path);
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  auto [prefix, ext] = splitExtension(fromPath(p.filename()));
  std::string head = prefix + "-";

  std::map<std::string, Copy> byName;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code typeEc;
    if (!entry.is_regular_file(typeEc)) continue;
    std::string name = fromPath(entry.path().filename());
    if (name.size() < head.size() || name.compare(0, head.size(), head) != 0) continue;
    // Try the name as a plain copy first: the extension itself may be ".gz".
    for (bool gzip : {false, true}) {
      std::string tail = gzip ? ext + std::string(kGzip) : ext;
      if (name.size() < head.size() + tail.size() ||
          name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        continue;
      }
      std::string_view middle(name);
      middle = middle.substr(head.size(), name.size() - head.size() - tail.size());
      auto parsed = parseMiddle(middle);
      if (!parsed) continue;
      std::string plainName = name.substr(0, name.size() - (gzip ? kGzip.size() : 0));
      Copy& copy = byName[plainName];
      copy.when = parsed->first;
      copy.sequence = parsed->second;
      copy.plain = dir / toPath(plainName);
      (gzip ? copy.hasGzip : copy.hasPlain) = true;
      break;
    }
  }
  std::vector<Copy> copies;
  for (auto& [name, copy] : byName) copies.push_back(std::move(copy));
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return std::tie(a.when, a.sequence) > std::tie(b.when, b.sequence);
  });
  return copies;
}

fs::path gzipPath(const fs::path& plain) {
  fs::path p = plain;
  p += toPath(kGzip);
  return p;
}

Error compressFile(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return Error("open " + fromPath(source) + ": " + lastErrno());
  createOrNarrow(target);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return Error("open " + fromPath(target) + ": " + lastErrno());

  z_stream z{};
  // 15 window bits, +16 for a gzip header and trailer instead of zlib's.
  // The fastest level: a busy debug file rotates every few seconds, and on
  // log text it compresses at about twice the speed of the default level
  // for copies about a quarter larger, leaving the core to the shipping.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("compress " + fromPath(source) + ": deflateInit2 failed");
  }
  std::vector<char> input(1 << 16), output(1 << 16);
  Error failure;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH && !failure) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    if (in.bad()) {
      failure = Error("read " + fromPath(source) + ": " + lastErrno());
      break;
    }
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(in.gcount());
    do {
      z.next_out = reinterpret_cast<Bytef*>(output.data());
      z.avail_out = static_cast<uInt>(output.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        failure = Error("compress " + fromPath(source) + ": deflate failed");
        break;
      }
      out.write(output.data(), static_cast<std::streamsize>(output.size() - z.avail_out));
      if (!out) {
        failure = Error("write " + fromPath(target) + ": " + lastErrno());
        break;
      }
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  out.close();
  if (!failure && !out) failure = Error("write " + fromPath(target) + ": " + lastErrno());
  std::error_code ec;
  if (failure) {
    fs::remove(target, ec);
    return failure;
  }
  fs::permissions(target, fs::status(source, ec).permissions(), ec);
  return Error();
}

void report(const std::string& path, const std::string& message) {
  std::string line = "rotating writer " + path + ": " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string rotatedCopyPath(const std::string& path, system_clock::time_point when) {
  return copyPath(path, when, 0);
}

RotatingWriter::RotatingWriter(std::string path, Options options, Clock clock)
    : path_(std::move(path)),
      options_(options),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {}

RotatingWriter::~RotatingWriter() {
  close();
  {
    std::lock_guard lock(workerMu_);
    stopping_ = true;
  }
  workerWake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Error RotatingWriter::write(std::string_view entry) {
  std::lock_guard lock(mu_);
  if (Error err = flushLocked()) return err;
  return writeLocked(entry);
}

Error RotatingWriter::append(std::string_view entry) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (held_.size() + entry.size() > kHoldBytes) {
      if (Error err = flushLocked()) return err;
      if (entry.size() >= kHoldBytes) return writeLocked(entry);
    }
    first = held_.empty();
    held_.append(entry);
  }
  if (first) requestFlush();
  return Error();
}

Error RotatingWriter::flush() {
  std::lock_guard lock(mu_);
  return flushLocked();
}

Error RotatingWriter::flushLocked() {
  if (held_.empty()) return Error();
  // Whole entries only, in one write: the rotation check sees the block as
  // one entry, so the file may stop a little short of maxBytes. A block that
  // failed stays held: its entries were accepted, and whoever flushes next
  // learns that they are not written yet.
  if (Error err = writeLocked(held_)) return err;
  held_.clear();
  return Error();
}

Error RotatingWriter::writeLocked(std::string_view entry) {
  if (!file_.is_open()) {
    if (Error err = openLocked(entry.size())) return err;
  }
  // An entry longer than the limit goes into a file of its own: nothing
  // is rotated away from under it when the file is empty already.
  if (size_ > 0 && size_ + entry.size() > options_.maxBytes) {
    if (Error err = rotateLocked()) return err;
  }
  if (lineOpen_) {
    file_.write("\n", 1);
    if (!file_) return failedWriteLocked("\n");
    lineOpen_ = false;
    ++size_;
  }
  // The stream is unbuffered: one entry is one write to a file opened for
  // appending, so writers sharing the path do not split each other's entries.
  file_.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  if (!file_) return failedWriteLocked(entry);
  size_ += entry.size();
  return Error();
}

Error RotatingWriter::failedWriteLocked(std::string_view entry) {
  Error err("write " + path_ + ": " + lastErrno());
  file_.close();
  file_.clear();
  // A short write (the disk filled up midway) left the entry's head in the
  // file: a line that a later entry would complete with its own text. The
  // bytes past size_ are ours alone as long as there are no more of them
  // than the entry has; then they go.
  fs::path p = toPath(path_);
  std::error_code ec;
  const std::uintmax_t now = fs::file_size(p, ec);
  if (!ec && now > size_ && now <= size_ + entry.size()) {
    fs::resize_file(p, size_, ec);
    if (ec) lineOpen_ = true;
  }
  // The size is read back when the file is opened again.
  return err;
}

void RotatingWriter::close() {
  std::lock_guard lock(mu_);
  if (Error err = flushLocked()) report(path_, err.message());
  if (file_.is_open()) file_.close();
  file_.clear();
}

Error RotatingWriter::openLocked(std::uint64_t nextWrite) {
  fs::path p = toPath(path_);
  if (p.has_parent_path()) {
    if (Error err = platform::makeDirectories(fromPath(p.parent_path()))) {
      return Error("create directory " + fromPath(p.parent_path()) + ": " + err.message());
    }
  }
  std::error_code ec;
  std::uintmax_t size = fs::file_size(p, ec);
  if (!ec && size > 0 && size + nextWrite > options_.maxBytes) return rotateLocked();
  return openNewLocked();
}

Error RotatingWriter::openNewLocked() {
  fs::path p = toPath(path_);
  std::error_code ec;
  createOrNarrow(p);
  file_.clear();
  file_.rdbuf()->pubsetbuf(nullptr, 0);
  file_.open(p, std::ios::binary | std::ios::app);
  if (!file_.is_open()) {
    Error err("open " + path_ + ": " + lastErrno());
    file_.clear();
    return err;
  }
  std::uintmax_t size = fs::file_size(p, ec);
  size_ = ec ? 0 : size;
  return Error();
}

Error RotatingWriter::rotateLocked() {
  if (file_.is_open()) file_.close();
  file_.clear();
  system_clock::time_point when = clock_();
  fs::path target;
  std::error_code ec;
  for (int sequence = 0;; ++sequence) {
    target = toPath(copyPath(path_, when, sequence));
    if (!fs::exists(target, ec) && !fs::exists(gzipPath(target), ec)) break;
  }
  fs::rename(toPath(path_), target, ec);
  if (ec) return Error("rotate " + path_ + ": " + ec.message());
  lineOpen_ = false;  // whatever was cut short went with the copy
  if (Error err = openNewLocked()) return err;
  requestMaintenance();
  return Error();
}

bool RotatingWriter::startWorkerLocked() {
  if (worker_.joinable()) return true;
  try {
    worker_ = std::thread([this] {
      platform::keepStopSignalsAway();
      maintenanceLoop();
    });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void RotatingWriter::requestMaintenance() {
  std::unique_lock lock(workerMu_);
  if (!startWorkerLocked()) {
    // No thread to spare: do the work now, the caller only waits longer.
    lock.unlock();
    maintain();
    return;
  }
  workPending_ = true;
  lock.unlock();
  workerWake_.notify_one();
}

void RotatingWriter::requestFlush() {
  std::unique_lock lock(workerMu_);
  if (!startWorkerLocked()) {
    // No thread to spare: nothing is held back.
    lock.unlock();
    flushInBackground();
    return;
  }
  flushPending_ = true;
  lock.unlock();
  workerWake_.notify_one();
}

void RotatingWriter::flushInBackground() {
  std::lock_guard lock(mu_);
  Error err = flushLocked();
  // Nobody waits on this write: its failure goes where an operator looks,
  // once for a run of them, as every flush until the disk has room again
  // would fail the same way. The entries stay held for the next attempt.
  if (err && !backgroundFailing_) report(path_, err.message());
  backgroundFailing_ = static_cast<bool>(err);
}

void RotatingWriter::maintenanceLoop() {
  std::unique_lock lock(workerMu_);
  for (;;) {
    workerWake_.wait(lock, [this] { return workPending_ || flushPending_ || stopping_; });
    if (flushPending_) {
      // Entries appended meanwhile join the held block. A stopping writer
      // has written what it held in close().
      workerWake_.wait_for(lock, kHoldDelay, [this] { return stopping_; });
      flushPending_ = false;
      lock.unlock();
      flushInBackground();
      lock.lock();
      continue;
    }
    // Pending work is done before stopping, so no rotated copy is left
    // uncompressed by a writer that is destroyed right after rotating.
    if (workPending_) {
      workPending_ = false;
      lock.unlock();
      maintain();
      lock.lock();
      continue;
    }
    return;
  }
}

void RotatingWriter::maintain() {
  try {
    std::vector<Copy> copies = listCopies(path_);
    std::size_t keep = copies.size();
    if (options_.maxBackups > 0) keep = std::min(keep, std::size_t(options_.maxBackups));
    if (options_.maxAgeDays > 0) {
      auto cutoff = clock_() - std::chrono::days(options_.maxAgeDays);
      // Newest first: the first copy older than the cut-off ends the kept ones.
      keep = std::find_if(copies.begin(), copies.begin() + keep,
                          [&](const Copy& c) { return c.when < cutoff; }) -
             copies.begin();
    }
    std::error_code ec;
    for (std::size_t i = keep; i < copies.size(); ++i) {
      if (copies[i].hasPlain && !fs::remove(copies[i].plain, ec) && ec) {
        report(path_, "remove " + fromPath(copies[i].plain) + ": " + ec.message());
      }
      if (copies[i].hasGzip && !fs::remove(gzipPath(copies[i].plain), ec) && ec) {
        report(path_, "remove " + fromPath(gzipPath(copies[i].plain)) + ": " + ec.message());
      }
    }
    if (!options_.compress) return;
    for (std::size_t i = 0; i < keep; ++i) {
      if (!copies[i].hasPlain) continue;
      if (Error err = compressFile(copies[i].plain, gzipPath(copies[i].plain))) {
        report(path_, err.message());
        continue;
      }
      if (!fs::remove(copies[i].plain, ec) && ec) {
        report(path_, "remove " + fromPath(copies[i].plain) + ": " + ec.message());
      }
    }
  } catch (const std::exception& e) {
    report(path_, e.what());
  } catch (...) {
    report(path_, "clean-up failed");
  }
}

}  // namespace pelto
