// The store behind the Linux stand-in event log: one append-only file per
// channel in one directory, written by any number of processes at once
// (`pelto-eventlog`, tests, benchmarks) and read by the stand-in's
// subscriptions.
//
// Directory: the environment variable PELTO_EVENTLOG_DIR, else
// /var/lib/pelto-eventlog on Linux and C:\ProgramData\pelto-eventlog (on the
// system drive) on Windows. A system-wide default, like the event log it
// stands in for: the agent running as a service and an operator writing
// test events as another user meet in the same place without agreeing on a
// variable first (a service sees its service manager's environment, not
// the operator's). Where the default is not writable, set the variable for
// both.
//
// Files: channel names are case-insensitive, as on Windows; the name is
// folded to lower case and percent-encoded (every byte but ASCII letters,
// digits, "-", "_" and a "." that is not the first byte), then ".events" is
// appended: "Microsoft-Windows-Sysmon/Operational" is stored in
// "microsoft-windows-sysmon%2Foperational.events".
//
// Records: one line per event, tab-separated fields with backslash escapes
// (see encodeRecord). A record without a user SID, named data or
// RenderingInfo is written in the first layout, which every reader of the
// store reads; the others in the second, which adds those at the end. A writer appends the whole
// line with one write at the file's end while it holds an exclusive lock on the file (flock() on
// Linux; on Windows LockFileEx on a byte far past any data, so that the lock never bars reading);
// it reads the last record id under the same lock, so ids are assigned in order per channel however
// many writers there are, on either platform. Readers take only complete lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelto::platform::eventstore {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000;

struct EventRecord {
  std::uint64_t recordId = 0;  // assigned by the writer
  std::int64_t fileTime = 0;   // time created; the writer's clock when 0
  std::string channel;         // as the writer named it
  std::string provider;
  std::uint16_t eventId = 0;
  std::optional<std::uint16_t> qualifiers;  // classic providers only
  std::uint8_t level = 4;                   // 4: information
  std::uint16_t task = 0;
  std::uint8_t opcode = 0;
  std::string keywords;         // keyword names separated by ","
  std::uint32_t processId = 0;  // the writer's when 0
  std::uint32_t threadId = 0;   // the writer's when 0
  std::string computer;         // the host name when empty
  std::uint8_t version = 0;
  bool hasMetadata = true;  // false: the provider has no publisher metadata
  std::string message;      // the formatted message, "\r\n" between lines
  std::string userSid;      // the SID the event was logged under ("S-1-5-18"); "" for none
  // The event's named data (EventData), in order; when empty, the message
  // is the event's one unnamed data item.
  std::vector<std::pair<std::string, std::string>> data;
  // Carries RenderingInfo with its texts, as events forwarded from another
  // host do.
  bool forwarded = false;

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// PELTO_EVENTLOG_DIR, else the default above.
std::string storeDirectory();
// The platform's default above.
std::string defaultStoreDirectory();

// The file name of a channel (no directory); see above.
std::string channelFileName(std::string_view channel);

// Application, Security, Setup and System exist without a file, as on every
// Windows host; any other channel exists once something was written to it.
bool isStandardChannel(std::string_view channel);

// The keyword mask of comma-separated keyword names: the standard names
// ("Audit Success", "Audit Failure", "Classic", "Response Time", "WDI Diag",
// "SQM", "Correlation Hint") have their usual bits; other names add none.
std::uint64_t keywordMask(std::string_view names);

// One line, "\n" included. Backslash, tab, line feed and carriage return in
// texts are written as \\, \t, \n and \r, so that a line holds one record.
std::string encodeRecord(const EventRecord& record);
// The inverse of encodeRecord for a line without its "\n".
Result<EventRecord> decodeRecord(std::string_view line);

// UTF-8 to UTF-16 (invalid bytes become U+FFFD), without a terminating zero.
std::u16string toUtf16(std::string_view text);

// --- File access (one implementation per platform) ---

// Whether a file (or directory) exists at `path`.
bool fileExists(const std::string& path);

// Appends one event to its channel's file, creating the directory and the
// file when missing; fills recordId, fileTime, processId, threadId and
// computer as described above and returns the record id.
Result<std::uint64_t> appendEvent(const std::string& directory, EventRecord& record);

// Appends many events to one channel, keeping the file open and the last id
// in memory between appends (another writer's append is noticed by the
// size of the file). For tools that write in bulk.
class ChannelWriter {
 public:
  ChannelWriter(std::string directory, std::string channel);
  ~ChannelWriter();
  ChannelWriter(const ChannelWriter&) = delete;
  ChannelWriter& operator=(const ChannelWriter&) = delete;

  // As appendEvent; record.channel is set to this writer's channel.
  Result<std::uint64_t> append(EventRecord& record);

 private:
  std::string directory_;
  std::string channel_;
  std::string path_;
  std::intptr_t file_ = -1;      // a descriptor on Linux, a HANDLE on Windows
  std::int64_t knownSize_ = -1;  // file size after our last append
  std::uint64_t knownLastId_ = 0;
};

// Reads a channel's file from a byte offset onwards, a batch of complete
// lines per call. The file may not exist yet; it is opened when it appears.
class ChannelReader {
 public:
  explicit ChannelReader(std::string path);
  ~ChannelReader();
  ChannelReader(const ChannelReader&) = delete;
  ChannelReader& operator=(const ChannelReader&) = delete;

  // Where the next line starts; moved past every line read.
  std::int64_t offset() const { return offset_; }
  // The offset just past the last complete line now in the file, read
  // under a shared lock so that no writer is half-way through a line.
  std::int64_t endOfCompleteLines();
  // Starts at the first record whose id is above `recordId`, or at the end
  // when there is none. True when the record `recordId` itself is there.
  bool seekAfterRecord(std::uint64_t recordId);
  // Whether the channel's file was found shorter than the offset (cleared)
  // since the last call; the reading went on from its start.
  bool takeCleared() {
    const bool was = cleared_;
    cleared_ = false;
    return was;
  }
  void seek(std::int64_t offset);

  // Appends the complete lines written since the last call (at most about
  // `maxBytes`) to `lines`, without their "\n". Returns an error only when
  // the file exists but cannot be read. A file shorter than the offset
  // (cleared) is read again from its start.
  Error readLines(std::vector<std::string>& lines, std::size_t maxBytes = 1 << 20);

 private:
  bool openIfPresent();

  std::string path_;
  std::intptr_t file_ = -1;  // a descriptor on Linux, a HANDLE on Windows
  std::int64_t offset_ = 0;
  bool cleared_ = false;
};

// The size of one channel's file, looked at often and cheaply: the file is
// opened once it exists and kept open, which a clear (a truncation in place)
// keeps valid. Used by one thread at a time.
class FileSizeProbe {
 public:
  explicit FileSizeProbe(std::string path) : path_(std::move(path)) {}
  ~FileSizeProbe();
  FileSizeProbe(const FileSizeProbe&) = delete;
  FileSizeProbe& operator=(const FileSizeProbe&) = delete;

  // The size in bytes; -1 while there is no file, or it cannot be looked at.
  std::int64_t size();

 private:
  std::string path_;
  std::intptr_t file_ = -1;  // a descriptor on Linux, a HANDLE on Windows
};

// --- Channels and their kinds ---

// What the event log knows of a channel besides its events. Types are
// EVT_CHANNEL_TYPE's: 0 Admin, 1 Operational, 2 Analytic, 3 Debug.
struct ChannelInfo {
  std::string name;
  std::uint32_t type = 0;
  bool enabled = true;

  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// Creates the channel (its events file, empty) when missing and records its
// name, type and enabled flag in "<file name without .events>.channel"
// beside it, one line: name, type and 1 or 0, tab-separated. A channel
// without that file is an enabled Admin channel.
Error configureChannel(const std::string& directory, const ChannelInfo& channel);
// The channel's kind, when the channel exists (a standard channel always
// does); its name as it was created, or as its first event names it.
std::optional<ChannelInfo> findChannel(const std::string& directory, std::string_view channel);
// Every channel: the standard four and each one with an events file, sorted
// by name without regard to case.
std::vector<ChannelInfo> listChannels(const std::string& directory);

// Empties a channel's file under its lock, as clearing a log does: the
// next record written is number 1 again. A channel without a file is
// left as it is.
Error clearChannel(const std::string& directory, std::string_view channel);

// The path of a channel's file in `directory`.
std::string channelPath(const std::string& directory, std::string_view channel);

// What both platforms' file access shares, over a function that reads
// `size` bytes at `offset` of an open channel file and returns how many it
// read (fewer at the end), or -1 on failure.
using ReadAtFn = std::function<std::int64_t(char* buffer, std::size_t size, std::int64_t offset)>;
// The id of the last record that decodes in the file's first `size` bytes,
// reading backwards; 0 when there is none. Lines that do not decode (a
// writer that died half-way, say) are passed over.
std::uint64_t lastRecordId(const ReadAtFn& readAt, std::int64_t size);
// Appends the complete lines among the `available` bytes from `offset` on
// (at most about `maxBytes`, more for one longer line) to `lines` and moves
// `offset` past them. False when a read failed.
bool takeCompleteLines(const ReadAtFn& readAt, std::int64_t available, std::size_t maxBytes,
                       std::int64_t& offset, std::vector<std::string>& lines);

}  // namespace pelto::platform::eventstore
