// The CSV input run on real files, with the debug file output (read back
// from its file) or a Fluentd output on the test collector.
#include "input/tailcsv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/position_files.h"
#include "input_test_util.h"
#include "output/file.h"
#include "output/fluentd.h"
#include "platform/file_fingerprint.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_collector.h"

namespace pelto::input {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadThread;
using testsupport::eventually;
using testsupport::kDeadline;
using testsupport::LogCapture;
using testsupport::TempDir;

// Each case pins how splitAtSeparator cuts a line. With a separator, matches are taken left to
// right without overlap, so "a:::::b" at "::" gives "a", then "" from the second "::" that follows
// at once, then ":b" from the one colon left over. With an empty separator the line falls into
// whole UTF-8 characters, and any byte that does not form one stands alone. An empty line gives
// one empty piece at ",", but no piece at all with the empty separator.
TEST(SplitAtSeparatorTest, CutsAtEveryOccurrence) {
  struct Case {
    std::string line;
    std::string separator;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a", ",", {"a"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {R"("x,y",z)", ",", {"\"x", "y\"", "z"}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"a:::::b", "::", {"a", "", ":b"}},
      // Without a separator: one piece per character, a stray byte alone.
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "",
       {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
      {"", "", {}},
      {"\xff"
       "a\xe2\x82",
       "",
       {"\xff", "a", "\xe2", "\x82"}},
      {"\xed\xa0\x80", "", {"\xed", "\xa0", "\x80"}},  // an encoded surrogate
      {"\xc0\xaf", "", {"\xc0", "\xaf"}},              // an overlong form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.line + "' at '" + c.separator + "'");
    // The pieces are string_views, so they are turned into strings to be compared by content with
    // the expected pieces.
    const std::vector<std::string_view> pieces = splitAtSeparator(c.line, c.separator);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
  }
}

// Every test gets a Tailcsv wired to directories under one temporary directory, with a debug file
// output whose file sent() reads back.
class TailcsvTest : public ::testing::Test {
 protected:
  // reset() is also run here, so the first case of a table starts exactly like the later ones.
  TailcsvTest() { reset(); }

  // A fresh object and directories, as on the first start of an agent.
  void reset() {
    // Emptying the directories matters: a position or header file left by an earlier case would
    // otherwise count as stored state for the next one.
    for (const char* sub : {"position", "csv_directory", "debug", "data"}) {
      fs::remove_all(dir_.path() / sub);
      fs::create_directories(dir_.path() / sub);
    }
    // The object is replaced too, because the names learnt from a header line stay in Keys on the
    // object.
    input_ = std::make_unique<Tailcsv>();
    input_->Path = csvFile().string();
    input_->CsvDir = (dir_.path() / "csv_directory").string();
    input_->PosDir = (dir_.path() / "position").string();
    // A short poll interval keeps the eventually() waits below quick.
    input_->pollInterval = 20ms;
    input_->Common.Tag = "csv";
    // The output is keyed by the tag "csv", the same as Common.Tag.
    input_->Common.Output["csv"] = {
        std::make_shared<output::File>("data.csv", (dir_.path() / "debug").string())};
  }

  fs::path csvFile() const { return dir_.path() / "data" / "data.csv"; }
  // The file's own position file, and the one the entry's files shared
  // before each had its own.
  std::string positionFile() const {
    // The position file name comes from the tag and the file's path, so each file of an entry gets
    // its own file.
    return buildPathPosDir(input_->PosDir, csvPosName("csv", input_->Path));
  }
  // The tag-named file, which writes with the name "csv" also reach; the tests check that a run
  // never creates it.
  fs::path sharedPositionFile() const { return dir_.path() / "position" / "csv_offset.pos"; }
  std::int64_t storedOffset() const {
    Result<PosFile> stored = readPosTail(input_->PosDir, csvPosName("csv", input_->Path));
    // -1 when no position can be read, so an eventually() comparing offsets keeps waiting instead
    // of failing on an error.
    return stored.ok() ? stored->Offset : -1;
  }
  std::string headerFile() const { return buildPathCsvDir(input_->CsvDir, input_->Path); }

  // The records the debug file output wrote, as JSON texts.
  std::vector<std::string> sent() const {
    std::vector<std::string> records;
    // Each line the debug output writes starts with the prefix; what follows it is the record's
    // JSON.
    for (const std::string& line : testing::completeLines(dir_.path() / "debug" / "data.txt")) {
      constexpr std::string_view kPrefix = "level=info msg=";
      EXPECT_TRUE(line.starts_with(kPrefix)) << line;
      records.push_back(line.substr(kPrefix.size()));
    }
    return records;
  }
  bool sentCount(std::size_t n) {
    // At least n, not exactly n: extra records show up in the exact comparison that the tests make
    // after stopping.
    return eventually([&] { return sent().size() >= n; });
  }

  // Declared before input_, so the temporary directory is destroyed after the input that uses it.
  TempDir dir_{"pelto-tailcsv"};
  // Tests call take() before a run, so only what that run logs is searched.
  LogCapture log_;
  std::unique_ptr<Tailcsv> input_;
};

TEST_F(TailcsvTest, HeaderLineKeysAndSkippedLinesNameTheColumns) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> keys = {};  // configured
    // Lines before the header line; in the cases a negative count means there is no header line at
    // all.
    std::int64_t linesToSkip = 0;
    std::string separator = ",";
    std::vector<std::string> records = {};
    // What both the header file and input_->Keys hold after the run.
    std::vector<std::string> savedKeys = {};
  };
  const std::vector<Case> cases = {
      // Only the names are trimmed; the values keep their blanks.
      {.name = "header line",
       .content = "name, age\nbob, 42\n",
       .records = {R"({"age":" 42","name":"bob"})"},
       .savedKeys = {"name", "age"}},
      {.name = "lines before the header line",
       .content = "junk\nmore junk\nname\t,age \nbob,42\n",
       .linesToSkip = 2,
       .records = {R"({"age":"42","name":"bob"})"},
       .savedKeys = {"name", "age"}},
      {.name = "configured keys: the header line is dropped all the same",
       .content = "name,age\nbob,42\n",
       .keys = {"k1", "k2"},
       .records = {R"({"k1":"bob","k2":"42"})"},
       .savedKeys = {"k1", "k2"}},
      {.name = "negative skip: no header line",
       .content = "first\nsecond\n",
       .keys = {"a"},
       .linesToSkip = -1,
       .records = {R"({"a":"first"})", R"({"a":"second"})"},
       .savedKeys = {"a"}},
      {.name = "more and fewer columns than names",
       .content = "a,b\n1,2,3\n4\n",
       .records = {R"({"a":"1","b":"2"})", R"({"a":"4"})"},
       .savedKeys = {"a", "b"}},
      {.name = "carriage returns and empty lines",
       .content = "a,b\r\n1,2\r\n\r\n\n",
       .records = {R"({"a":"1","b":"2"})", R"({"a":""})"},
       .savedKeys = {"a", "b"}},
      {.name = "quotes are text like any other",
       .content = "a,b,c\n\"1,2\",3\n",
       .records = {R"({"a":"\"1","b":"2\"","c":"3"})"},
       .savedKeys = {"a", "b", "c"}},
      {.name = "a repeated name takes the later column",
       .content = "a,a\n1,2\n",
       .records = {R"({"a":"2"})"},
       .savedKeys = {"a", "a"}},
      {.name = "empty separator: one column per character",
       .content = "xyz\n1\xc3\xa9"
                  "2\n",
       .separator = "",
       .records = {"{\"x\":\"1\",\"y\":\"\xc3\xa9\",\"z\":\"2\"}"},
       .savedKeys = {"x", "y", "z"}},
      {.name = "a separator of several characters",
       .content = "a::b\n1::2:3\n",
       .separator = "::",
       .records = {R"({"a":"1","b":"2:3"})"},
       .savedKeys = {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the header and position files of the previous case would decide how this one
    // reads.
    reset();
    input_->Keys = c.keys;
    input_->LinesToSkip = c.linesToSkip;
    input_->Separator = c.separator;
    // The file is complete before the reader starts, so every case reads it from the head.
    testing::writeFile(csvFile(), c.content);

    ReadThread read(*input_);
    // Waiting for the count and only then stopping lets a case that sends too much fail the
    // comparison, and one that sends too little stop here.
    ASSERT_TRUE(sentCount(c.records.size()));
    read.stop();
    EXPECT_EQ(sent(), c.records);
    // The names are saved to the header file even when they were configured rather than read.
    EXPECT_EQ(retrieveHeaders(input_->CsvDir, input_->Path), c.savedKeys);
    EXPECT_EQ(input_->Keys, c.savedKeys);
    EXPECT_EQ(read.errors.size(), 0u);
  }
}

// A file with a header line and three rows; a position stored after the
// first row.
TEST_F(TailcsvTest, ReadingResumesOnlyWithAPositionAndTheNamesOfThisFile) {
  struct Case {
    std::string name;
    bool readFromHead = false;
    std::vector<std::string> keys = {};
    bool headerFile = false;
    bool headerDamaged = false;
    // shared writes under the tag name "csv"; replaced stores a file signature the test file does
    // not have; foreign stores other.csv's path under this file's name; damaged is cut-off JSON.
    std::string position = "own";        // own, shared, none, foreign, damaged, replaced
    std::string message = "";            // "level: text", a final "*" makes it a prefix
    std::vector<std::string> rows = {};  // the values of "a" sent
  };
  // The text after "Error: " differs between cases, so most of the cases match it only as a
  // prefix.
  const std::string fromHead =
      "warning: Cannot read pos_file of input 'csv' (path '{P}'). Start from head. Error: ";
  const std::vector<Case> cases = {
      {.name = "position and header file",
       .headerFile = true,
       .message = "info: Found a pos_file for input 'csv' (path '{P}'). Start from there.",
       .rows = {"2", "3"}},
      {.name = "position in the entry's shared file",
       .headerFile = true,
       .position = "shared",
       .message = "info: Found a pos_file for input 'csv' (path '{P}'). Start from there.",
       .rows = {"2", "3"}},
      {.name = "position of a file since replaced",
       .headerFile = true,
       .position = "replaced",
       .message = "warning: The pos_file of input 'csv' (path '{P}') belongs to an earlier file of "
                  "that path (*",
       .rows = {"1", "2", "3"}},
      {.name = "position and configured keys",
       .keys = {"a", "b"},
       .message = "info: Found a pos_file for input 'csv' (path '{P}'). Start from there.",
       .rows = {"2", "3"}},
      {.name = "from head, whatever is stored",
       .readFromHead = true,
       .headerFile = true,
       .message = "info: Start from head for input 'csv' (path '{P}') as specified in "
                  "configuration file.",
       .rows = {"1", "2", "3"}},
      {.name = "position without names",
       .message = fromHead + "pos found, but headers not found",
       .rows = {"1", "2", "3"}},
      {.name = "position with a damaged header file",
       .headerDamaged = true,
       .message = fromHead + "pos found, but headers not found",
       .rows = {"1", "2", "3"}},
      {.name = "no position",
       .headerFile = true,
       .position = "none",
       .message = fromHead + "*",
       .rows = {"1", "2", "3"}},
      {.name = "another file's position",
       .headerFile = true,
       .position = "foreign",
       .message = fromHead + "*",
       .rows = {"1", "2", "3"}},
      {.name = "damaged position file",
       .headerFile = true,
       .position = "damaged",
       .message = fromHead + "*",
       .rows = {"1", "2", "3"}},
  };
  // "a,b\n" and "1,x\n" are 4 bytes each, so the stored offset 8 falls just after row 1, and
  // resuming there sends rows 2 and 3.
  const std::string content = "a,b\n1,x\n2,y\n3,z\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    input_->ReadFromHead = c.readFromHead;
    input_->Keys = c.keys;
    testing::writeFile(csvFile(), content);
    if (c.headerFile) {
      // A false result means the names were saved.
      ASSERT_FALSE(saveHeaders(input_->CsvDir, input_->Path, {"a", "b"}));
    }
    // Cut-off JSON in the header file logs the same message as a missing header file.
    if (c.headerDamaged) testing::writeFile(headerFile(), "{\"offset\": [\"a\", 2");
    const std::string ownName = csvPosName("csv", input_->Path);
    if (c.position == "own") {
      ASSERT_FALSE(writeCurPos(input_->PosDir, input_->Path, 8, ownName));
    } else if (c.position == "shared") {
      ASSERT_FALSE(writeCurPos(input_->PosDir, input_->Path, 8, "csv"));
    } else if (c.position == "replaced") {
      ASSERT_FALSE(writeCurPos(input_->PosDir, input_->Path, 8, ownName,
                               platform::FileSignature{{0, 1}, {}}));
    } else if (c.position == "foreign") {
      ASSERT_FALSE(writeCurPos(input_->PosDir, (dir_.path() / "other.csv").string(), 8, ownName));
    } else if (c.position == "damaged") {
      testing::writeFile(positionFile(), "{\"input\": 8");
    }
    // Drops what the setup logged, so the search below sees only the run's entries.
    log_.take();

    ReadThread read(*input_);
    ASSERT_TRUE(sentCount(c.rows.size()));
    read.stop();
    std::vector<std::string> rows;
    for (const std::string& record : sent()) {
      // Only column "a" is compared; it is the row number.
      rows.push_back(*testing::objectFrom(record).find("a")->asString());
    }
    EXPECT_EQ(rows, c.rows);

    std::string want = c.message;
    want.replace(want.find("{P}"), 3, input_->Path);
    // A final "*" switches to a prefix match and is removed before matching.
    const bool prefix = want.ends_with('*');
    if (prefix) want.pop_back();
    bool logged = false;
    // Any one matching entry is enough; the run may log other entries too.
    for (const std::string& entry : log_.take()) {
      logged = logged || (prefix ? entry.starts_with(want) : entry == want);
    }
    EXPECT_TRUE(logged) << want;
  }
}

TEST_F(TailcsvTest, PositionAfterEveryTenthRowAndNamesKeptForTheNextRun) {
  std::string content = "n\n";
  for (int i = 1; i <= 12; ++i) content += std::to_string(i) + "\n";
  testing::writeFile(csvFile(), content);
  // With no position stored yet, the first run must read from the head to see the header line.
  input_->ReadFromHead = true;
  {
    ReadThread read(*input_);
    ASSERT_TRUE(sentCount(12));
    // "n\n" and the rows 1 to 9 take 2 + 18 bytes, "10\n" 3: the position
    // ends the tenth row, not the file the reader had already read.
    EXPECT_TRUE(eventually([&] { return storedOffset() == 23; })) << storedOffset();
  }
  // The stop stored the last row.
  EXPECT_EQ(storedOffset(), 29);
  // The names learnt from the header line stay on the object: without the
  // header file the next run still resumes at the stored position.
  fs::remove(headerFile());
  // Back off, so the restart uses the stored offset 29; with it on, reading would start from the
  // head whatever is stored.
  input_->ReadFromHead = false;
  std::string more;
  for (int i = 13; i <= 22; ++i) more += std::to_string(i) + "\n";
  testing::appendFile(csvFile(), more);
  ReadThread restart(*input_, true);
  // 22 records in all: 12 from the first run and only the 10 appended rows from the restart, so no
  // row is sent twice.
  ASSERT_TRUE(sentCount(22));
  // The restart's success queue carries the routine's id.
  EXPECT_EQ(restart.success.receiveFor(kDeadline), "routine-1");
  restart.stop();
  const std::vector<std::string> records = sent();
  ASSERT_EQ(records.size(), 22u);
  // Record 13, the first one sent by the restart, is the row right after the stored offset.
  EXPECT_EQ(records[12], R"({"n":"13"})");
  EXPECT_EQ(records[21], R"({"n":"22"})");
  // Only the per-file position file was written.
  EXPECT_FALSE(fs::exists(sharedPositionFile()));
}

// Two files of one entry, each with its own position file: where one
// stopped never decides where the other resumes. Ten rows each, so that
// the positions on disk are those a kill after the last row leaves.
TEST_F(TailcsvTest, TwoFilesOfOneEntryResumeEachAtItsOwnPosition) {
  // A second file of the same entry: it shares the directories, tag and output, and differs only
  // in its path, and so in its position file name.
  Tailcsv second;
  second.Path = (dir_.path() / "data" / "other.csv").string();
  second.CsvDir = input_->CsvDir;
  second.PosDir = input_->PosDir;
  second.pollInterval = input_->pollInterval;
  second.Common = input_->Common;
  // A header line and ten rows whose values carry a per-file prefix, so records tell which file
  // they came from.
  const auto rows = [](const std::string& prefix) {
    std::string text = "n\n";
    for (int i = 1; i <= 10; ++i) text += prefix + std::to_string(i) + "\n";
    return text;
  };
  testing::writeFile(csvFile(), rows("a"));
  testing::writeFile(second.Path, rows("b"));
  input_->ReadFromHead = true;
  second.ReadFromHead = true;
  {
    ReadThread readA(*input_);
    ReadThread readB(second);
    ASSERT_TRUE(sentCount(20));
    // Leaving the block ends both runs, but only after each file's own position file exists.
    EXPECT_TRUE(eventually([&] {
      return fs::exists(positionFile()) &&
             fs::exists(buildPathPosDir(second.PosDir, csvPosName("csv", second.Path)));
    }));
  }
  EXPECT_FALSE(fs::exists(sharedPositionFile()));

  input_->ReadFromHead = false;
  second.ReadFromHead = false;
  // One new row each: resuming at the other file's offset would repeat or skip rows.
  testing::appendFile(csvFile(), "a11\n");
  testing::appendFile(second.Path, "b11\n");
  ReadThread readA(*input_);
  ReadThread readB(second);
  ASSERT_TRUE(sentCount(22));
  readA.stop();
  readB.stop();
  // A multiset, as the two readers interleave in no fixed order; a repeated row would show as an
  // extra count.
  std::multiset<std::string> values;
  for (const std::string& record : sent()) {
    values.insert(*testing::objectFrom(record).find("n")->asString());
  }
  std::multiset<std::string> expected;
  for (int i = 1; i <= 11; ++i) {
    expected.insert("a" + std::to_string(i));
    expected.insert("b" + std::to_string(i));
  }
  EXPECT_EQ(values, expected);
}

TEST_F(TailcsvTest, AHeaderFileThatCannotBeSavedEndsTheRun) {
  // The header directory is a file: nothing can be saved in it.
  fs::remove_all(input_->CsvDir);
  // A regular file at the header directory's path makes saving the header file fail.
  testing::writeFile(input_->CsvDir, "not a directory");
  testing::writeFile(csvFile(), "a\n1\n2\n");
  ReadThread read(*input_);
  // The run has to end by itself, with no stop from the test.
  ASSERT_TRUE(read.endsByItself());
  std::optional<ErrorMessagePtr> report = read.errors.tryReceive();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)->Id, "routine-1");
  // The one report names the header file that could not be saved.
  EXPECT_NE((*report)->Err.message().find(headerFile()), std::string::npos)
      << (*report)->Err.message();
  EXPECT_EQ(read.errors.size(), 0u);
  // No row is sent once saving the names has failed.
  EXPECT_TRUE(sent().empty());
}

TEST_F(TailcsvTest, AReaderWaitingOnAFullQueueEndsWhenTheWorkerFails) {
  // start() returns false when the collector is listening.
  testsupport::TestCollector collector;
  ASSERT_FALSE(collector.start());
  // The collector takes records but never answers them.
  collector.setMode(testsupport::TestCollector::Mode::kSilent);
  input_->Common.Output["csv"] = {
      std::make_shared<output::Fluentd>("", 0, [&collector](output::ForwardSettings& s) {
        s.port = collector.port();
        // No retries, so the first answer that does not come fails the send.
        s.maxRetries = 0;
        // Long enough for the reader to fill the queue behind the first row.
        s.ackTimeout = 1s;
      })};
  input_->Keys = {"n"};
  std::string content = "n\n";
  // Twice the queue's capacity: the reader fills the queue and then blocks, waiting for room.
  for (std::size_t i = 0; i < 2 * Tailcsv::kQueueCapacity; ++i) content += "row\n";
  testing::writeFile(csvFile(), content);

  ReadThread read(*input_);
  // The worker's failure must also end the reader that is blocked on the full queue.
  ASSERT_TRUE(read.endsByItself());
  std::optional<ErrorMessagePtr> report = read.errors.tryReceive();
  ASSERT_TRUE(report);
  EXPECT_TRUE((*report)->Err);
  EXPECT_EQ(read.errors.size(), 0u);
  // Only the first record reached the collector before the failure.
  EXPECT_EQ(collector.receivedCount(), 1u);
}

}  // namespace
}  // namespace pelto::input
