/*
 * Tests how the supervisor turns input entries into started routines. Each test builds a
 * Configuration with the SupervisorTest fixture helpers, calls load and then launchAll, and checks
 * three things: the paths passed to host_.starts, the routine table from attemptsMap, and the log.
 * Later tests then send newFile notices and manageError reports. These only make sense after
 * launchAll, because they act on the directory watchers and followed paths it sets up.
 * Table-driven tests create their files once and clear host_.starts at the top of each case, so
 * each case's expectation covers only the routines that case started.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "common/quote.h"
#include "controller/file_status.h"
#include "controller/supervisor_fixture.h"
#include "input/winevtlog.h"
#include "output/file.h"

namespace pelto::testing {
namespace {

using LaunchingTest = SupervisorTest;

// Five files sit at different depths. Without Recursive, the walk covers logs/ and the nested
// directories also named "logs": a.log, logs/c.log and logs/logs/e.log. It skips sub/b.log and
// logs/logs/deep/d.log. With Recursive, all five are read.
TEST_F(LaunchingTest, WithoutRecursiveOnlyTheDirectoryAndNamesakeDirectoriesAreRead) {
  for (const char* f : {"logs/a.log", "logs/sub/b.log", "logs/logs/c.log", "logs/logs/deep/d.log",
                        "logs/logs/logs/e.log"}) {
    file(f);
  }
  const std::string logs = (dir_ / "logs").string();
  struct Case {
    std::string type;
    bool recursive;
    std::vector<std::string> started;  // relative to logs/
  } cases[] = {
      {"tail", false, {"a.log", "logs/c.log", "logs/logs/e.log"}},
      {"csv", false, {"a.log", "logs/c.log", "logs/logs/e.log"}},
      {"tail", true, {"a.log", "logs/c.log", "logs/deep/d.log", "logs/logs/e.log", "sub/b.log"}},
  };
  for (const Case& c : cases) {
    // The files stay and the configuration is reloaded, so only the start list needs resetting
    // between cases.
    host_.starts.clear();
    inputConf in = tailEntry(logs);
    in.Type = c.type;
    in.Recursive = c.recursive;
    Configuration conf;
    conf.Input = {in};
    conf.Output = {fileOutput(".", "out.txt")};
    load(conf);
    // The expected list is a vector, so the start order is checked too, not just the set of paths.
    supervisor_->launchAll();
    std::vector<std::string> expected;
    for (const std::string& r : c.started) {
      // make_preferred turns the "/" in the relative names into the platform separator, so the
      // strings match the started paths on Windows as well.
      expected.push_back((dir_ / "logs" / fs::path(r).make_preferred()).string());
    }
    EXPECT_EQ(startedPaths(), expected) << c.type << " recursive " << c.recursive;
  }
}

// The pattern is searched, not anchored: "log" matches catalog.txt because "catalog" contains it.
// For the age limit, old.log is 25 hours old, so 24 drops it and 26 keeps it. A limit of 0 keeps
// every file, and -1 starts no text file at all.
TEST_F(LaunchingTest, FileNamePatternAndMaxDeltaChooseTheTextFiles) {
  for (const char* f : {"d/app.log", "d/app.log.1", "d/catalog.txt", "d/fresh.log", "d/old.log"}) {
    file(f);
  }
  // 25 hours falls between the 24 and 26 hour limits used in the cases below.
  age((dir_ / "d/old.log").string(), std::chrono::hours(25));
  struct Case {
    std::string type, pattern;
    std::int64_t maxDelta;
    std::set<std::string> started;
  } cases[] = {
      {"tail", ".", 0, {"app.log", "app.log.1", "catalog.txt", "fresh.log", "old.log"}},
      {"tail", "log", 24, {"app.log", "app.log.1", "catalog.txt", "fresh.log"}},
      {"tail", "log", 26, {"app.log", "app.log.1", "catalog.txt", "fresh.log", "old.log"}},
      {"tail", R"(^app\.log$)", 0, {"app.log"}},
      {"tail", ".", -1, {}},
      // CSV entries ignore "max_delta".
      {"csv", ".", -1, {"app.log", "app.log.1", "catalog.txt", "fresh.log", "old.log"}},
  };
  for (const Case& c : cases) {
    host_.starts.clear();
    inputConf in = tailEntry((dir_ / "d").string(), c.pattern);
    in.Type = c.type;
    in.MaxDeltaHLastEdit = c.maxDelta;
    Configuration conf;
    conf.Input = {in};
    conf.Output = {fileOutput(".", "out.txt")};
    load(conf);
    supervisor_->launchAll();
    std::set<std::string> started;
    // Only file names are compared, as a set, so the start order does not matter in this test.
    for (const std::string& p : startedPaths()) started.insert(fs::path(p).filename().string());
    EXPECT_EQ(started, c.started) << c.type << " " << c.pattern << " " << c.maxDelta;
  }
  // Files turned away are not logged.
  EXPECT_EQ(logAtLeast(agentlog::Level::kInfo), std::vector<LogEntry>{});
}

// Two entries over the same two files: a tail entry, and a CSV entry copied from it. The copy
// inherits MaxDeltaHLastEdit, ReadFromHead, the time settings and the filters, then overrides tag,
// separator, keys and lines to skip.
TEST_F(LaunchingTest, RoutinesGetTheirSettingsAndTailRoutinesShareOneOutputMap) {
  const std::string a = file("d/a.log"), b = file("d/b.log");
  Configuration conf;
  conf.Settings.MachineId = "host-1";
  conf.Settings.NotReceivedLogsTime = 7;
  inputConf tail = tailEntry((dir_ / "d").string());
  tail.MaxDeltaHLastEdit = 5;
  tail.ReadFromHead = true;
  tail.TimeKey = "ts";
  tail.TimeFormat = "2006-01-02";
  tail.ParsingMode = "inline";
  tail.Override = true;
  Filter grep;
  grep.Type = "grep";
  tail.Filters = {grep};
  inputConf csv = tail;
  csv.Type = "csv";
  csv.Tag = "rows";
  csv.Separator = ";";
  csv.Keys = {"x", "y"};
  csv.LineToSkip = 2;
  conf.Input = {tail, csv};
  conf.Output = {fileOutput(".", "out.txt")};
  load(conf);
  supervisor_->launchAll();
  // Two files times two entries. A tail and a CSV routine on the same file both start.
  ASSERT_EQ(host_.starts.size(), 4u);

  // The routine table holds what recovery needs of each input.
  const std::vector<std::pair<InputKind, std::string>> launched = {{InputKind::kTextFile, a},
                                                                   {InputKind::kTextFile, b},
                                                                   {InputKind::kCsvFile, a},
                                                                   {InputKind::kCsvFile, b}};
  std::set<std::string> ids;
  // Starts come in entry order and then file order: tail a, tail b, csv a, csv b, as the launched
  // table lists them.
  for (std::size_t i = 0; i < host_.starts.size(); ++i) {
    const auto& start = host_.starts[i];
    ids.insert(start.id);
    const attempt& registered = supervisor_->attemptsMap().at(start.id);
    EXPECT_EQ(registered.input, start.input);
    EXPECT_EQ(registered.kind, launched[i].first) << i;
    EXPECT_EQ(registered.source, launched[i].second) << i;
    EXPECT_EQ(registered.retry, 0);
    EXPECT_EQ(registered.generation, supervisor_->generation());
  }
  // Four distinct ids: each routine has its own key in attemptsMap.
  EXPECT_EQ(ids.size(), 4u);
  // The attempt keeps the entry's age limit, the position directory and the file's bare name for
  // the position file.
  const attempt& firstAttempt = supervisor_->attemptsMap().at(host_.starts[0].id);
  EXPECT_EQ(firstAttempt.maxDelta, 5);
  EXPECT_EQ(firstAttempt.positionDir, directories_.position);
  EXPECT_EQ(firstAttempt.positionName, "a.log");

  auto* first = dynamic_cast<input::Taillog*>(host_.starts[0].input.get());
  auto* second = dynamic_cast<input::Taillog*>(host_.starts[1].input.get());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Path, a);
  EXPECT_EQ(first->FileName, "a.log");
  EXPECT_EQ(first->PosDir, directories_.position);
  EXPECT_TRUE(first->ReadFromHead);
  // The attempt points at the routine's own Common, so the table sees the settings that routine
  // actually uses.
  EXPECT_EQ(firstAttempt.common, &first->Common);
  EXPECT_EQ(first->Common.MachineId, "host-1");
  EXPECT_EQ(first->Common.NotReceivedLogsTime, 7);
  // EventViewerDelta was not set in Settings here, so it stays 0.
  EXPECT_EQ(first->Common.EventViewerDelta, 0);
  // This entry never sets Tag, so "app" is the tailEntry default.
  EXPECT_EQ(first->Common.Tag, "app");
  EXPECT_EQ(first->Common.TimeKey, "ts");
  EXPECT_EQ(first->Common.TimeFormat, "2006-01-02");
  EXPECT_EQ(first->Common.ParsingMode, "inline");
  EXPECT_TRUE(first->Common.Override);
  ASSERT_NE(first->Common.Filters, nullptr);
  EXPECT_EQ(*first->Common.Filters, tail.Filters);
  EXPECT_EQ(second->Path, b);
  // The two tail routines share one Filters object and the same output object under "app".
  EXPECT_EQ(second->Common.Filters, first->Common.Filters);
  EXPECT_EQ(second->Common.Output.at("app")[0], first->Common.Output.at("app")[0]);

  auto* row1 = dynamic_cast<input::Tailcsv*>(host_.starts[2].input.get());
  auto* row2 = dynamic_cast<input::Tailcsv*>(host_.starts[3].input.get());
  ASSERT_TRUE(row1 && row2);
  EXPECT_EQ(row1->Path, a);
  EXPECT_EQ(row1->CsvDir, directories_.csv);
  EXPECT_EQ(row1->PosDir, directories_.position);
  EXPECT_EQ(row1->Separator, ";");
  EXPECT_EQ(row1->Keys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(row1->LinesToSkip, 2);
  EXPECT_TRUE(row1->ReadFromHead);
  // The CSV routines are not given MachineId or NotReceivedLogsTime from Settings: they stay empty
  // and 0.
  EXPECT_EQ(row1->Common.MachineId, "");
  EXPECT_EQ(row1->Common.NotReceivedLogsTime, 0);
  EXPECT_EQ(row1->Common.Tag, "rows");
  EXPECT_EQ(supervisor_->attemptsMap().at(host_.starts[2].id).common, &row1->Common);
  // One output map per CSV file.
  EXPECT_NE(row2->Common.Output.at("rows")[0], row1->Common.Output.at("rows")[0]);
  // The output is an output::File writing its debug copy under the fixture's debug directory.
  auto* out = dynamic_cast<output::File*>(row1->Common.Output.at("rows")[0].get());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->DebugDir(), directories_.debug);
}

// The only output pattern, "^app$", matches no "nobody" tag. The missing directory's name contains
// quotes, so quote(missing) differs from the raw path in the log.
TEST_F(LaunchingTest, EntriesWithoutMatchingOutputsOrReadableDirectoryLaunchNothing) {
  file("d/a.log");
  const std::string missing = (dir_ / "missing \"dir\"").string();
  inputConf unrouted = tailEntry((dir_ / "d").string());
  unrouted.Tag = "nobody";
  unrouted.WatchForNewFile = true;
  inputConf unroutedCsv = tailEntry(missing);
  unroutedCsv.Type = "csv";
  unroutedCsv.Tag = "nobody";
  inputConf gone = tailEntry(missing);
  gone.WatchForNewFile = true;
  inputConf other = tailEntry(missing);
  other.Type = "syslog";
  Configuration conf;
  conf.Input = {unrouted, unroutedCsv, gone, other};
  conf.Output = {fileOutput("^app$", "out.txt")};
  load(conf);
  supervisor_->launchAll();

  // No entry starts a routine. The unrouted ones have no output, the rest have a missing directory
  // or an unsupported type.
  EXPECT_TRUE(host_.starts.empty());
  // The unrouted entry gets no watcher; the missing directory does.
  EXPECT_EQ(host_.watched, std::vector<std::string>{missing});
  // "stat <path>: <cause>", the cause in the platform's words.
  const std::string failure = statFile(missing).error().message();
  // The CSV walk logs the quoted path with a trailing newline. The tail walk logs the raw path.
  // The syslog entry gets the unsupported-type message. The unrouted tail entry over d logs
  // nothing.
  EXPECT_EQ(
      logAtLeast(agentlog::Level::kInfo),
      (std::vector<LogEntry>{
          // A CSV entry is walked even when no output takes its records.
          {"error", "Failure accessing path " + quote(missing) + ": " + failure + "\n"},
          {"error", "Failure accessing path " + missing + ": " + failure},
          {"error", "Input type 'syslog' not supported. Supported ones are in Pelto DOC. Skipped."},
      }));
}

// Both entries watch d and both ask for a watcher, but dirWatcherMap keeps one watcher per
// directory, holding the last entry: "second".
TEST_F(LaunchingTest, NewFilesAreLaunchedWithTheEntryThatWatchesTheirDirectoryLast) {
  const std::string d = (dir_ / "d").string();
  fs::create_directories(dir_ / "d" / "sub");
  inputConf first = tailEntry(d, R"(\.log$)");
  first.WatchForNewFile = true;
  inputConf second = first;
  second.Tag = "second";
  inputConf unwatched = tailEntry((dir_ / "u").string());
  fs::create_directories(dir_ / "u");
  Configuration conf;
  conf.Input = {first, second, unwatched};
  conf.Output = {fileOutput(".", "out.txt")};
  load(conf);
  supervisor_->launchAll();
  // d appears twice: each watching entry asks the host for a watcher, even though the map keeps
  // one.
  EXPECT_EQ(host_.watched, (std::vector<std::string>{d, d}));
  ASSERT_EQ(supervisor_->dirWatcherMap().size(), 1u);
  EXPECT_EQ(supervisor_->dirWatcherMap().at(d).in.Tag, "second");

  const std::string created = file("d/new.log");
  file("d/new.txt");
  file("u/other.log");
  // Only created starts. new.txt fails the "\.log$" pattern, sub is a directory, u has no watcher,
  // and missing.log does not exist.
  for (const std::string& notice :
       {created, (dir_ / "d/new.txt").string(), (dir_ / "d/sub").string(),
        (dir_ / "u/other.log").string(), d + "/missing.log"}) {
    supervisor_->newFile(notice);
  }
  ASSERT_EQ(startedPaths(), std::vector<std::string>{created});
  // The started routine takes the watcher's entry and the watcher's own output object for
  // "second".
  const input::Common& settings = *supervisor_->attemptsMap().at(host_.starts[0].id).common;
  EXPECT_EQ(settings.Tag, "second");
  EXPECT_EQ(settings.Output.at("second")[0],
            supervisor_->dirWatcherMap().at(d).relatedOutputs.at("second")[0]);
  const std::vector<LogEntry> entries = log();
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      LogEntry{"debug", "Received new file creation: " + created}),
            entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      LogEntry{"debug", "No directory watcher for the new file " +
                                            (dir_ / "u/other.log").string() + ": ignored"}),
            entries.end());
}

// The unrouted channel entry starts nothing and logs nothing at info level. The routed one gets
// the bookmark directory and the EventViewerDelta from Settings.
TEST_F(LaunchingTest, EventChannelEntryWithOutputsGetsOneRoutine) {
  inputConf channel;
  channel.Type = "winevt";
  channel.Tag = "app";
  channel.Channel = "Security";
  inputConf unrouted = channel;
  unrouted.Tag = "nobody";
  Configuration conf;
  conf.Settings.MachineId = "host-1";
  conf.Settings.EventViewerDelta = 3;
  conf.Input = {channel, unrouted};
  conf.Output = {fileOutput("^app$", "out.txt")};
  load(conf);
  supervisor_->launchAll();
  ASSERT_EQ(host_.starts.size(), 1u);
  auto* events = dynamic_cast<input::Winevtlog*>(host_.starts[0].input.get());
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->Channel, "Security");
  EXPECT_EQ(events->BookDir, directories_.bookmark);
  EXPECT_EQ(events->Common.MachineId, "host-1");
  EXPECT_EQ(events->Common.EventViewerDelta, 3);
  EXPECT_EQ(events->Common.Output.at("app").size(), 1u);
  const attempt& registered = supervisor_->attemptsMap().at(host_.starts[0].id);
  EXPECT_EQ(registered.kind, InputKind::kEventChannel);
  EXPECT_EQ(registered.source, "Security");
  EXPECT_EQ(registered.common, &events->Common);
  EXPECT_EQ(logAtLeast(agentlog::Level::kInfo), std::vector<LogEntry>{});
}

// A rename rotation announces the new file at the followed path: the routine
// that follows the path handles it, and a second one would send every line
// again. The path is free again once its routine is given up, or when a new
// configuration starts all routines afresh.
TEST_F(LaunchingTest, APathFollowedByALiveRoutineStartsNoOtherOne) {
  const std::string d = (dir_ / "d").string();
  const std::string app = file("d/app.log", "old\n");
  inputConf entry = tailEntry(d, R"(\.log$)");
  entry.WatchForNewFile = true;
  Configuration conf;
  conf.Input = {entry, entry};  // two entries over one file: still one routine
  conf.Output = {fileOutput(".", "out.txt")};
  load(conf);
  supervisor_->launchAll();
  ASSERT_EQ(startedPaths(), std::vector<std::string>{app});
  const std::string appId = host_.starts[0].id;
  // followedPaths maps each followed file to the id of the routine that follows it.
  EXPECT_EQ(supervisor_->followedPaths().at(app), appId);

  // A notice for a path a live routine follows, as after a rename rotation, starts nothing.
  supervisor_->newFile(app);
  EXPECT_EQ(startedPaths().size(), 1u);

  // A restart keeps the path its routine's.
  supervisor_->manageError(ErrorMessage{appId, Error("boom")});
  supervisor_->newFile(app);
  EXPECT_EQ(startedPaths().size(), 1u);

  // Given up (the file is gone): a file created there later is followed.
  fs::remove(app);
  // With the file removed, this error gives the routine up rather than restarting it, and the path
  // is freed.
  supervisor_->manageError(ErrorMessage{appId, Error("gone")});
  EXPECT_FALSE(supervisor_->followedPaths().contains(app));
  file("d/app.log", "new\n");
  supervisor_->newFile(app);
  EXPECT_EQ(startedPaths(), (std::vector<std::string>{app, app}));

  // A reload starts routines afresh. The path is followed again, and followedPaths still holds one
  // entry, not a stale second one.
  load(conf);
  supervisor_->launchAll();
  EXPECT_EQ(startedPaths(), (std::vector<std::string>{app, app, app}));
  EXPECT_EQ(supervisor_->followedPaths().size(), 1u);
}

// The second entry on a file gets none of it: the log says so once per
// configuration, naming both entries and the file, and how to do it instead.
TEST_F(LaunchingTest, ASecondEntryOnAFollowedFileIsWarnedAboutOnce) {
  // "all" takes app.log first. "errors" matches only app.log, since other.txt does not start with
  // "app", so every file it selects is already followed.
  const std::string d = (dir_ / "d").string();
  const std::string app = file("d/app.log", "old\n");
  file("d/other.txt", "old\n");
  inputConf all = tailEntry(d, R"(\.log$)");
  all.Tag = "app";
  all.WatchForNewFile = true;
  inputConf errors = tailEntry(d, R"(^app)");
  errors.Tag = "errors";
  Configuration conf;
  conf.Input = {all, errors};
  conf.Output = {fileOutput(".", "out.txt")};
  const std::string warning =
      "input 2 (tail \"errors\") selects " + app +
      ", which input 1 (tail \"app\") reads already: a file is read once, so input 2 (tail "
      "\"errors\") gets none of it. To ship one file two ways, keep one entry and give it a "
      "\"rewrite_tag\" filter whose \"new_tag\" another output's tag matches (README.md, \"One "
      "file, two destinations\")";
  // Counts log entries whose level is "warning" and whose message is exactly the text above.
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const LogEntry& e : log()) n += e.level == "warning" && e.msg == warning;
    return n;
  };

  load(conf);
  supervisor_->launchAll();
  EXPECT_EQ(startedPaths(), std::vector<std::string>{app});
  EXPECT_EQ(warnings(), 1u);
  // The rotation notice meets the same pair of entries and must not warn again within this
  // configuration.
  supervisor_->newFile(app);  // a rotation: the same pair, no second warning
  EXPECT_EQ(warnings(), 1u);

  // Each new configuration warns once more, so the count goes from 1 to 2.
  load(conf);
  supervisor_->launchAll();
  EXPECT_EQ(warnings(), 2u);
}

// A file created while the agent runs holds nothing the agent has seen:
// it is read from its head whatever "read_from_head" says, which decides
// for the files present when the entry starts.
TEST_F(LaunchingTest, AnnouncedFilesAreReadFromTheirHeadAndWalkedOnesAsConfigured) {
  // Each pass uses its own directory, "tail" or "head", so files made in the first pass are not
  // walked in the second.
  for (const bool readFromHead : {false, true}) {
    SCOPED_TRACE(readFromHead);
    host_.starts.clear();
    const std::string sub = readFromHead ? "head" : "tail";
    const std::string d = (dir_ / sub).string();
    file(sub + "/present.log", "x\n");
    inputConf entry = tailEntry(d, R"(\.log$)");
    entry.WatchForNewFile = true;
    entry.ReadFromHead = readFromHead;
    Configuration conf;
    conf.Input = {entry};
    conf.Output = {fileOutput(".", "out.txt")};
    load(conf);
    supervisor_->launchAll();
    const std::string created = file(sub + "/created.log", "1\n");
    supervisor_->newFile(created);
    ASSERT_EQ(host_.starts.size(), 2u);
    // The walked file follows the entry's ReadFromHead. The announced one is read from its head in
    // both passes.
    EXPECT_EQ(dynamic_cast<input::Taillog&>(*host_.starts[0].input).ReadFromHead, readFromHead);
    EXPECT_EQ(supervisor_->attemptsMap().at(host_.starts[1].id).source, created);
    EXPECT_TRUE(dynamic_cast<input::Taillog&>(*host_.starts[1].input).ReadFromHead);
  }
}

// Rotated, compressed copies match the same name pattern as the live file:
// "exclude" leaves them out, in the walk and when they are announced.
TEST_F(LaunchingTest, ExcludedFilesAreNeitherWalkedNorStartedWhenAnnounced) {
  // Each entry's include pattern also matches its ".gz" copy, and RegexExclude "\.gz$" removes the
  // copy.
  const std::string live = file("d/app.log", "x\n");
  file("d/app.log.1.gz", "x\n");
  const std::string rows = file("c/rows.csv", "a\n");
  file("c/rows.csv.gz", "a\n");
  inputConf tail = tailEntry((dir_ / "d").string(), R"(app\.log)");
  tail.RegexExclude = R"(\.gz$)";
  tail.WatchForNewFile = true;
  inputConf csv = tailEntry((dir_ / "c").string(), R"(rows\.csv)");
  csv.Type = "csv";
  csv.RegexExclude = R"(\.gz$)";
  Configuration conf;
  conf.Input = {tail, csv};
  conf.Output = {fileOutput(".", "out.txt")};
  load(conf);
  supervisor_->launchAll();
  EXPECT_EQ(startedPaths(), (std::vector<std::string>{live, rows}));

  host_.starts.clear();
  const std::string rotated = file("d/app.log.2.gz", "x\n");
  const std::string fresh = file("d/app.log.new", "x\n");
  // app.log.2.gz is excluded. app.log.new still contains "app.log", matching the unanchored
  // include pattern without ending in ".gz", so only it starts.
  supervisor_->newFile(rotated);
  supervisor_->newFile(fresh);
  EXPECT_EQ(startedPaths(), std::vector<std::string>{fresh});
}

#ifndef _WIN32
// Opening a FIFO waits for a writer, which would hold the routine and every
// stop with it; nothing but regular files (or links to them) is followed.
TEST_F(LaunchingTest, OnlyRegularFilesAreFollowed) {
  // A FIFO is created in each directory, plus a symlink to the regular file. The walk starts the
  // regular file and the link, and skips both FIFOs. The notice for the tail FIFO skips it once
  // more.
  const std::string d = (dir_ / "d").string();
  const std::string regular = file("d/app.log", "x\n");
  const std::string fifo = (dir_ / "d" / "fifo.log").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = (dir_ / "d" / "link.log").string();
  fs::create_symlink(regular, link);
  const std::string csvFifo = (dir_ / "c" / "fifo.csv").string();
  fs::create_directories(dir_ / "c");
  ASSERT_EQ(::mkfifo(csvFifo.c_str(), 0600), 0);
  inputConf tail = tailEntry(d, R"(\.log$)");
  tail.WatchForNewFile = true;
  inputConf csv = tailEntry((dir_ / "c").string(), R"(\.csv$)");
  csv.Type = "csv";
  Configuration conf;
  conf.Input = {tail, csv};
  conf.Output = {fileOutput(".", "out.txt")};
  load(conf);
  supervisor_->launchAll();
  supervisor_->newFile(fifo);
  EXPECT_EQ(startedPaths(), (std::vector<std::string>{regular, link}));
  const std::vector<LogEntry> infos = logAtLeast(agentlog::Level::kInfo);
  // Three skips in order: the tail walk, the CSV walk, then the announced FIFO.
  EXPECT_EQ(infos, (std::vector<LogEntry>{{"info", "Skipped " + fifo + ": not a regular file"},
                                          {"info", "Skipped " + csvFifo + ": not a regular file"},
                                          {"info", "Skipped " + fifo + ": not a regular file"}}));

  // A followed file replaced by a FIFO is given up, not opened again.
  const std::string id = host_.starts[0].id;
  // The followed path now names a FIFO. The error report gives the routine up with no restart and
  // frees the path.
  fs::remove(regular);
  ASSERT_EQ(::mkfifo(regular.c_str(), 0600), 0);
  supervisor_->manageError(ErrorMessage{id, Error("read failed")});
  EXPECT_EQ(host_.starts.size(), 2u) << "no restart";
  EXPECT_FALSE(supervisor_->followedPaths().contains(regular));
}
#endif

}  // namespace
}  // namespace pelto::testing
