// Position and header files in real temporary directories: their exact
// bytes, round trips, and files that are missing, damaged or not ours.
#include "input/position_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input/errors.h"
#include "input_test_util.h"
#include "platform/file_fingerprint.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace pelto::input {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;
using testsupport::LogCapture;
using testsupport::TempDir;

// Without a file signature only input and offset are written, indented four spaces with no final
// newline, and File reads back as nullopt.
TEST(PositionFileTest, HasTheExactIndentedText) {
  const std::vector<std::pair<std::pair<std::string, std::int64_t>, std::string>> cases = {
      {{"/var/log/app.log", 123},
       "{\n    \"input\": \"/var/log/app.log\",\n    \"offset\": 123\n}"},
      {{R"(C:\logs\a<b>&c.log)", 0},
       "{\n    \"input\": \"C:\\\\logs\\\\a\\u003cb\\u003e\\u0026c.log\",\n    \"offset\": 0\n}"},
      {{"", 1099511627776}, "{\n    \"input\": \"\",\n    \"offset\": 1099511627776\n}"},
  };
  TempDir dir;
  // Each case writes to the same name, so each write replaces the one before.
  for (const auto& [position, expected] : cases) {
    ASSERT_FALSE(writeCurPos(dir.str(), position.first, position.second, "app.log"));
    EXPECT_EQ(readFile(dir.path() / "app.log_offset.pos"), expected);
    Result<PosFile> back = readPosTail(dir.str(), "app.log");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Input, position.first);
    EXPECT_EQ(back->Offset, position.second);
    EXPECT_EQ(back->File, std::nullopt);
  }
}

// Volume, index and fingerprint are written as lowercase hexadecimal with no leading zeros
// (0x0123456789abcdef becomes "123456789abcdef"), while fingerprint_bytes stays a JSON number.
TEST(PositionFileTest, NamesItsFileWithHexadecimalTexts) {
  // Numbers past 2^53 would not survive a JSON number.
  const platform::FileSignature file{{0xfd01, 0xfedcba9876543210ull},
                                     {0x0123456789abcdefull, 1024}};
  TempDir dir;
  ASSERT_FALSE(writeCurPos(dir.str(), "/var/log/app.log", 77, "app.log", file));
  EXPECT_EQ(readFile(dir.path() / "app.log_offset.pos"),
            "{\n    \"input\": \"/var/log/app.log\",\n    \"offset\": 77,\n    \"volume\": "
            "\"fd01\",\n    \"index\": \"fedcba9876543210\",\n    \"fingerprint\": "
            "\"123456789abcdef\",\n    \"fingerprint_bytes\": 1024\n}");
  Result<PosFile> back = readPosTail(dir.str(), "app.log");
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Offset, 77);
  EXPECT_EQ(back->File, file);
}

// The long text is written first, so the short one that follows must truncate the file: leftover
// bytes of the first write would make the text differ from positionText.
TEST(PositionFileTest, IsOverwrittenInPlaceWithOwnerOnlyBits) {
  TempDir dir;
  const std::string longPath = "/" + std::string(300, 'x');
  ASSERT_FALSE(writeCurPos(dir.str(), longPath, 99999, "a"));
  ASSERT_FALSE(writeCurPos(dir.str(), "/b", 7, "a"));
  EXPECT_EQ(readFile(dir.path() / "a_offset.pos"), positionText("/b", 7));
#ifndef _WIN32
  // Only the owner's read, write and execute bits may be set.
  EXPECT_EQ(fs::status(dir.path() / "a_offset.pos").permissions() & fs::perms::all,
            fs::perms::owner_all);
#endif
}

// buildPathPosDir joins the directory and the name, appends "_offset.pos" and cleans the path, so
// "pos/./" gives the same result as "pos".
TEST(PositionFileTest, PathsAreJoinedAndCleaned) {
  const std::string expected = platform::joinPath("pos", "app.log") + "_offset.pos";
  EXPECT_EQ(buildPathPosDir("pos", "app.log"), expected);
  EXPECT_EQ(buildPathPosDir("pos/./", "app.log"), expected);
  EXPECT_EQ(buildPathPosDir("pos", "tag"), platform::joinPath("pos", "tag_offset.pos"));
}

// damaged means the read must fail with kDamagedFile; input and offset are checked only when it
// reads.
struct ReadCase {
  std::string content;
  std::string input;  // expected when it reads
  std::int64_t offset = 0;
  bool damaged = false;
};

// Damaged cases: empty or cut JSON, bytes that are not text, a top value that is not an object, an
// input that is not a string, an offset that is negative, fractional, a string, out of range, or
// followed by other text. Identity members must come all together and well formed: a lone volume,
// fingerprint_bytes of 2000 or -1, a non-hex or numeric member, or an index of 17 hex digits (more
// than 64 bits hold) all fail, while fingerprint_bytes of 1 reads.
TEST(PositionFileTest, DamagedFilesReadAsFailures) {
  const std::vector<ReadCase> cases = {
      {"", "", 0, true},
      {"{", "", 0, true},
      {"\x89PNG\r\n\x1a\n\xff\xfe", "", 0, true},
      {"[1,2]", "", 0, true},
      {"null", "", 0, true},
      {"42", "", 0, true},
      {R"({"input":5,"offset":1})", "", 0, true},
      {R"({"input":"/a","offset":-1})", "", 0, true},
      {R"({"input":"/a","offset":1.5})", "", 0, true},
      {R"({"input":"/a","offset":"12"})", "", 0, true},
      {R"({"input":"/a","offset":1e300})", "", 0, true},
      {R"({"input":"/a","offset":12} trailing)", "", 0, true},
      // The file's identity: all of it, well formed, or a damaged file.
      {R"({"input":"/a","offset":1,"volume":"1"})", "", 0, true},
      {R"({"offset":1,"volume":"1","index":"2","fingerprint":"3","fingerprint_bytes":2000})", "", 0,
       true},
      {R"({"offset":1,"volume":"1","index":"2","fingerprint":"3","fingerprint_bytes":-1})", "", 0,
       true},
      {R"({"offset":1,"volume":"1","index":"x2","fingerprint":"3","fingerprint_bytes":1})", "", 0,
       true},
      {R"({"offset":1,"volume":1,"index":"2","fingerprint":"3","fingerprint_bytes":1})", "", 0,
       true},
      {R"({"offset":1,"volume":"1","index":"12345678901234567","fingerprint":"3",)"
       R"("fingerprint_bytes":1})",
       "", 0, true},
      {R"({"offset":1,"volume":"1","index":"2","fingerprint":"3","fingerprint_bytes":1})", "", 1},
      // Members not listed are ignored; missing ones stay empty.
      {"{}", "", 0},
      {R"({"offset":7,"extra":[true]})", "", 7},
      {R"({"input":"/a","offset":null})", "/a", 0},
  };
  TempDir dir;
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.content);
    // One file name is reused, each case overwriting the one before.
    writeFile(dir.path() / "f_offset.pos", c.content);
    Result<PosFile> read = readPosTail(dir.str(), "f");
    if (c.damaged) {
      ASSERT_FALSE(read.ok());
      // Every damaged read must name the file in its message.
      EXPECT_EQ(read.error().code(), ErrorCode::kDamagedFile);
      EXPECT_NE(read.error().message().find("f_offset.pos"), std::string::npos)
          << read.error().message();
    } else {
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_EQ(read->Input, c.input);
      EXPECT_EQ(read->Offset, c.offset);
    }
  }
  // A missing file gets its own code, apart from a damaged one.
  Result<PosFile> missing = readPosTail(dir.str(), "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNoPositionFile);
  // A directory in its place is no missing file: it cannot be read.
  fs::create_directories(dir.path() / "dir_offset.pos");
  Result<PosFile> directory = readPosTail(dir.str(), "dir");
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().code(), ErrorCode::kNoPositionFile);
}

// A position stored with the signature of the file then at the path, and
// read back after the file changed.
TEST(PositionFileTest, APositionIsUsedOnlyForTheFileItWasStoredFor) {
  // content is written before the position is stored and change runs after; used tells whether
  // checkStoredFile must accept the stored position for the file now at the path.
  struct Case {
    std::string name;
    std::string content;  // at the time the position is stored
    std::function<void(const fs::path&)> change;
    bool withIdentity;
    bool used;
  };
  // 1500 bytes, longer than the short contents the other cases fingerprint.
  const std::string head(1500, 'x');
  // The grown cases still match because the fingerprint covers only the bytes present when it was
  // stored. Rename moves the old file to ".1", so a new file stands at the path and is refused.
  // Cutting to 4 bytes falls below the fingerprinted length, and a rewrite starting with "y"
  // changes the fingerprinted bytes. A position stored without identity, and a path whose file is
  // gone, are accepted.
  const std::vector<Case> cases = {
      {"same file, grown", "a\nb\n", [](const fs::path& p) { testing::appendFile(p, "c\n"); }, true,
       true},
      {"same file, grown past the fingerprint", "short\n",
       [&](const fs::path& p) { testing::appendFile(p, head); }, true, true},
      {"replaced under the same name", "a\nb\n",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".1");
         writeFile(p, "a\nb\nc\n");
       },
       true, false},
      {"cut below the fingerprinted length", "first line\n",
       [](const fs::path& p) { fs::resize_file(p, 4); }, true, false},
      {"cut and rewritten in place", head, [&](const fs::path& p) { writeFile(p, "y" + head); },
       true, false},
      {"written before positions named files", "a\nb\n",
       [](const fs::path& p) {
         fs::rename(p, p.string() + ".1");
         writeFile(p, "new\n");
       },
       false, true},
      {"file gone", "a\n", [](const fs::path& p) { fs::remove(p); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "app.log";
    writeFile(log, c.content);
    std::optional<platform::FileSignature> file;
    if (c.withIdentity) {
      Result<platform::SharedFile> opened = platform::SharedFile::open(log.string());
      ASSERT_TRUE(opened.ok());
      Result<platform::FileState> state = opened->state();
      ASSERT_TRUE(state.ok());
      // The fingerprint covers the whole content as stored, c.content.size() bytes.
      Result<platform::Fingerprint> fingerprint =
          platform::fingerprintOf(*opened, static_cast<std::int64_t>(c.content.size()));
      ASSERT_TRUE(fingerprint.ok());
      file = platform::FileSignature{state->identity, *fingerprint};
    }
    ASSERT_FALSE(writeCurPos(dir.str(), log.string(), 2, "app.log", file));
    c.change(log);

    // readOwnPos only checks that the stored input is this path, so File comes back as stored
    // whatever happened to the file; checking it against the file on disk is left to
    // checkStoredFile.
    Result<PosFile> stored = readOwnPos(dir.str(), "app.log", log.string());
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->File, file);
    Error refused = checkStoredFile(*stored, log.string());
    EXPECT_EQ(!refused, c.used) << refused.message();
    if (refused) {
      // Every refusal uses the one code kOtherFile.
      EXPECT_EQ(refused.code(), ErrorCode::kOtherFile);
    }
  }
}

// A position stored for /one/app.log is refused for /two/app.log with kForeignPosition, and the
// message names the stored path.
TEST(PositionFileTest, AnotherFilesPositionIsNotOurs) {
  TempDir dir;
  ASSERT_FALSE(writeCurPos(dir.str(), "/one/app.log", 500, "app.log"));
  Result<PosFile> own = readOwnPos(dir.str(), "app.log", "/one/app.log");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->Offset, 500);
  Result<PosFile> foreign = readOwnPos(dir.str(), "app.log", "/two/app.log");
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().code(), ErrorCode::kForeignPosition);
  EXPECT_NE(foreign.error().message().find("/one/app.log"), std::string::npos);
  // A name with bytes that are not UTF-8 comes back changed from the JSON
  // text, and is still recognised.
  const std::string odd = "/one/\xff\xfe.log";
  ASSERT_FALSE(writeCurPos(dir.str(), odd, 9, "odd"));
  Result<PosFile> oddOwn = readOwnPos(dir.str(), "odd", odd);
  ASSERT_TRUE(oddOwn.ok()) << oddOwn.error().message();
  EXPECT_EQ(oddOwn->Offset, 9);
}

// The first removal deletes the file, returns no error and logs one info line naming the path; the
// second finds nothing, returns an error and logs nothing.
TEST(PositionFileTest, RemovingLogsOnlyWhatItRemoved) {
  TempDir dir;
  LogCapture log;
  ASSERT_FALSE(writeCurPos(dir.str(), "/a/app.log", 1, "app.log"));
  EXPECT_FALSE(RemovePosFile(dir.str(), "app.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "app.log_offset.pos"));
  EXPECT_EQ(log.take(), std::vector<std::string>{"info: Removed pos of file: " +
                                                 buildPathPosDir(dir.str(), "app.log")});
  EXPECT_TRUE(RemovePosFile(dir.str(), "app.log"));
  EXPECT_TRUE(log.take().empty());
}

// stored empty means no position file is written; errorText, when given, must match the whole
// message.
struct CsvStartCase {
  std::string name;
  std::string stored;  // position file content; empty: none
  bool fromHead;
  bool keysKnown;
  std::int64_t offset;
  ErrorCode errorCode;  // kNone: no error
  std::string errorText = "";
};

// fromHead starts at 0 with no error whatever is stored; an own position with known names resumes
// at 40; without names, or with a foreign, missing or damaged file, the start is 0 with that
// error's code. In every case position.Input is the requested path, never the stored one.
TEST(CsvStartTest, ResumesOnlyWithItsOwnPositionAndKnownNames) {
  const std::string own = positionText("/d/a.csv", 40);
  const std::vector<CsvStartCase> cases = {
      {"from head whatever is stored", own, true, true, 0, ErrorCode::kNone},
      {"own position, names known", own, false, true, 40, ErrorCode::kNone},
      {"own position, no names", own, false, false, 0, ErrorCode::kHeadersNotFound,
       "pos found, but headers not found"},
      {"another file's position", positionText("/d/b.csv", 40), false, true, 0,
       ErrorCode::kForeignPosition},
      {"no position file", "", false, true, 0, ErrorCode::kNoPositionFile},
      {"damaged position file", "{\"offset\":", false, true, 0, ErrorCode::kDamagedFile},
  };
  for (const CsvStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.stored.empty()) writeFile(dir.path() / "csvtag_offset.pos", c.stored);
    CsvStart start = readPosCsv(dir.str(), "/d/a.csv", c.fromHead, c.keysKnown, "csvtag");
    EXPECT_EQ(start.position.Input, "/d/a.csv");
    EXPECT_EQ(start.position.Offset, c.offset);
    if (c.errorCode == ErrorCode::kNone) {
      EXPECT_FALSE(start.error) << start.error.message();
    } else {
      ASSERT_TRUE(start.error);
      EXPECT_EQ(start.error.code(), c.errorCode) << start.error.message();
      if (!c.errorText.empty()) {
        EXPECT_EQ(start.error.message(), c.errorText);
      }
    }
  }
}

// readPosCsv prefers the file's own position file named by csvPosName and falls back on the shared
// "csvtag" one; the shared file holds b's offset 4, so for a it is foreign.
TEST(CsvStartTest, EachFileHasItsOwnPositionFileAndFallsBackOnTheShared) {
  TempDir dir;
  writeFile(dir.path() / "a.csv", "n\n1\n2\n");
  writeFile(dir.path() / "b.csv", "n\n1\n2\n3\n");
  const std::string a = (dir.path() / "a.csv").string();
  const std::string b = (dir.path() / "b.csv").string();
  // The shared file of the entry, as written before, holds b's position.
  ASSERT_FALSE(writeCurPos(dir.str(), b, 4, "csvtag"));
  CsvStart aStart = readPosCsv(dir.str(), a, false, true, "csvtag");
  EXPECT_EQ(aStart.error.code(), ErrorCode::kForeignPosition) << aStart.error.message();
  CsvStart bStart = readPosCsv(dir.str(), b, false, true, "csvtag");
  EXPECT_FALSE(bStart.error) << bStart.error.message();
  EXPECT_EQ(bStart.position.Offset, 4);

  // Once a file has its own, the shared one no longer counts for it.
  ASSERT_FALSE(writeCurPos(dir.str(), a, 2, csvPosName("csvtag", a)));
  ASSERT_FALSE(writeCurPos(dir.str(), b, 6, csvPosName("csvtag", b)));
  // The shared file still holds b at 4, yet each path now reads its own offset, 2 and 6.
  EXPECT_EQ(readPosCsv(dir.str(), a, false, true, "csvtag").position.Offset, 2);
  EXPECT_EQ(readPosCsv(dir.str(), b, false, true, "csvtag").position.Offset, 6);
}

// Each name starts with the tag and "_", has no path separator, is at most 100 characters, and
// differs for equal base names in different directories; "t_a.csv_" shows that the base name
// follows the tag.
TEST(CsvStartTest, PositionFileNamesArePlainAndApartPerPath) {
  const std::string longName(300, 'n');
  const std::vector<std::string> paths = {
      "/data/a.csv", "/other/a.csv", "/data/" + longName + ".csv",
      "/data/\xc3\xa9t\xc3\xa9-" + std::string(57, 'x') + "\xc3\xa9.csv"};
  std::set<std::string> names;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string name = csvPosName("csvtag", path);
    EXPECT_TRUE(name.starts_with("csvtag_")) << name;
    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << name;
    EXPECT_LE(name.size(), 100u) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), paths.size());
  EXPECT_TRUE(csvPosName("t", "/data/a.csv").starts_with("t_a.csv_"));
  // Cut short, the name still holds whole UTF-8 characters only.
  const std::string cut = csvPosName("t", paths[3]);
  // A lead byte followed directly by "_" would mean a character split in two by the cut.
  EXPECT_EQ(cut.find("\xc3_"), std::string::npos) << cut;
}

// The two paths differ by one character, and so do their names; the path's unpadded base64 is
// followed by "_headers.txt".
TEST(HeaderFileTest, IsNamedByTheUnpaddedBase64OfThePath) {
  EXPECT_EQ(buildPathCsvDir("csv", "/data/a.csv"),
            platform::joinPath("csv", "L2RhdGEvYS5jc3Y_headers.txt"));
  EXPECT_EQ(buildPathCsvDir("csv", "/data/ab.csv"),
            platform::joinPath("csv", "L2RhdGEvYWIuY3N2_headers.txt"));
}

// The names are stored as an array under the "offset" member, with HTML characters escaped,
// non-ASCII bytes kept as raw UTF-8 and an empty name kept; the file has owner-only bits like
// position files.
TEST(HeaderFileTest, RoundTripsWithTheExactIndentedText) {
  TempDir dir;
  const std::vector<std::string> keys = {"name", "a<b>&c", "\xc3\xa9t\xc3\xa9", ""};
  ASSERT_FALSE(saveHeaders(dir.str(), "/data/a.csv", keys));
  EXPECT_EQ(readFile(dir.path() / "L2RhdGEvYS5jc3Y_headers.txt"),
            "{\n    \"offset\": [\n        \"name\",\n        \"a\\u003cb\\u003e\\u0026c\",\n"
            "        \"\xc3\xa9t\xc3\xa9\",\n        \"\"\n    ]\n}");
  EXPECT_EQ(retrieveHeaders(dir.str(), "/data/a.csv"), keys);
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir.path() / "L2RhdGEvYS5jc3Y_headers.txt").permissions() & fs::perms::all,
            fs::perms::owner_all);
#endif
}

// The "/" characters in the base64 text become directory levels that saveHeaders creates below the
// header directory.
TEST(HeaderFileTest, ANameWithSlashesGetsItsSubdirectories) {
  TempDir dir;
  // Base64 "L3RtcC/Dv8O/LmNzdg": two "/" in the name.
  const std::string path = "/tmp/\xc3\xbf\xc3\xbf.csv";
  ASSERT_FALSE(saveHeaders(dir.str(), path, {"a", "b"}));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "L3RtcC" / "Dv8O" / "LmNzdg_headers.txt"));
  EXPECT_EQ(retrieveHeaders(dir.str(), path), (std::vector<std::string>{"a", "b"}));
  // Saving again over the existing directories works too.
  ASSERT_FALSE(saveHeaders(dir.str(), path, {"c"}));
  EXPECT_EQ(retrieveHeaders(dir.str(), path), std::vector<std::string>{"c"});
}

// Text that is not JSON, a top value that is not an object, an "offset" that is not a non-empty
// array of strings, or a missing "offset" each give no names and exactly one warning that starts
// with the file's path.
TEST(HeaderFileTest, UnusableFilesGiveNoNames) {
  const std::vector<std::string> damaged = {
      "",
      "not json",
      "[\"a\"]",
      R"({"offset":"a"})",
      R"({"offset":["a",1]})",
      R"({"offset":[]})",
      R"({"other":["a"]})",
  };
  TempDir dir;
  LogCapture log;
  const std::string file = buildPathCsvDir(dir.str(), "/data/a.csv");
  for (const std::string& content : damaged) {
    SCOPED_TRACE(content);
    writeFile(file, content);
    EXPECT_EQ(retrieveHeaders(dir.str(), "/data/a.csv"), std::nullopt);
    std::vector<std::string> messages = log.take();
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 checks that the message starts with the prefix.
    EXPECT_EQ(messages[0].rfind("warning: Cannot use header file " + file, 0), 0u) << messages[0];
  }
  // No file is the usual first run: nothing to say.
  EXPECT_EQ(retrieveHeaders(dir.str(), "/data/none.csv"), std::nullopt);
  // The missing file added nothing to the log.
  EXPECT_TRUE(log.take().empty());
  // A header directory that is gone cannot take the file.
  EXPECT_TRUE(saveHeaders((dir.path() / "gone").string(), "/data/a.csv", {"a"}));
}

}  // namespace
}  // namespace pelto::input
