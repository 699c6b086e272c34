#include "common/file_follower.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/agent_log.h"
#include "common/utf8_path.h"
#include "platform/paths.h"

namespace pelto {

namespace {

// From this length on, a line's end is looked up before its string grows.
constexpr std::size_t kLongLine = 1 << 20;

// The block a follower reads into at first: most files grow by a few lines
// at a time. It doubles up to the block size while reads fill it.
constexpr std::size_t kFirstBlock = 4096;

// The most bytes a line end ("\r\n" in UTF-16) has.
constexpr std::size_t kLineEndBytes = 4;

// How much of a file's head tells its copy from other files.
constexpr std::size_t kHeadBytes = 1024;
// A copy is told by the fingerprint of the head kept: all of it.
static_assert(kHeadBytes <= static_cast<std::size_t>(platform::kFingerprintBytes));
// Files of the directory whose heads are read in a search for a copy: the
// ones long enough, newest first. A directory of old copies and unrelated
// files must not cost a read of each.
constexpr std::size_t kCopyCandidates = 32;

}  // namespace

FileFollower::FileFollower(std::string path, std::int64_t startOffset, FollowerOptions options,
                           std::optional<platform::FileSignature> expected)
    : path_(std::move(path)),
      options_(options),
      startOffset_(std::max<std::int64_t>(startOffset, 0)),
      expected_(std::move(expected)),
      blockSize_(std::max<std::size_t>(options.blockSize, 1)),
      blockCapacity_(std::min<std::size_t>(blockSize_, kFirstBlock)) {
  delivered_.store(startOffset_, std::memory_order_release);
}

FileFollower::~FileFollower() {
  letGo(false);
  forgetLater();
}

void FileFollower::adoptNextGeneration() {
  if (next_.empty()) return;
  Generation generation = std::move(next_.front());
  next_.erase(next_.begin());
  adopt(std::move(generation.file), generation.state, generation.start);
}

std::optional<FollowedLine> FileFollower::tryNext() {
  vacated_ = false;
  while (!ended_) {
    if (!late_.empty()) return fromRotated();
    if (!file_.isOpen()) adoptNextGeneration();
    if (!file_.isOpen() && !openFile()) return fromRotated();

    if (blockBegin_ < blockEnd_ && !encodingKnown()) {
      // Too few bytes yet to tell whether the file begins with a mark.
      partial_.append(block() + blockBegin_, blockEnd_ - blockBegin_);
      blockBegin_ = blockEnd_ = 0;
    }

    if (blockBegin_ < blockEnd_ && encoding_ != TextEncoding::kUtf8) {
      const char* begin = block() + blockBegin_;
      const std::size_t available = blockEnd_ - blockBegin_;
      if (std::optional<std::size_t> content = lineContent(begin, available)) {
        const std::size_t length = *content + lineFeedBytes(encoding_);
        const std::size_t fromBlock = length - lineBytes();
        bool cut = cutting_;
        std::string raw = std::move(partial_);
        partial_.clear();
        if (!cut) {
          raw.append(begin, fromBlock);
          raw.resize(*content);
          cut = tooLong(raw, true);
          if (cut) raw.resize(keptBytes(raw));
        }
        blockBegin_ += fromBlock;
        const std::int64_t end = offset() + static_cast<std::int64_t>(length);
        return deliver(textOf(std::move(raw)), end, cut);
      }
      keepPartOfLine(begin, available);
      blockBegin_ = blockEnd_ = 0;
    }

    if (blockBegin_ < blockEnd_) {
      const char* begin = block() + blockBegin_;
      const std::size_t available = blockEnd_ - blockBegin_;
      const char* feed = static_cast<const char*>(std::memchr(begin, '\n', available));
      if (feed != nullptr) {
        const std::size_t inBlock = static_cast<std::size_t>(feed - begin);
        const std::int64_t end = offset() + static_cast<std::int64_t>(lineBytes() + inBlock) + 1;
        bool cut = cutting_;
        std::string text;
        if (partial_.empty() && !cut) {
          text.assign(begin, feed);
        } else {
          text = std::move(partial_);
          partial_.clear();
          if (!cut) text.append(begin, feed);
        }
        if (!cut && tooLong(text, true)) {
          cut = true;
          text.resize(keptBytes(text));
        }
        blockBegin_ += inBlock + 1;
        if (offset() == 0 && options_.encoding == TextEncoding::kAuto &&
            text.starts_with("\xEF\xBB\xBF")) {
          text.erase(0, 3);  // the mark of a UTF-8 file, not part of its first line
        }
        return deliver(std::move(text), end, cut);
      }
      // The line goes on past this block: keep its start, not the block.
      keepPartOfLine(begin, available);
      blockBegin_ = blockEnd_ = 0;
      if (!cutting_ && partial_.size() >= kLongLine &&
          partial_.capacity() - partial_.size() < blockSize_) {
        // A long line about to outgrow its string: when its end is already
        // in the file, make room for exactly that much (or what the limit
        // keeps of it), instead of letting doublings hold up to twice the
        // line (and the old copy besides).
        if (std::optional<std::int64_t> rest = bytesToLineFeed()) {
          std::size_t wanted = partial_.size() + static_cast<std::size_t>(*rest);
          if (options_.maxLineBytes > 0) {
            wanted = std::min(wanted, options_.maxLineBytes + blockSize_ + kLineEndBytes);
          }
          partial_.reserve(wanted);
        }
      }
    }

    if (idle_) {
      // Nothing changed at the last look: while the path still names the
      // same file, of the size read up to, one look at the path is all.
      // Held rotated files are looked at on every pass.
      Result<platform::PathState> atPath = platform::stateOf(path_);
      if (atPath.ok() && atPath->identity == identity_ && atPath->size == readPos_ &&
          rotated_.empty()) {
        return std::nullopt;
      }
      idle_ = false;
    }
    // Before every read: a generation that comes and goes while this file
    // is read on is held from now on.
    const Result<platform::FileIdentity> atPath = lookAtPath();

    if (blockFilled_ && blockCapacity_ < blockSize_) {
      // The file comes in larger pieces than the block holds.
      blockCapacity_ = std::min(blockCapacity_ * 2, blockSize_);
      block_.reset();
    }
    Result<std::size_t> n = file_.readAt(readPos_, block(), blockCapacity_);
    if (!n.ok()) {
      end(n.error());
      return std::nullopt;
    }
    blockFilled_ = *n == blockCapacity_;
    if (*n > 0) {
      if (!readingCopy_) noteHead(readPos_, block(), *n);
      blockBegin_ = 0;
      blockEnd_ = *n;
      readPos_ += static_cast<std::int64_t>(*n);
      seenSize_ = std::max(seenSize_, readPos_);
      continue;
    }

    // At the end of the data for now. Most followed files are idle most of
    // the time: the block goes until the next read.
    blockBegin_ = blockEnd_ = 0;
    block_.reset();
    if (!rotated_.empty()) {
      if (std::optional<FollowedLine> late = fromRotated()) return late;
    }
    // The path names a later file: this one is read to its end, and left.
    if (!next_.empty()) leaving_ = true;
    if (leaving_ && !readingCopy_ && !leftDeleted_ && !cutting_ &&
        options_.rotateWait > std::chrono::milliseconds::zero()) {
      // Its writer may not have let go of it yet: its unfinished line and
      // what comes after are read later.
      holdRotated();
      leaving_ = false;
      restartAt(0);
      adoptNextGeneration();
      lastCheck_ = {};
      continue;
    }
    if (leaving_) {
      std::optional<FollowedLine> last = takePartial();
      if (last && readingCopy_) {
        last->fromCopy = true;
        last->endOffset = 0;
        last->file = platform::FileSignature{identity_, {}};
      }
      // A copy read is not the file at the path, which stays ours while the
      // path names it.
      if (readingCopy_) {
        file_.close();
        if (!next_.empty() && options_.followedFiles != nullptr) {
          options_.followedFiles->forget(identity_, this);
        }
      } else {
        letGo(!leftDeleted_);
      }
      leaving_ = false;
      leftDeleted_ = false;
      readingCopy_ = false;
      restartAt(0);
      adoptNextGeneration();
      // Straight on to the next file, without waiting for a poll.
      lastCheck_ = {};
      if (last) return last;
      continue;
    }
    // Every pass at the end: a cut or a rename is seen before the writer's
    // next one, and a copy or a successor found while it still holds what
    // was written before.
    Result<platform::FileState> state = file_.state();
    if (!state.ok()) {
      end(state.error());
      return std::nullopt;
    }
    if (state->size < readPos_ && state->size < seenSize_) {
      // Cut below what we read (copy and truncate): the lines written
      // between our last read and the copy are in the copy alone.
      if (switchToCopy()) continue;
      // Without a copy, the content starts over.
      std::optional<FollowedLine> last = takePartial();
      restartAt(0);
      head_.clear();
      headPrint_ = {};
      encoding_ = options_.encoding;
      seenSize_ = state->size;
      if (last) return last;
      continue;
    }
    seenSize_ = std::max(seenSize_, state->size);
    if (state->size > readPos_) continue;  // grew since the read above

    if (atPath.ok() && *atPath == identity_) {
      idle_ = state->size == readPos_;
      return std::nullopt;
    }
    if (state->deleted) {
      // Deleted: what its writer added meanwhile is read first.
      leaving_ = true;
      leftDeleted_ = true;
      continue;
    }
    // Renamed away and nothing in its place yet (or a file there that
    // another follower holds): its writer may still be adding its last
    // lines, so it stays open until a new file appears.
    vacated_ = !atPath.ok() && atPath.error().code() == ErrorCode::kNotFound;
    return std::nullopt;
  }
  return std::nullopt;
}

char* FileFollower::block() {
  // Not zeroed: a page is only ever touched by a read into it.
  if (block_ == nullptr) block_.reset(new char[blockCapacity_]);
  return block_.get();
}

std::optional<FollowedLine> FileFollower::next(std::chrono::steady_clock::duration maxWait,
                                               QuitSignal* quit) {
  const auto deadline = std::chrono::steady_clock::now() + maxWait;
  for (;;) {
    std::optional<FollowedLine> line = tryNext();
    if (line || ended_) return line;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    const auto pause =
        std::min<std::chrono::steady_clock::duration>(options_.pollInterval, deadline - now);
    if (quit != nullptr) {
      if (quit->waitFor(pause)) return std::nullopt;
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

std::optional<platform::PathState> FileFollower::idleState() const {
  if (!idle_ || ended_ || leaving_ || blockBegin_ < blockEnd_) return std::nullopt;
  return platform::PathState{identity_, readPos_};
}

void FileFollower::stop() {
  letGo(false);
  forgetLater();
  ended_ = true;
}

Result<platform::FileIdentity> FileFollower::lookAtPath() {
  Result<platform::FileIdentity> atPath = platform::identityOf(path_);
  if (!atPath.ok() || known(*atPath)) return atPath;
  if (*atPath == refused_ && !pathCheckDue()) return atPath;
  Result<platform::SharedFile> opened = platform::SharedFile::open(path_);
  if (!opened.ok()) return atPath;
  Result<platform::FileState> state = opened->state();
  // The path may have moved on again between the look and the open: the
  // file held is the one that counts.
  if (!state.ok() || known(state->identity)) return atPath;
  std::int64_t start = 0;
  if (options_.followedFiles != nullptr) {
    const FollowedFiles::Claim claim = options_.followedFiles->claim(*opened, *state, this);
    if (claim.kind == FollowedFiles::Claim::Kind::kHeld) {
      // Another follower reads it under another name: asked again once per
      // poll interval, and taken over from where that one lets go.
      refused_ = state->identity;
      return atPath;
    }
    if (claim.kind == FollowedFiles::Claim::Kind::kReleased) start = claim.offset;
  }
  next_.push_back(Generation{std::move(*opened), *state, start});
  return atPath;
}

bool FileFollower::known(const platform::FileIdentity& identity) const {
  if (file_.isOpen() && identity == identity_) return true;
  // A held rotated file renamed back to the path is read on as it is, not
  // again from its head.
  return std::any_of(
             next_.begin(), next_.end(),
             [&](const Generation& generation) { return generation.state.identity == identity; }) ||
         std::any_of(rotated_.begin(), rotated_.end(), [&](const Rotated& rotated) {
           return rotated.signature.identity == identity;
         });
}

void FileFollower::forgetLater() {
  if (options_.followedFiles != nullptr) {
    for (const Generation& generation : next_) {
      options_.followedFiles->forget(generation.state.identity, this);
    }
    for (const Rotated& rotated : rotated_) {
      options_.followedFiles->forget(rotated.signature.identity, this);
    }
  }
  next_.clear();
  rotated_.clear();
  late_.clear();
  lateTaken_ = 0;
}

void FileFollower::holdRotated() {
  Rotated rotated;
  rotated.signature = signature();
  rotated.encoding = encoding_;
  rotated.readPos = offset();
  rotated.size = readPos_;
  rotated.lastGrowth = std::chrono::steady_clock::now();
  rotated.file = std::move(file_);
  file_.close();
  rotated_.push_back(std::move(rotated));
}

namespace {

// Where the line feed that ends the line starting at `from` of `bytes` is,
// in `encoding` (a line starts on a character's first byte).
std::optional<std::size_t> lineFeedAt(std::string_view bytes, std::size_t from,
                                      TextEncoding encoding) {
  if (encoding != TextEncoding::kUtf16Le && encoding != TextEncoding::kUtf16Be) {
    const std::size_t at = bytes.find('\n', from);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
  }
  const bool little = encoding == TextEncoding::kUtf16Le;
  for (std::size_t at = from; at + 1 < bytes.size(); at += 2) {
    if (little ? bytes[at] == '\n' && bytes[at + 1] == '\0'
               : bytes[at] == '\0' && bytes[at + 1] == '\n') {
      return at;
    }
  }
  return std::nullopt;
}

// The most bytes of a rotated file read in one pass, unless a line is longer.
constexpr std::int64_t kLateBytes = 4 << 20;

}  // namespace

std::optional<FollowedLine> FileFollower::fromRotated() {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t k = 0; late_.empty() && k < rotated_.size();) {
    Rotated& rotated = rotated_[k];
    Result<platform::FileState> state = rotated.file.state();
    const std::int64_t size = state.ok() ? state->size : rotated.size;
    if (size > rotated.size) rotated.lastGrowth = now;
    rotated.size = size;
    const bool done = !state.ok() || state->deleted || size < rotated.readPos ||
                      now - rotated.lastGrowth >= options_.rotateWait;
    // Whole lines now; once done, the unfinished one as it is.
    std::int64_t want = std::min(size - rotated.readPos, kLateBytes);
    std::string bytes;
    std::size_t from = 0;
    while (want > 0) {
      bytes.resize(static_cast<std::size_t>(want));
      Result<std::size_t> n = rotated.file.readAt(rotated.readPos, bytes.data(), bytes.size());
      bytes.resize(n.ok() ? *n : 0);
      if (done || lineFeedAt(bytes, 0, rotated.encoding) || rotated.readPos + want >= size ||
          bytes.size() < static_cast<std::size_t>(want)) {
        break;
      }
      want = std::min(want * 2, size - rotated.readPos);  // a line longer than the pass
    }
    while (std::optional<std::size_t> feed = lineFeedAt(bytes, from, rotated.encoding)) {
      const bool atHead = rotated.readPos == 0 && from == 0;
      std::string raw = bytes.substr(from, *feed - from);
      from = *feed + lineFeedBytes(rotated.encoding);
      late_.push_back(placed(std::move(raw), rotated.encoding, atHead));
    }
    if (done && from < bytes.size()) {
      const bool atHead = rotated.readPos == 0 && from == 0;
      late_.push_back(placed(bytes.substr(from), rotated.encoding, atHead));
      from = bytes.size();
    }
    rotated.readPos += static_cast<std::int64_t>(from);
    if (!done || rotated.readPos < size) {
      ++k;
      continue;
    }
    if (options_.followedFiles != nullptr) {
      options_.followedFiles->release(rotated.signature, rotated.readPos, this);
    }
    rotated_.erase(rotated_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  if (late_.empty()) return std::nullopt;
  FollowedLine line = std::move(late_[lateTaken_++]);
  if (lateTaken_ == late_.size()) {
    late_ = {};
    lateTaken_ = 0;
  }
  return line;
}

FollowedLine FileFollower::placed(std::string raw, TextEncoding encoding, bool atHead) const {
  FollowedLine line;
  line.late = true;
  std::string_view bytes = raw;
  if (atHead) {
    const ByteOrderMark mark = byteOrderMark(bytes);
    if (mark.encoding == encoding) bytes.remove_prefix(mark.bytes);
  }
  if (encoding == TextEncoding::kUtf8 || encoding == TextEncoding::kAuto) {
    line.text = std::string(bytes);
  } else {
    appendAsUtf8(line.text, bytes, encoding);
  }
  if (options_.maxLineBytes > 0 && line.text.size() > options_.maxLineBytes) {
    // Cut at a character's first byte.
    std::size_t kept = options_.maxLineBytes;
    while (kept > 0 && (static_cast<unsigned char>(line.text[kept]) & 0xC0) == 0x80) --kept;
    line.text.resize(kept);
    line.cut = true;
  }
  line.endOffset = readingCopy_ ? 0 : offset();
  line.fromCopy = readingCopy_;
  line.file =
      platform::FileSignature{identity_, readingCopy_ ? platform::Fingerprint{} : signature_.head};
  return line;
}

void FileFollower::letGo(bool handOver) {
  if (file_.isOpen() && !readingCopy_ && options_.followedFiles != nullptr) {
    if (handOver) {
      options_.followedFiles->release(signature(), readPos_, this);
    } else {
      options_.followedFiles->forget(identity_, this);
    }
  }
  file_.close();
}

bool FileFollower::openFile() {
  if (!pathCheckDue()) return false;
  // Open failures other than a missing file (access denied while a deleted
  // file's name is still held on Windows, say) are waited out as well.
  Result<platform::SharedFile> opened = platform::SharedFile::open(path_);
  if (!opened.ok()) return false;
  Result<platform::FileState> state = opened->state();
  if (!state.ok()) return false;
  // The start offset belongs to the file that was there when reading
  // started; a file appearing after another one is new from its start.
  std::int64_t start = opened_ ? 0 : startOffset_;
  if (options_.followedFiles != nullptr) {
    const FollowedFiles::Claim claim = options_.followedFiles->claim(*opened, *state, this);
    if (claim.kind == FollowedFiles::Claim::Kind::kHeld) {
      // Under another name, another follower reads it: this one takes it
      // over where that one lets go.
      return false;
    }
    if (claim.kind == FollowedFiles::Claim::Kind::kReleased) {
      adopt(std::move(*opened), *state, claim.offset);
      return true;
    }
  }
  if (!opened_ && expected_ && start > 0) {
    Result<bool> same = platform::isSameFile(*opened, *state, *expected_);
    if (!same.ok() || !*same) {
      // Read twice rather than lose a head: a failed look counts as another file.
      agentlog::warning(fmt::format(
          "File {} is not the one its start position was chosen for. Start from the beginning; "
          "the lines after offset {} of the file the position was stored for cannot be read",
          platform::shownPath(path_), start));
      start = 0;
    }
  }
  adopt(std::move(*opened), *state, start);
  return true;
}

void FileFollower::readFirst(platform::SharedFile earlier, std::int64_t from) {
  Result<platform::FileState> state = earlier.state();
  if (!state.ok()) return;  // the path's file is read as if there were none
  if (options_.followedFiles != nullptr) {
    const FollowedFiles::Claim claim = options_.followedFiles->claim(earlier, *state, this);
    // Another follower reads it, under the name it has now.
    if (claim.kind == FollowedFiles::Claim::Kind::kHeld) return;
    if (claim.kind == FollowedFiles::Claim::Kind::kReleased) from = std::max(from, claim.offset);
  }
  adopt(std::move(earlier), *state, std::max<std::int64_t>(from, 0));
  // Read to its end, then let go: the path's file comes next, from its head.
  leaving_ = true;
}

void FileFollower::readAfter(platform::SharedFile later) {
  Result<platform::FileState> state = later.state();
  if (!state.ok() || known(state->identity)) return;
  std::int64_t start = 0;
  if (options_.followedFiles != nullptr) {
    const FollowedFiles::Claim claim = options_.followedFiles->claim(later, *state, this);
    if (claim.kind == FollowedFiles::Claim::Kind::kHeld) return;
    if (claim.kind == FollowedFiles::Claim::Kind::kReleased) start = claim.offset;
  }
  next_.push_back(Generation{std::move(later), *state, start});
}

void FileFollower::adopt(platform::SharedFile file, const platform::FileState& state,
                         std::int64_t start) {
  file_ = std::move(file);
  identity_ = state.identity;
  encoding_ = options_.encoding;
  head_.clear();
  headPrint_ = {};
  // On the stack: ten thousand files opened at start would otherwise leave
  // as many freed kilobytes between what their routines keep.
  std::array<char, kHeadBytes> head;
  if (Result<std::size_t> n = file_.readAt(0, head.data(), head.size()); n.ok()) {
    const std::string_view read(head.data(), *n);
    headPrint_ = platform::extended({}, read);
    if (encoding_ == TextEncoding::kAuto) head_.assign(read);
  }
  restartAt(start);
  signature_ = platform::FileSignature{identity_, {}};
  seenSize_ = state.size;
  opened_ = true;
}

std::optional<std::int64_t> FileFollower::bytesToLineFeed() {
  for (std::int64_t at = readPos_;;) {
    Result<std::size_t> n = file_.readAt(at, block(), blockCapacity_);
    // A failure here shows again, and is reported, on the reading proper.
    if (!n.ok() || *n == 0) return std::nullopt;
    const void* feed = std::memchr(block(), '\n', *n);
    if (feed != nullptr) return at - readPos_ + (static_cast<const char*>(feed) - block());
    at += static_cast<std::int64_t>(*n);
  }
}

bool FileFollower::encodingKnown() {
  if (encoding_ != TextEncoding::kAuto) return true;
  const std::string_view head = head_;
  // The whole file so far may still grow into a mark, or be the first half
  // of a character in UTF-16: wait for its next bytes.
  if (!head.empty() && head.size() < 3 && static_cast<std::int64_t>(head.size()) == readPos_ &&
      (head.size() == 1 || std::string_view("\xEF\xBB\xBF").starts_with(head))) {
    return false;
  }
  encoding_ = byteOrderMark(head).encoding;
  head_.clear();
  head_.shrink_to_fit();
  return true;
}

std::optional<std::size_t> FileFollower::lineContent(const char* begin,
                                                     std::size_t available) const {
  const std::size_t before = lineBytes();
  // The line's last byte so far: half of a two-byte line feed, maybe.
  const char last = cutting_ ? lastSkipped_ : (partial_.empty() ? '\0' : partial_.back());
  const char* end = begin + available;
  const bool little = encoding_ == TextEncoding::kUtf16Le;
  if (encoding_ != TextEncoding::kUtf16Le && encoding_ != TextEncoding::kUtf16Be) {
    const void* feed = std::memchr(begin, '\n', available);
    if (feed == nullptr) return std::nullopt;
    return before + static_cast<std::size_t>(static_cast<const char*>(feed) - begin);
  }
  // A two-byte line feed split between the line kept and this block.
  if (little && before % 2 == 1 && last == '\n' && begin[0] == '\0') {
    return before - 1;
  }
  for (const char* p = begin; p < end;) {
    const char* feed = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (feed == nullptr) return std::nullopt;
    const std::size_t at = before + static_cast<std::size_t>(feed - begin);
    if (little && at % 2 == 0) {
      if (feed + 1 == end) return std::nullopt;  // its second byte is not read yet
      if (feed[1] == '\0') return at;
    } else if (!little && at % 2 == 1) {
      const char previous = feed > begin ? feed[-1] : last;
      if (previous == '\0') return at - 1;
    }
    p = feed + 1;
  }
  return std::nullopt;
}

std::string FileFollower::textOf(std::string raw) const {
  if (options_.encoding == TextEncoding::kUtf8) return raw;
  std::string_view bytes = raw;
  if (offset() == 0) {
    const ByteOrderMark mark = byteOrderMark(bytes);
    const bool matches = mark.encoding == encoding_ ||
                         (encoding_ == TextEncoding::kAuto && mark.encoding == TextEncoding::kUtf8);
    if (mark.bytes > 0 && matches) bytes.remove_prefix(mark.bytes);
  }
  if (encoding_ == TextEncoding::kUtf8 || encoding_ == TextEncoding::kAuto) {
    return bytes.size() == raw.size() ? std::move(raw) : std::string(bytes);
  }
  std::string text;
  text.reserve(bytes.size());
  appendAsUtf8(text, bytes, encoding_);
  return text;
}

bool FileFollower::pathCheckDue() {
  const auto now = std::chrono::steady_clock::now();
  if (lastCheck_ != std::chrono::steady_clock::time_point{} &&
      now - lastCheck_ < options_.pollInterval) {
    return false;
  }
  lastCheck_ = now;
  return true;
}

void FileFollower::finishLine(bool cut) {
  cutting_ = false;
  skipped_ = 0;
  if (cut && !cutReported_) {
    cutReported_ = true;
    agentlog::warning(fmt::format(
        "File {} has a line longer than {} bytes (max_line_bytes): it is cut there and the rest "
        "of it skipped, as every such line of the file will be",
        platform::shownPath(path_), options_.maxLineBytes));
  }
}

FollowedLine FileFollower::deliver(std::string text, std::int64_t endOffset, bool cut) {
  finishLine(cut);
  FollowedLine line;
  line.text = std::move(text);
  line.endOffset = endOffset;
  line.cut = cut;
  delivered_.store(endOffset, std::memory_order_release);
  if (readingCopy_) {
    line.fromCopy = true;
    line.endOffset = 0;
    line.file = platform::FileSignature{identity_, {}};
  } else {
    line.file = signature();
  }
  return line;
}

std::optional<FollowedLine> FileFollower::takePartial() {
  if (blockBegin_ < blockEnd_) keepPartOfLine(block() + blockBegin_, blockEnd_ - blockBegin_);
  blockBegin_ = blockEnd_ = 0;
  const std::int64_t end = offset() + static_cast<std::int64_t>(lineBytes());
  bool cut = cutting_;
  std::string rest = std::move(partial_);
  partial_.clear();
  if (!cut && tooLong(rest, true)) {
    cut = true;
    rest.resize(keptBytes(rest));
  }
  finishLine(cut);
  if (end == offset()) return std::nullopt;
  FollowedLine line{textOf(std::move(rest)), end, signature()};
  line.cut = cut;
  return line;
}

void FileFollower::keepPartOfLine(const char* begin, std::size_t available) {
  if (available == 0) return;
  if (cutting_) {
    skipped_ += available;
    lastSkipped_ = begin[available - 1];
    return;
  }
  partial_.append(begin, available);
  if (tooLong(partial_, false)) startCutting();
}

bool FileFollower::tooLong(std::string_view content, bool complete) const {
  if (options_.maxLineBytes == 0) return false;
  const bool utf16 = encoding_ == TextEncoding::kUtf16Le || encoding_ == TextEncoding::kUtf16Be;
  const std::size_t unit = utf16 ? 2 : 1;
  const std::size_t limit = options_.maxLineBytes - options_.maxLineBytes % unit;
  if (content.size() <= limit) return false;
  const std::string_view lineEnd =
      encoding_ == TextEncoding::kUtf16Le   ? std::string_view("\r\0\n\0", 4)
      : encoding_ == TextEncoding::kUtf16Be ? std::string_view("\0\r\0\n", 4)
                                            : std::string_view("\r\n");
  const std::string_view carriageReturn = lineEnd.substr(0, unit);
  const std::string_view beyond = content.substr(limit);
  if (complete) return beyond != carriageReturn;
  // The bytes past the limit may still turn out to be the line's end.
  return !lineEnd.starts_with(beyond) && !lineEnd.substr(unit).starts_with(beyond);
}

std::size_t FileFollower::keptBytes(std::string_view content) const {
  const bool utf16 = encoding_ == TextEncoding::kUtf16Le || encoding_ == TextEncoding::kUtf16Be;
  std::size_t kept = options_.maxLineBytes - options_.maxLineBytes % (utf16 ? 2 : 1);
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(content[at]); };
  if (utf16) {
    // A leading surrogate without its partner is half a character.
    const std::size_t high = encoding_ == TextEncoding::kUtf16Le ? kept - 1 : kept - 2;
    if (kept >= 2 && byte(high) >= 0xD8 && byte(high) <= 0xDB) kept -= 2;
  } else if (encoding_ == TextEncoding::kUtf8 || encoding_ == TextEncoding::kAuto) {
    // Back to the start of a sequence the cut falls into; at most three
    // bytes back, as no sequence is longer (invalid bytes stay as they are).
    for (int back = 0; back < 3 && kept > 0 && (byte(kept) & 0xC0) == 0x80; ++back) --kept;
  }
  return kept;
}

void FileFollower::startCutting() {
  const std::size_t kept = keptBytes(partial_);
  skipped_ = partial_.size() - kept;
  lastSkipped_ = partial_.back();
  partial_.resize(kept);
  partial_.shrink_to_fit();
  cutting_ = true;
}

const platform::FileSignature& FileFollower::signature() {
  // Once the head is covered this is one comparison per line.
  const std::int64_t wanted = std::min(readPos_, platform::kFingerprintBytes);
  if (signature_.head.bytes < wanted && !readingCopy_ && headPrint_.bytes == wanted) {
    // The head kept for finding a copy is the same bytes: no read.
    signature_.head = headPrint_;
  }
  if (signature_.head.bytes < wanted && file_.isOpen()) {
    // A failed read keeps the shorter fingerprint, which still holds.
    if (Result<platform::Fingerprint> head = platform::fingerprintOf(file_, wanted); head.ok()) {
      signature_.head = *head;
    }
  }
  return signature_;
}

void FileFollower::noteHead(std::int64_t at, const char* data, std::size_t size) {
  // Only bytes that continue what is kept: a head read at the open may stop
  // short of where reading started.
  const auto kept = static_cast<std::size_t>(headPrint_.bytes);
  if (kept >= kHeadBytes || at > headPrint_.bytes) return;
  const std::size_t skip = kept - static_cast<std::size_t>(at);
  if (skip >= size) return;
  const std::string_view more(data + skip, std::min(size - skip, kHeadBytes - kept));
  headPrint_ = platform::extended(headPrint_, more);
  if (encoding_ == TextEncoding::kAuto) head_.append(more);
}

bool FileFollower::switchToCopy() {
  const std::int64_t cutAt = readPos_;
  std::string copyPath;
  platform::SharedFile copy;
  std::int64_t copySize = 0;
  if (headPrint_.bytes > 0) {
    namespace fs = std::filesystem;
    struct Candidate {
      std::string path;
      fs::file_time_type modified;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    const std::string dir = platform::parentDirectory(path_);
    const std::string ours = platform::baseName(path_);
    for (fs::directory_iterator it(toPath(dir), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entryEc;
      const std::string name = fromPath(it->path().filename());
      if (name == ours || !it->is_regular_file(entryEc)) continue;
      // Sizes first: a copy holds at least what we had read.
      const std::uintmax_t size = it->file_size(entryEc);
      if (entryEc || size < static_cast<std::uintmax_t>(cutAt)) continue;
      const fs::file_time_type modified = it->last_write_time(entryEc);
      if (entryEc) continue;
      candidates.push_back({platform::joinPath(dir, name), modified});
    }
    // The newest first: with several copies of the same head (a header line
    // that every file starts with), the one made just now is ours.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
    if (candidates.size() > kCopyCandidates) candidates.resize(kCopyCandidates);
    for (const Candidate& candidate : candidates) {
      const std::string& path = candidate.path;
      Result<platform::SharedFile> opened = platform::SharedFile::open(path);
      if (!opened.ok()) continue;
      Result<platform::FileState> state = opened->state();
      if (!state.ok() || state->identity == identity_ || state->size < cutAt) continue;
      Result<platform::Fingerprint> head = platform::fingerprintOf(*opened, headPrint_.bytes);
      if (!head.ok() || *head != headPrint_) continue;
      copyPath = path;
      copy = std::move(*opened);
      copySize = state->size;
      break;
    }
  }
  if (!copy.isOpen()) {
    agentlog::info(fmt::format(
        "File {} was truncated at offset {}; no copy of it was found beside it, so the lines "
        "written to it after offset {} and before the truncation are lost",
        path_, cutAt, cutAt));
    return false;
  }
  // What we had read past the last line is in the copy too: the copy is read
  // from the last line delivered on.
  const std::int64_t from = offset();
  agentlog::info(fmt::format(
      "File {} was truncated at offset {}; reading its copy {} from offset {} ({} bytes) "
      "before the file itself from its head",
      path_, cutAt, copyPath, from, copySize - from));
  file_ = std::move(copy);
  partial_.clear();
  cutting_ = false;
  skipped_ = 0;
  blockBegin_ = blockEnd_ = 0;
  readPos_ = from;
  seenSize_ = copySize;
  idle_ = false;
  leaving_ = true;
  readingCopy_ = true;
  return true;
}

void FileFollower::restartAt(std::int64_t offset) {
  idle_ = false;
  signature_.head = {};  // the content starts over
  readPos_ = offset;
  seenSize_ = 0;
  blockBegin_ = blockEnd_ = 0;
  partial_.clear();
  cutting_ = false;
  skipped_ = 0;
  delivered_.store(offset, std::memory_order_release);
}

void FileFollower::end(Error error) {
  idle_ = false;
  letGo(false);
  forgetLater();
  ended_ = true;
  error_ = std::move(error);
}

}  // namespace pelto
