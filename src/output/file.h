// The debug file output: one line per record, "level=info msg=" and the
// record's JSON text, in a size-rotating file of the debug directory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/log_object.h"
#include "common/rotating_writer.h"
#include "output/output.h"

namespace pelto::output {

// The file a debug output writes: the last element of `fileName` (after its
// last slash or backslash) in `directory`, its extension replaced by ".txt".
// "app.log" -> <directory>/app.txt, "C:\logs\a.b.csv" -> a.b.txt, "Security"
// -> Security.txt, ".hidden" -> .txt.
std::string buildPathDebugDir(std::string_view directory, std::string_view fileName);

class File final : public Output {
 public:
  // The limits of the debug file and its rotated copies.
  static constexpr RotatingWriter::Options kWriterOptions{5 * 1048576, 3, 72, true};

  // `filename` as configured; `debugDir` the agent's debug directory.
  File(std::string filename, std::string debugDir);

  const std::string& Filename() const { return filename_; }
  const std::string& DebugDir() const { return debugDir_; }

  // Takes the writer of buildPathDebugDir(DebugDir(), Filename()), replacing
  // any earlier one, and switches the agent log to reporting the calling
  // function and file. All File objects on one path share one writer, so
  // their lines never mix and the file rotates once. Opens nothing, so never
  // fails: the file (and any missing directory) is made at the first write.
  Error Open() override;

  // Adds "machine_id" and "fileName" when not empty and writes the record as
  // one line. The line may be held back in memory for a few milliseconds, to
  // be written with the lines after it: one system call per line would cost
  // more than all the rest of a line's way through the agent. Fails when the
  // record cannot be encoded, and when the file cannot take the line (a full
  // disk): the line is then not in the file, nor will it be. A line longer
  // than the file's size limit is written whole into a file of its own.
  Error Send(LogObject& record, const TimePoint& time, const std::string& tag,
             const std::string& machineId, const std::string& fileName) override;
  // The receipt runs as Send returns: a line is as good as in the file then
  // (Flush reports when the file cannot take it, and inputs flush before
  // they store a position).
  using Output::Send;

  // Writes the lines held back (of every File on the path); fails, keeping
  // them for the next attempt, when the file cannot take them. The agent log
  // hears of the first failure and of the first write that works after it,
  // not of every failed line.
  Error Flush() override;

  // Closes the file (for every File on the path); a later Send opens it
  // again and appends.
  void Close() override;

 private:
  struct Target;  // the writer of one path, shared by its File objects
  static std::shared_ptr<Target> targetFor(const std::string& path);
  std::shared_ptr<Target> target() const;
  // Counts a record Send could not write; returns `err`.
  Error failed(Error err) const;

  const std::string filename_;
  const std::string debugDir_;

  mutable std::mutex mu_;  // guards target_; never held while writing
  std::shared_ptr<Target> target_;
};

}  // namespace pelto::output
