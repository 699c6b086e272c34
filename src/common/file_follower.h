// FileFollower: the lines of one growing log file, from a byte offset on, as
// they are appended. It has no thread of its own: the caller pulls lines
// with tryNext() or next(), and while the file is idle (idleState()) may
// have an IdleFileWatch tell it of news instead of looking itself.
//
// What it copes with:
// - a partial last line waits until its "\n" arrives;
// - a file re-created under the same path (rename and create): the old
//   file's remaining lines come first, then the new file's from offset 0.
//   The path is looked at before every read and at every end of the data,
//   and each new file it names is opened (and claimed) at once and held:
//   a file that lived at the path only between two looks of the routine's
//   is not missed, however fast the renames come, as long as it is seen
//   once; later files are read in the order they appeared;
// - a file cut below the read offset (copy and truncate): the lines that
//   reached the file before the cut and were not read yet are taken from
//   the copy, when one is beside the file (same head, at least as long as
//   what was read), then reading starts again at 0 (a cut followed by a
//   refill past the offset before the next look cannot be told from growth);
// - a missing file: it waits for one to appear and starts it at the start
//   offset if no file was open before, at 0 otherwise;
// - long lines: a line is never split, and memory holds at most the line
//   being assembled and one read block. With maxLineBytes, a longer line
//   is delivered cut (see FollowerOptions) and the agent log hears of the
//   first one.
// - late writes: a renamed file stays open for FollowerOptions::rotateWait
//   after it last grew (see there).
// A last line without "\n" in a file that was replaced or cut is delivered
// as it is, since nothing will ever complete it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "common/followed_files.h"
#include "common/text_encoding.h"
#include "platform/file_fingerprint.h"
#include "platform/shared_file.h"

namespace pelto {

struct FollowerOptions {
  // How often a follower looks whether a file appeared while none is at
  // the path, and asks again for a file another follower holds. At the end
  // of its file it looks at the path at every pass.
  std::chrono::milliseconds pollInterval{300};
  std::size_t blockSize = 64 * 1024;  // bytes read at a time, at most
  // What the file's bytes are. Lines end with a line feed in that encoding
  // and are delivered in UTF-8; a byte-order mark at the file's head is not
  // part of the first line (with kAuto it also chooses the encoding). kUtf8
  // delivers the bytes as they are, a mark included.
  TextEncoding encoding = TextEncoding::kUtf8;
  // The agent's table of followed files, which must outlive the follower:
  // a file another follower holds is not read until it lets go, and one it
  // let go of is read on from where it stopped. Null: every file at the
  // path is this follower's alone.
  FollowedFiles* followedFiles = nullptr;
  // A line whose content (without its line end, "\r\n" or "\n") has more
  // bytes of the file than this is cut: its first maxLineBytes bytes, less
  // a character cut in half (UTF-8 sequence, UTF-16 code unit or surrogate
  // pair), are delivered, and the rest up to its line feed is skipped
  // without being kept. 0: no limit.
  std::size_t maxLineBytes = 0;
  // A file that left the path (renamed, not deleted) stays open after it
  // was read to its end until it has not grown for this long, and the lines
  // its writer adds meanwhile are delivered between the later file's
  // (its unfinished last line once the time is up). 0: closed once read
  // to its end.
  std::chrono::milliseconds rotateWait{0};
};

struct FollowedLine {
  std::string text;  // in UTF-8, without the "\n"; a "\r" before it is kept
  // Offset just after the line's "\n" in the file it came from: where a
  // restart resumes to read the next line.
  std::int64_t endOffset = 0;
  // The file it came from, fingerprinted as far as read then: what a
  // position stored with endOffset must name, since after a rotation the
  // next line may come from another file.
  platform::FileSignature file;
  // The line came from the copy of a file that was then cut (copy and
  // truncate). A restart resumes at the head of the file that was cut: its
  // endOffset is 0, and `file` names the cut file without a fingerprint.
  bool fromCopy = false;
  // The line was longer than maxLineBytes: `text` is its start only.
  bool cut = false;
  // The line came late, from a file that left the path (rotateWait): its
  // endOffset and file are the place reached in the file read now, which a
  // stored position keeps.
  bool late = false;
};

class FileFollower {
 public:
  // `expected`, if given, is the file `startOffset` belongs to: when the
  // first file opened at the path is another one (replaced since the start
  // position was chosen), it is read from offset 0.
  FileFollower(std::string path, std::int64_t startOffset, FollowerOptions options = {},
               std::optional<platform::FileSignature> expected = std::nullopt);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Before anything at the path, the lines of `earlier` (an earlier file of
  // the path, left under another name while nobody read it) from `from` to
  // its end; then the file at the path from offset 0, whatever the start
  // offset. Lines from it name `earlier` and their offsets in it, so that a
  // stored position finds it again. REQUIRES: no line taken yet.
  void readFirst(platform::SharedFile earlier, std::int64_t from);
  // After the file of readFirst() and before the file at the path, `later`
  // from its head: a later file of the path that left it as well while
  // nobody read it. Files given in more calls are read in that order.
  // REQUIRES: readFirst() was called, no line taken yet.
  void readAfter(platform::SharedFile later);

  // The next complete line if the file holds one now; nullopt otherwise
  // (after one look at the file, plus the path check when one is due) and
  // for good once ended().
  std::optional<FollowedLine> tryNext();
  // Like tryNext(), but waits up to `maxWait` for a line, looking once per
  // poll interval; returns nullopt early when `quit` (if any) is closed.
  std::optional<FollowedLine> next(std::chrono::steady_clock::duration maxWait,
                                   QuitSignal* quit = nullptr);

  // Offset of the next byte to be delivered in the current file (just after
  // the last delivered line; in the copy while lines come from one). Safe to
  // call from any thread.
  std::int64_t offset() const { return delivered_.load(std::memory_order_acquire); }
  // The largest size the file being read was seen to have: offset() to it
  // is what waits to be read, as of the last look.
  std::int64_t knownSize() const { return seenSize_; }
  // No file is at the path and every line of the one before has been
  // delivered: the follower waits for a file to appear.
  bool waitingForFile() const { return !file_.isOpen() && !ended_; }
  // True once reading failed (or stop() was called); no line comes after.
  // A missing file is not a failure: the follower waits for it.
  bool ended() const { return ended_; }
  // Why it ended; empty after stop().
  const Error& error() const { return error_; }
  // While the path names a file of this state (the file read to its end,
  // same identity and size), tryNext() would find nothing: what a watcher
  // of idle files compares against. Nullopt unless the last look found the
  // follower idle in that sense.
  std::optional<platform::PathState> idleState() const;
  // Files that left the path are held open for what their writers add
  // late (rotateWait): their writes come with notices that name them, not
  // the path, so a watcher of the path alone would not see them.
  bool holdsRotated() const { return !rotated_.empty(); }
  // The file read to its end has left the path and no file is there yet:
  // what a watcher of the path waits for is one to appear.
  bool pathVacated() const { return vacated_ && file_.isOpen() && !ended_; }
  // Closes the file; later calls deliver nothing. Idempotent.
  void stop();

 private:
  bool openFile();
  // Makes `file` (whose state is `state`) the one read, from `start` on.
  void adopt(platform::SharedFile file, const platform::FileState& state, std::int64_t start);
  bool pathCheckDue();
  // Bytes from readPos_ to the next "\n" in the file, read without keeping
  // them; nullopt when the file has no "\n" there yet.
  std::optional<std::int64_t> bytesToLineFeed();
  // Whether the open file's encoding is known: with kAuto, once its head
  // shows whether it begins with a byte-order mark.
  bool encodingKnown();
  // The length of the current line's content (lineBytes(), then the
  // block's `available` bytes from `begin`) up to its line feed; nullopt
  // while the line feed is not read yet.
  std::optional<std::size_t> lineContent(const char* begin, std::size_t available) const;
  // Bytes of the current line read so far, kept or skipped.
  std::size_t lineBytes() const { return partial_.size() + skipped_; }
  // The current line's part from an earlier block grows by these bytes
  // (or, once it is being cut, they are counted as skipped).
  void keepPartOfLine(const char* begin, std::size_t available);
  // Whether `content`, the start of the current line (`complete`: all of
  // it, without its line feed), is longer than maxLineBytes allows.
  bool tooLong(std::string_view content, bool complete) const;
  // How many bytes of an over-long line's start `content` are kept.
  std::size_t keptBytes(std::string_view content) const;
  // The current line is too long: from now on its bytes are skipped.
  void startCutting();
  // A line's bytes as delivered: without the mark when the line starts the
  // file, in UTF-8.
  std::string textOf(std::string raw) const;
  std::optional<FollowedLine> takePartial();
  // The line that ends at `endOffset` of the file being read, counted as
  // delivered, with the file a position stored for it must name.
  FollowedLine deliver(std::string text, std::int64_t endOffset, bool cut = false);
  // The current line is done with: the next byte starts another. The agent
  // log hears of the first line cut.
  void finishLine(bool cut);
  // The open file's signature, its fingerprint brought up to what was read.
  const platform::FileSignature& signature();
  // Keeps the bytes of a read at `at` that belong to the file's head.
  void noteHead(std::int64_t at, const char* data, std::size_t size);
  // After the file was cut below readPos_: reads on in its copy, if one is
  // beside it. False when none was found.
  bool switchToCopy();
  // Looks at the path, and opens and queues the file there when it is
  // none of those held. Returns what the look found.
  Result<platform::FileIdentity> lookAtPath();
  // The file open, a queued or a held rotated one has this identity.
  bool known(const platform::FileIdentity& identity) const;
  // Closes the queued and the rotated files, forgetting them in the table.
  void forgetLater();
  // Keeps the file open, read to its end, among the rotated ones.
  void holdRotated();
  // Reads what the rotated files gained into late_, and closes those idle
  // for rotateWait. Then the first late line, if any.
  std::optional<FollowedLine> fromRotated();
  // A late line of `raw` bytes in `encoding` (`atHead`: the first of its
  // file, after a byte-order mark), placed where the file read now has
  // been delivered to.
  FollowedLine placed(std::string raw, TextEncoding encoding, bool atHead) const;
  // Reads on in the first file queued behind the current one, if any.
  void adoptNextGeneration();
  void restartAt(std::int64_t offset);
  void end(Error error);
  // Closes the file, handing it over in the table at readPos_ when
  // `handOver`, else forgetting it there.
  void letGo(bool handOver);

  const std::string path_;
  const FollowerOptions options_;
  std::int64_t startOffset_;
  bool opened_ = false;  // a file was open before: a later one starts at 0
  const std::optional<platform::FileSignature> expected_;

  platform::SharedFile file_;
  platform::FileIdentity identity_;
  platform::FileSignature signature_;
  std::int64_t readPos_ = 0;   // next byte to read from the file
  std::int64_t seenSize_ = 0;  // the largest size the file is known to have had
  // The path names another file, or ours was deleted: read what is left of
  // ours, then let it go.
  bool leaving_ = false;
  bool leftDeleted_ = false;  // leaving_ because the file was deleted
  // Files the path named after the one open, oldest first: open and
  // claimed, read from `start` once the ones before are read to their end.
  struct Generation {
    platform::SharedFile file;
    platform::FileState state;  // as first seen
    std::int64_t start = 0;
  };
  // Vectors, not deques: an empty deque holds memory, and a follower of
  // an idle file (ten thousand of them) has neither.
  std::vector<Generation> next_;
  // Files that left the path, read to their last line and held open for
  // what their writers add late (rotateWait). Still claimed in the table.
  struct Rotated {
    platform::SharedFile file;
    platform::FileSignature signature;  // as read
    TextEncoding encoding;
    std::int64_t readPos = 0;  // just after its last line delivered
    std::chrono::steady_clock::time_point lastGrowth;
    std::int64_t size = 0;  // as last seen
  };
  std::vector<Rotated> rotated_;
  // Read from rotated_, not delivered yet: late_[lateTaken_] on. Empty
  // once all of it is taken.
  std::vector<FollowedLine> late_;
  std::size_t lateTaken_ = 0;
  // A file at the path that another follower holds: claimed again only once
  // per poll interval.
  platform::FileIdentity refused_;
  // The file open is the copy of ours, read while leaving_.
  bool readingCopy_ = false;
  // The fingerprint of our file's first bytes (up to kHeadBytes) as read:
  // how its copy is known. The bytes themselves are kept in head_ only
  // while the encoding is to be told from them (kAuto): ten thousand idle
  // files would hold ten megabytes of heads.
  platform::Fingerprint headPrint_;
  std::string head_;
  // The open file's encoding; kAuto until its head shows it.
  TextEncoding encoding_ = TextEncoding::kUtf8;
  // The last full look found everything read and the path still ours: the
  // next looks compare the path's identity and size alone, one system call
  // instead of a read and two.
  bool idle_ = false;
  // The last look found the file read to its end and nothing at the path.
  bool vacated_ = false;

  // The read block, allocated when a read needs it and released while the
  // file is idle; it grows from a few kilobytes to blockSize_.
  char* block();
  const std::size_t blockSize_;
  std::size_t blockCapacity_;
  bool blockFilled_ = false;  // the last read filled the block
  std::unique_ptr<char[]> block_;
  std::size_t blockBegin_ = 0;  // undelivered bytes: block_[blockBegin_, blockEnd_)
  std::size_t blockEnd_ = 0;
  std::string partial_;  // start of the current line, from earlier blocks
  // The current line is longer than maxLineBytes: partial_ holds what is
  // delivered of it, and its bytes after that up to its line feed are only
  // counted in skipped_ (the last one kept in lastSkipped_, for a UTF-16
  // line feed split between two reads).
  bool cutting_ = false;
  std::size_t skipped_ = 0;
  char lastSkipped_ = 0;
  bool cutReported_ = false;  // the agent log heard of a cut line
  std::atomic<std::int64_t> delivered_{0};

  std::chrono::steady_clock::time_point lastCheck_{};
  bool ended_ = false;
  Error error_;
};

}  // namespace pelto
