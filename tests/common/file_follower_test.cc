#include "common/file_follower.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/agent_log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: a line that exists must arrive long before this.
constexpr auto kDeadline = 20s;

// Opens, writes and closes at every call, as a writer that never holds the
// file would: a held file could not be renamed on Windows.
void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

void replaceContent(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Seen {
  std::string text;
  std::int64_t endOffset;
  friend bool operator==(const Seen&, const Seen&) = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << "{\"" << s.text << "\", " << s.endOffset << "}";
}

struct CutSeen {
  std::string text;
  std::int64_t endOffset;
  bool cut;
  friend bool operator==(const CutSeen&, const CutSeen&) = default;
};

std::ostream& operator<<(std::ostream& out, const CutSeen& s) {
  return out << "{\"" << s.text << "\", " << s.endOffset << (s.cut ? ", cut}" : "}");
}

class FileFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "app.log"; }
  void TearDown() override { follower_.reset(); }

  FileFollower& follow(std::int64_t offset = 0, std::size_t blockSize = 16,
                       TextEncoding encoding = TextEncoding::kUtf8) {
    FollowerOptions options;
    options.pollInterval = 5ms;
    options.blockSize = blockSize;  // small, so that lines straddle blocks
    options.encoding = encoding;
    follower_ = std::make_unique<FileFollower>(path_.string(), offset, options);
    return *follower_;
  }

  // The next `count` lines, each waited for up to the deadline.
  std::vector<Seen> take(std::size_t count) {
    std::vector<Seen> seen;
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<FollowedLine> line = follower_->next(kDeadline);
      if (!line) break;
      seen.push_back({line->text, line->endOffset});
    }
    return seen;
  }

  testsupport::TempDir dir_{"pelto-ff"};
  fs::path path_;
  std::unique_ptr<FileFollower> follower_;
};

TEST_F(FileFollowerTest, DeliversCompleteLinesWithTheirEndOffsets) {
  append(path_, "first\nsecond line that spans blocks\nthird");
  FileFollower& f = follow();
  EXPECT_EQ(take(2), (std::vector<Seen>{{"first", 6}, {"second line that spans blocks", 36}}));
  // "third" has no line feed yet: it waits, and the offset stays after the
  // last delivered line.
  EXPECT_FALSE(f.tryNext());
  EXPECT_EQ(f.offset(), 36);

  append(path_, " part\r\n\n\r\r\nlast\n");
  EXPECT_EQ(take(4),
            (std::vector<Seen>{{"third part\r", 48}, {"", 49}, {"\r\r", 52}, {"last", 57}}));
  EXPECT_EQ(f.offset(), 57);
  EXPECT_FALSE(f.tryNext());
}

// UTF-16 text as a file holds it.
std::string utf16(std::u16string_view text, bool littleEndian) {
  std::string bytes;
  for (char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    bytes += littleEndian ? low : high;
    bytes += littleEndian ? high : low;
  }
  return bytes;
}

// Lines arrive in UTF-8 whatever the file's encoding; their offsets count
// the file's own bytes. Blocks of 3 bytes split characters, marks and
// two-byte line feeds.
TEST_F(FileFollowerTest, EncodedFilesArriveAsUtf8LinesWithTheirOwnOffsets) {
  // U+0A41 holds a 0x0A byte that is no line feed; U+1F600 is a surrogate
  // pair; a lone low surrogate becomes U+FFFD.
  const std::u16string text = u"h\u00e9\u0a41\r\n\U0001F600 x\n\xdc00\n";
  const std::vector<Seen> inUtf16 = {
      {"h\u00e9\u0a41\r", 2 + 10}, {"\U0001F600 x", 2 + 20}, {"\uFFFD", 2 + 24}};
  struct Case {
    std::string name;
    std::string bytes;
    TextEncoding encoding;
    std::vector<Seen> lines;
  };
  const std::vector<Case> cases = {
      {"UTF-16LE with its mark", "\xFF\xFE" + utf16(text, true), TextEncoding::kAuto, inUtf16},
      {"UTF-16BE with its mark", "\xFE\xFF" + utf16(text, false), TextEncoding::kAuto, inUtf16},
      {"UTF-16LE named, without a mark",
       utf16(u"a\nb\n", true),
       TextEncoding::kUtf16Le,
       {{"a", 4}, {"b", 8}}},
      // As Windows programs write it (cmd /u /c echo a> file).
      {"UTF-16LE without a mark",
       utf16(u"a\r\nb\n", true),
       TextEncoding::kAuto,
       {{"a\r", 6}, {"b", 10}}},
      {"UTF-16BE without a mark",
       utf16(u"a\nb\n", false),
       TextEncoding::kAuto,
       {{"a", 4}, {"b", 8}}},
      {"UTF-8 with its mark",
       "\xEF\xBB\xBFone\ntwo\n",
       TextEncoding::kAuto,
       {{"one", 7}, {"two", 11}}},
      {"UTF-8 as it is", "\xEF\xBB\xBFone\n", TextEncoding::kUtf8, {{"\xEF\xBB\xBFone", 7}}},
      {"Latin-1", "caf\xE9\n", TextEncoding::kLatin1, {{"caf\u00e9", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replaceContent(path_, c.bytes);
    follow(0, 3, c.encoding);
    EXPECT_EQ(take(c.lines.size()), c.lines);
    EXPECT_FALSE(follower_->tryNext());
  }
}

// A writer that appends a UTF-16 file in pieces that end inside a character
// and inside a line feed; a restart at a stored offset still knows the
// encoding by the file's head.
TEST_F(FileFollowerTest, Utf16AppendedInPiecesAndResumedMidFile) {
  const std::string bytes = "\xFF\xFE" + utf16(u"first\nsecond\n\u00e9t\u00e9\n", true);
  FileFollower& f = follow(0, 16, TextEncoding::kAuto);
  std::vector<Seen> seen;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    append(path_, bytes.substr(at, 3));
    while (std::optional<FollowedLine> line = f.tryNext()) {
      seen.push_back({line->text, line->endOffset});
    }
  }
  if (seen.size() < 3) {
    std::vector<Seen> rest = take(3 - seen.size());
    seen.insert(seen.end(), rest.begin(), rest.end());
  }
  EXPECT_EQ(seen, (std::vector<Seen>{{"first", 14}, {"second", 28}, {"\u00e9t\u00e9", 36}}));

  follow(14, 16, TextEncoding::kAuto);
  EXPECT_EQ(take(2), (std::vector<Seen>{{"second", 28}, {"\u00e9t\u00e9", 36}}));
}

TEST_F(FileFollowerTest, StartsAtTheGivenOffset) {
  append(path_, "one\ntwo\nthree\n");
  follow(4);
  EXPECT_EQ(take(2), (std::vector<Seen>{{"two", 8}, {"three", 14}}));
}

// An offset past the end is kept: the follower waits for the file to reach
// it rather than start over (only a file that shrinks starts over).
TEST_F(FileFollowerTest, WaitsAtAnOffsetPastTheEnd) {
  append(path_, "ab\n");
  FileFollower& f = follow(10);
  EXPECT_FALSE(f.tryNext());
  append(path_, "cdefghij\nklm\n");
  EXPECT_EQ(take(2), (std::vector<Seen>{{"j", 12}, {"klm", 16}}));
}

// Rename and create: everything the writer put in the old file, including
// lines added after the rename and a last line without "\n", comes before
// the new file's lines.
TEST_F(FileFollowerTest, RenamedAndRecreatedFileLosesNoLine) {
  append(path_, "1\n2\n");
  FileFollower& f = follow();
  ASSERT_EQ(take(2), (std::vector<Seen>{{"1", 2}, {"2", 4}}));
  append(path_, "3\n4");
  fs::rename(path_, dir_ / "app.log.1");
  append(dir_ / "app.log.1", "x\n5\n6");
  EXPECT_EQ(take(3), (std::vector<Seen>{{"3", 6}, {"4x", 9}, {"5", 11}}));
  // Nothing under the name yet: the renamed file stays followed.
  EXPECT_FALSE(f.next(50ms));
  append(dir_ / "app.log.1", "!\n7");
  append(path_, "new1\nnew2\n");
  EXPECT_EQ(take(4), (std::vector<Seen>{{"6!", 14}, {"7", 15}, {"new1", 5}, {"new2", 10}}));
  EXPECT_EQ(f.offset(), 10);
}

// Renames faster than the reader: a file that the path named only while
// an earlier one was still being read is held from the first look that saw
// it, and read whole after the earlier one, though it has left the path
// before its first line was read.
TEST_F(FileFollowerTest, EveryFileSeenAtThePathIsReadWholeInTurn) {
  append(path_, "a1\n");
  follow();
  ASSERT_EQ(take(1), (std::vector<Seen>{{"a1", 3}}));
  append(path_, "a2\n");
  fs::rename(path_, dir_ / "app.log.1");
  append(path_, "b1\n");
  ASSERT_EQ(take(1), (std::vector<Seen>{{"a2", 6}}));
  fs::rename(dir_ / "app.log.1", dir_ / "app.log.2");
  fs::rename(path_, dir_ / "app.log.1");
  append(dir_ / "app.log.1", "b2\n");
  append(path_, "c1\n");
  EXPECT_EQ(take(3), (std::vector<Seen>{{"b1", 3}, {"b2", 6}, {"c1", 3}}));
}

// A renamed file stays open until it has not grown for rotateWait: what
// its writer adds late arrives between the new file's lines, placed where
// the new file was read to, and its unfinished last line once the time is
// up; then it is let go in the table, at its end.
TEST_F(FileFollowerTest, RotatedFileIsHeldForLateLinesUntilIdleForRotateWait) {
  FollowedFiles table;
  append(path_, "a1\n");
  FileFollower f(
      path_.string(), 0,
      FollowerOptions{.pollInterval = 5ms, .followedFiles = &table, .rotateWait = 300ms});
  const auto next = [&] { return f.next(kDeadline); };
  ASSERT_EQ(next()->text, "a1");
  fs::rename(path_, dir_ / "app.log.1");
  append(path_, "b1\n");
  ASSERT_EQ(next()->text, "b1");
  append(dir_ / "app.log.1", "a2\na3");
  std::optional<FollowedLine> late = next();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text, "a2");
  EXPECT_TRUE(late->late);
  EXPECT_EQ(late->endOffset, 3);
  append(path_, "b2\n");
  ASSERT_EQ(next()->text, "b2");
  late = next();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->text, "a3");
  EXPECT_EQ(late->endOffset, 6);
  // Let go: another follower takes it over from its end.
  Result<platform::SharedFile> rotated = platform::SharedFile::open((dir_ / "app.log.1").string());
  ASSERT_TRUE(rotated.ok());
  const FollowedFiles::Claim claim = table.claim(*rotated, *rotated->state(), &table);
  EXPECT_EQ(claim.kind, FollowedFiles::Claim::Kind::kReleased);
  EXPECT_EQ(claim.offset, 8);
  append(dir_ / "app.log.1", "a4\n");
  append(path_, "b3\n");
  EXPECT_EQ(next()->text, "b3");
}

TEST_F(FileFollowerTest, TruncatedFileStartsOver) {
  append(path_, "aaaa\nbbbb\ncc");
  FileFollower& f = follow();
  ASSERT_EQ(take(2), (std::vector<Seen>{{"aaaa", 5}, {"bbbb", 10}}));
  EXPECT_FALSE(f.tryNext());
  // Copy and truncate: the unfinished "cc" went with the copy and is
  // delivered as it is; the new content is read from 0.
  replaceContent(path_, "d\n");
  EXPECT_EQ(take(2), (std::vector<Seen>{{"cc", 12}, {"d", 2}}));
  append(path_, "e\n");
  EXPECT_EQ(take(1), (std::vector<Seen>{{"e", 4}}));
}

// Copy and truncate with the copy beside the file: the lines that reached
// the file before the cut but not the follower come from the copy (from the
// last line delivered on, marked, with the cut file's head as their resume
// offset), then the cut file from its head.
TEST_F(FileFollowerTest, TruncatedFileIsReadOnInItsCopyFirst) {
  struct Case {
    const char* name;
    std::string read;    // in the file and read before the cut
    std::string unread;  // appended after that, before the copy is made
    bool copied;         // the copy made just before the cut, as app.log.1
    // Other files beside it: name, content, age in minutes.
    std::vector<std::tuple<std::string, std::string, int>> others;
    std::vector<std::pair<std::string, bool>> want;  // text, from the copy
  };
  const std::string head = "header 1\n";
  const Case cases[] = {
      {"unread lines and a last line without a line feed",
       head + "a\n",
       "b\nc\nunfinished",
       true,
       {},
       {{"b", true}, {"c", true}, {"unfinished", true}, {"new", false}}},
      {"a line half read before the cut",
       head + "a\nhal",
       "f\nb\n",
       true,
       {},
       {{"half", true}, {"b", true}, {"new", false}}},
      {"older copies with the same head, a short one, a compressed one",
       head + "a\n",
       "b\n",
       true,
       {{"app.log.2", head + "old\nold\nold\nold\n", 120},
        {"app.log.3", head, 0},
        {"app.log.2.gz", std::string("\x1f\x8b") + std::string(100, 'z'), 0}},
       {{"b", true}, {"new", false}}},
      {"nothing unread", head + "a\n", "", true, {}, {{"new", false}}},
      {"no copy at all: what was not read is lost",
       head + "a\n",
       "b\n",
       false,
       {{"other.log", "another file\nwith lines long enough\n", 0}},
       {{"new", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    follower_.reset();  // Windows deletes no file that is open
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    append(path_, c.read);
    FileFollower& f = follow();
    while (f.tryNext()) {
    }
    ASSERT_EQ(f.offset(), static_cast<std::int64_t>(c.read.rfind('\n') + 1));
    append(path_, c.unread);
    const auto now = fs::file_time_type::clock::now();
    for (const auto& [name, content, minutes] : c.others) {
      replaceContent(dir_ / name, content);
      fs::last_write_time(dir_ / name, now - std::chrono::minutes(minutes));
    }
    if (c.copied) fs::copy_file(path_, dir_ / "app.log.1");
    replaceContent(path_, "new\n");

    std::vector<std::pair<std::string, bool>> got;
    while (got.size() < c.want.size()) {
      std::optional<FollowedLine> line = f.next(kDeadline);
      if (!line) break;
      if (line->fromCopy) {
        EXPECT_EQ(line->endOffset, 0) << line->text;
      }
      got.emplace_back(line->text, line->fromCopy);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(f.offset(), 4);
  }
}

TEST_F(FileFollowerTest, WaitsForAMissingFile) {
  // A stored offset applies to the file once it appears.
  FileFollower& f = follow(3);
  EXPECT_FALSE(f.tryNext());
  EXPECT_TRUE(f.waitingForFile());
  EXPECT_FALSE(f.ended());
  append(path_, "ab\ncd\n");
  EXPECT_EQ(take(1), (std::vector<Seen>{{"cd", 6}}));
  EXPECT_FALSE(f.waitingForFile());
}

// A deleted file is let go (on Windows its name stays taken while a handle
// is open), and a file created later under the name is read from 0.
TEST_F(FileFollowerTest, DeletedFileIsReleasedAndItsSuccessorReadFromStart) {
  append(path_, "old\n");
  FileFollower& f = follow();
  ASSERT_EQ(take(1), (std::vector<Seen>{{"old", 4}}));
  fs::remove(path_);  // throws if the follower's handle were in the way
#ifdef _WIN32
  // Wine neither frees the name nor reports the pending delete while the
  // file is open (Windows does one or the other), so the writer's next line
  // may land in the old file: it must arrive either way.
  append(path_, "fresh\n");
  std::optional<FollowedLine> line = f.next(kDeadline);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "fresh");
#else
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!f.waitingForFile() && std::chrono::steady_clock::now() < deadline) f.next(5ms);
  EXPECT_TRUE(f.waitingForFile());
  append(path_, "fresh\n");
  EXPECT_EQ(take(1), (std::vector<Seen>{{"fresh", 6}}));
#endif
}

TEST_F(FileFollowerTest, LongLineArrivesWhole) {
  const std::string longLine(8 << 20, 'x');
  append(path_, "short\n");
  FileFollower& f = follow(0, 4096);
  ASSERT_EQ(take(1), (std::vector<Seen>{{"short", 6}}));
  // Written in pieces: nothing comes out until its line feed.
  for (std::size_t at = 0; at < longLine.size(); at += longLine.size() / 4) {
    append(path_, longLine.substr(at, longLine.size() / 4));
    EXPECT_FALSE(f.tryNext());
  }
  append(path_, "\nafter\n");
  std::optional<FollowedLine> line = f.next(kDeadline);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text.size(), longLine.size());
  EXPECT_EQ(line->text, longLine);
  EXPECT_EQ(line->endOffset, static_cast<std::int64_t>(6 + longLine.size() + 1));
  EXPECT_EQ(take(1), (std::vector<Seen>{{"after", line->endOffset + 6}}));
}

// Lines longer than maxLineBytes, read in blocks of 3 bytes (which split
// line ends and characters) and of 64. The limit counts the file's bytes
// without the line end; a cut never leaves half a character behind.
TEST_F(FileFollowerTest, LinesLongerThanTheLimitAreCutAndTheRestSkipped) {
  struct Case {
    std::string name;
    std::string bytes;
    TextEncoding encoding;
    std::vector<CutSeen> lines;  // then "ok", not cut
  };
  const std::string skipped(200, 'x');
  const std::vector<Case> cases = {
      {"exactly at the limit", "abcd\n", TextEncoding::kUtf8, {{"abcd", 5, false}}},
      {"one byte over", "abcde\n", TextEncoding::kUtf8, {{"abcd", 6, true}}},
      {"at the limit before CR LF", "abcd\r\n", TextEncoding::kUtf8, {{"abcd\r", 6, false}}},
      {"one byte over before CR LF", "abcde\r\n", TextEncoding::kUtf8, {{"abcd", 7, true}}},
      {"a CR inside the line", "abcd\rx\n", TextEncoding::kUtf8, {{"abcd", 7, true}}},
      {"far over, then a short line",
       "abcd" + skipped + "\nab\n",
       TextEncoding::kUtf8,
       {{"abcd", 205, true}, {"ab", 208, false}}},
      {"a two-byte character across the limit",
       "abc\u00e9\n",
       TextEncoding::kUtf8,
       {{"abc", 6, true}}},
      {"a two-byte character ending at the limit",
       "ab\u00e9z\n",
       TextEncoding::kUtf8,
       {{"ab\u00e9", 6, true}}},
      {"a four-byte character across the limit",
       "a\U0001F600\n",
       TextEncoding::kAuto,
       {{"a", 6, true}}},
      {"Latin-1", "caf\xE9s\n", TextEncoding::kLatin1, {{"caf\u00e9", 6, true}}},
      {"UTF-16LE at the limit and over",
       utf16(u"ab\ncdef\n", true),
       TextEncoding::kUtf16Le,
       {{"ab", 6, false}, {"cd", 16, true}}},
      {"UTF-16LE at the limit before CR LF",
       utf16(u"ab\r\n", true),
       TextEncoding::kUtf16Le,
       {{"ab\r", 8, false}}},
      {"UTF-16LE surrogate pair across the limit",
       utf16(u"a\U0001F600\n", true),
       TextEncoding::kUtf16Le,
       {{"a", 8, true}}},
      {"UTF-16BE far over",
       utf16(u"abcdefgh\n", false),
       TextEncoding::kUtf16Be,
       {{"ab", 18, true}}},
  };
  for (std::size_t blockSize : {3, 64}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", blocks of " + std::to_string(blockSize));
      const bool little = c.encoding == TextEncoding::kUtf16Le;
      const bool utf16Text = little || c.encoding == TextEncoding::kUtf16Be;
      const std::string next = utf16Text ? utf16(u"ok\n", little) : "ok\n";
      replaceContent(path_, c.bytes + next);
      FollowerOptions options;
      options.pollInterval = 5ms;
      options.blockSize = blockSize;
      options.encoding = c.encoding;
      options.maxLineBytes = 4;
      follower_ = std::make_unique<FileFollower>(path_.string(), 0, options);
      std::vector<CutSeen> seen;
      for (std::size_t i = 0; i <= c.lines.size(); ++i) {
        std::optional<FollowedLine> line = follower_->next(kDeadline);
        if (!line) break;
        seen.push_back({line->text, line->endOffset, line->cut});
      }
      std::vector<CutSeen> want = c.lines;
      want.push_back({"ok", static_cast<std::int64_t>(c.bytes.size() + next.size()), false});
      EXPECT_EQ(seen, want);
    }
  }
}

TEST_F(FileFollowerTest, CutLinesAreReportedOnceNamingTheFileAndTheLimit) {
  testsupport::LogCapture log(agentlog::Level::kInfo);
  append(path_, std::string(100, 'a') + "\n" + std::string(100, 'b') + "\nshort\n");
  FollowerOptions options;
  options.pollInterval = 5ms;
  options.maxLineBytes = 10;
  follower_ = std::make_unique<FileFollower>(path_.string(), 0, options);
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    std::optional<FollowedLine> line = follower_->next(kDeadline);
    ASSERT_TRUE(line);
    texts.push_back(line->text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b'), "short"}));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("warning: ")) << lines[0];
  EXPECT_NE(lines[0].find(path_.string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("longer than 10 bytes"), std::string::npos) << lines[0];
}

TEST_F(FileFollowerTest, ReadFailureEndsTheFollower) {
  // A directory opens on Linux but cannot be read; on Windows it does not
  // open at all and the follower waits, as for a missing file.
  fs::create_directories(path_);
  FileFollower& f = follow();
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  do {
    f.next(5ms);
  } while (!f.ended() && !f.waitingForFile() && std::chrono::steady_clock::now() < deadline);
#ifdef _WIN32
  EXPECT_TRUE(f.waitingForFile());
#else
  ASSERT_TRUE(f.ended());
  EXPECT_NE(f.error().message().find(path_.string()), std::string::npos) << f.error().message();
  EXPECT_FALSE(f.tryNext());
#endif
}

TEST_F(FileFollowerTest, WaitEndsWhenQuitCloses) {
  append(path_, "no line feed");
  FileFollower& f = follow();
  QuitSignal quit;
  quit.close();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.next(kDeadline, &quit));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2);
}

}  // namespace
}  // namespace pelto
