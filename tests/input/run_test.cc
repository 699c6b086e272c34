// The run engine on its own: which positions it stores, when, and what a
// failing output ends.
#include "input/run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "input_test_util.h"
#include "output/output.h"
#include "support/eventually.h"

namespace pelto::input {
namespace {

using testsupport::eventually;

// Remembers every stored offset (or bookmark).
class RecordingStore final : public PositionStore {
 public:
  explicit RecordingStore(std::shared_ptr<std::vector<std::string>> stored)
      : stored_(std::move(stored)) {}
  bool holdsPlace(const RecordPosition& position) const override {
    return position.offset > 0 || !position.bookmark.empty();
  }
  bool store(const RecordPosition& position) override {
    std::lock_guard lock(mu);
    stored_->push_back(position.bookmark.empty() ? std::to_string(position.offset)
                                                 : position.bookmark);
    return true;
  }
  static std::mutex mu;

 private:
  std::shared_ptr<std::vector<std::string>> stored_;
};
std::mutex RecordingStore::mu;

// Takes records until it has seen `failAt` of them, then fails every Send.
class CountingOutput final : public output::Output {
 public:
  explicit CountingOutput(int failAt) : failAt_(failAt) {}
  Error Open() override { return {}; }
  Error Send(LogObject&, const TimePoint&, const std::string&, const std::string&,
             const std::string&) override {
    return ++sent_ >= failAt_ ? Error("collector gone") : Error();
  }
  Error Flush() override { return {}; }
  void Close() override {}

 private:
  const int failAt_;
  int sent_ = 0;
};

// Takes every record and runs its receipt only when told to, as a
// collector's output does on the acknowledgement; Drain runs the rest.
class AcknowledgingLater final : public output::Output {
 public:
  Error Open() override { return {}; }
  Error Send(LogObject&, const TimePoint&, const std::string&, const std::string&,
             const std::string&) override {
    return {};
  }
  Error Send(LogObject&, const TimePoint&, const std::string&, const std::string&,
             const std::string&, output::Receipt receipt) override {
    std::lock_guard lock(mu_);
    receipts_.push_back(std::move(receipt));
    return {};
  }
  // Runs the receipt of the `n`th record taken (1 for the first).
  void acknowledge(std::size_t n) {
    output::Receipt receipt;
    {
      std::lock_guard lock(mu_);
      receipt = std::exchange(receipts_.at(n - 1), nullptr);
    }
    if (receipt) receipt();
  }
  Error Drain() override {
    std::size_t taken = 0;
    {
      std::lock_guard lock(mu_);
      taken = receipts_.size();
    }
    for (std::size_t n = 1; n <= taken; ++n) acknowledge(n);
    return {};
  }
  void Close() override {}

 private:
  std::mutex mu_;
  std::vector<output::Receipt> receipts_;
};

// Takes every record at once; its Drain waits until the test opens it.
class DrainingOnSignal final : public output::Output {
 public:
  Error Open() override { return {}; }
  Error Send(LogObject&, const TimePoint&, const std::string&, const std::string&,
             const std::string&) override {
    return {};
  }
  Error Drain() override {
    std::unique_lock lock(mu_);
    draining_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return {};
  }
  void Close() override {}
  void waitUntilDraining() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return draining_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool draining_ = false;
  bool open_ = false;
};

// What a test run reports and stores, and the settings that point there.
struct RunBooks {
  Channel<ErrorMessagePtr> errors{16};
  Channel<std::string> success{16};
  std::shared_ptr<std::vector<std::string>> stored = std::make_shared<std::vector<std::string>>();

  RunSettings settings(const Common& common) {
    RunSettings settings;
    settings.common = &common;
    settings.id = "r";
    settings.positions = std::make_unique<RecordingStore>(stored);
    settings.errors = &errors;
    settings.success = &success;
    return settings;
  }
  std::vector<std::string> storedNow() const {
    std::lock_guard lock(RecordingStore::mu);
    return *stored;
  }
};

struct RunCase {
  std::string name;
  bool storeAtCleanEnd;
  bool eventStyle;  // positions come from the hook, as an event channel's bookmark
  std::vector<std::string> want;
};

// Records 1..25, the 3rd and 7th without fields (dropped): the tenth shipped
// record is the 12th, the twentieth the 22nd.
TEST(InputRunTest, StoresEveryTenthShippedRecordAndAtACleanEnd) {
  const std::vector<RunCase> cases = {
      {"file routine", true, false, {"12", "22", "25"}},
      {"no store at the end", false, false, {"12", "22"}},
      {"positions set after the stage", false, true, {"b12", "b22"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Common common;
    RunBooks books;
    std::atomic<int> finished{0};
    {
      RunSettings settings = books.settings(common);
      settings.storeAtCleanEnd = c.storeAtCleanEnd;
      settings.afterRecord = [&finished, &c](const StageOutcome&, RecordPosition& position) {
        if (c.eventStyle) position.bookmark = "b" + std::to_string(position.offset);
        ++finished;
      };
      TaskPool pool(1);
      InputRun run(std::move(settings), 0, pool);
      for (int n = 1; n <= 25; ++n) {
        LogObject record;
        if (n != 3 && n != 7) record.set("n", Value(std::to_string(n)));
        ASSERT_TRUE(run.add(std::move(record), RecordPosition{n, {}, {}}, 1));
      }
      ASSERT_TRUE(run.flush());
      ASSERT_TRUE(eventually([&] { return finished.load() == 25; }));
    }
    EXPECT_EQ(books.storedNow(), c.want);
    EXPECT_FALSE(books.errors.tryReceive().has_value());
  }
}

// A failing Send is reported once, the reader learns of it, and nothing
// after the last stored position counts as done.
TEST(InputRunTest, FailingSendIsReportedOnceAndStoresNothingMore) {
  Common common;
  common.Tag = "app";
  common.Output = {{"app", {std::make_shared<CountingOutput>(15)}}};
  RunBooks books;
  bool sawFailure = false;
  {
    RunSettings settings = books.settings(common);
    settings.recover = true;
    TaskPool pool(1);
    InputRun run(std::move(settings), 0, pool);
    for (int n = 1; n <= 20; ++n) {
      LogObject record;
      record.set("n", Value(std::to_string(n)));
      run.add(std::move(record), RecordPosition{n, {}, {}}, 1);
    }
    run.flush();
    sawFailure = eventually([&] { return run.workerFailed(); });
    EXPECT_FALSE(run.claimReport());
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_EQ(books.storedNow(), (std::vector<std::string>{"10"}));
  std::optional<ErrorMessagePtr> report = books.errors.tryReceive();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)->Err.message(), "collector gone");
  EXPECT_FALSE(books.errors.tryReceive().has_value());
  // Recovered: it stored a position before the failure.
  EXPECT_EQ(books.success.tryReceive(), std::optional<std::string>("r"));
}

// A position counts a record only once every output it went to has run its
// receipt, whatever the order the receipts come in; a clean end drains.
TEST(InputRunTest, StoredPositionsWaitForEveryReceipt) {
  auto later = std::make_shared<AcknowledgingLater>();
  Common common;
  common.Tag = "app";
  common.Output = {{"app", {std::make_shared<CountingOutput>(1000), later}}};
  RunBooks books;
  std::atomic<int> finished{0};
  {
    RunSettings settings = books.settings(common);
    settings.afterRecord = [&finished](const StageOutcome&, RecordPosition&) { ++finished; };
    TaskPool pool(1);
    InputRun run(std::move(settings), 0, pool);
    auto addRecords = [&](int from, int to) {
      for (int n = from; n <= to; ++n) {
        ASSERT_TRUE(run.add(LogObject{{"n", n}}, RecordPosition{n, {}, {}}, 1));
      }
      ASSERT_TRUE(run.flush());
      ASSERT_TRUE(eventually([&] { return finished.load() == to; }));
    };

    addRecords(1, 20);
    EXPECT_TRUE(books.storedNow().empty());
    for (std::size_t n = 12; n >= 2; --n) later->acknowledge(n);
    addRecords(21, 30);
    EXPECT_TRUE(books.storedNow().empty()) << "the first record is not acknowledged yet";
    later->acknowledge(1);
    addRecords(31, 40);
    EXPECT_EQ(books.storedNow(), (std::vector<std::string>{"12"}));
  }
  EXPECT_EQ(books.storedNow(), (std::vector<std::string>{"12", "40"}));
  EXPECT_FALSE(books.errors.tryReceive().has_value());
}

// The reader gives the file up while the worker drains at its end: the
// supervisor removes the position file on that report, so no store may
// follow it and bring the file back.
TEST(InputRunTest, NoPositionIsStoredAfterTheReaderReportedAFailure) {
  auto draining = std::make_shared<DrainingOnSignal>();
  Common common;
  common.Tag = "app";
  common.Output = {{"app", {draining}}};
  RunBooks books;
  {
    RunSettings settings = books.settings(common);
    settings.storeAtCleanEnd = true;
    TaskPool pool(1);
    InputRun run(std::move(settings), 0, pool);
    for (int n = 1; n <= 5; ++n) {
      ASSERT_TRUE(run.add(LogObject{{"n", n}}, RecordPosition{n, {}, {}}, 1));
    }
    ASSERT_TRUE(run.flush());
    run.end();
    draining->waitUntilDraining();
    run.reportOnce(Error("file gone"));
    draining->open();
  }
  EXPECT_TRUE(books.storedNow().empty());
  EXPECT_TRUE(books.errors.tryReceive().has_value());
}

}  // namespace
}  // namespace pelto::input
