// Compiled patterns shared by the routines of one input entry: one routine
// recompiles while the others match. Run under the thread sanitizer too
// (-DPELTO_SANITIZE=thread).
#include "config/shared_pattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json_reader.h"
#include "config/configuration.h"
#include "filter/filter_chain.h"
#include "filter/regex.h"

namespace pelto::filter {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(120);

std::shared_ptr<const Regex> compile(std::string_view pattern) {
  auto r = RegexCompile(pattern);
  return r.ok() ? *r : nullptr;
}

// Joins on every way out of a test, so that no thread outlives its data.
class Threads {
 public:
  ~Threads() {
    for (std::thread& t : threads_) t.join();
  }
  template <class F>
  void start(F f) {
    threads_.emplace_back(std::move(f));
  }

 private:
  std::vector<std::thread> threads_;
};

TEST(SharedPatternTest, CopiesTakeASnapshot) {
  const auto a = compile("a");
  const auto b = compile("b");
  SharedPattern slot;
  EXPECT_EQ(slot.load(), nullptr);
  slot.store(a);
  SharedPattern copy = slot;
  EXPECT_EQ(copy.load(), a);
  EXPECT_TRUE(copy == slot);
  copy.store(b);
  EXPECT_EQ(slot.load(), a);
  EXPECT_FALSE(copy == slot);
  copy = slot;
  EXPECT_EQ(copy.load(), a);

  // A Rule copied out of a list does not write into the list.
  Rule rule{"k", "a"};
  rule.CompiledRegex.store(a);
  Rule other = rule;
  other.CompiledRegex.store(nullptr);
  EXPECT_EQ(rule.CompiledRegex.load(), a);
  // Equal rules hold the same compiled object (or none).
  Rule fresh{"k", "a"};
  EXPECT_NE(rule, fresh);
  fresh.CompiledRegex.store(a);
  EXPECT_EQ(rule, fresh);
}

TEST(SharedPatternTest, AReplacedPatternLivesWhileHeld) {
  SharedPattern slot;
  slot.store(compile("(?P<x>a+)"));
  std::shared_ptr<const Regex> held = slot.load();
  const Regex* borrowed = slot.get();  // no reference of its own
  slot.store(compile("b"));
  EXPECT_EQ(held->pattern(), "(?P<x>a+)");
  EXPECT_TRUE(held->GrepString("caab"));
  held.reset();
  // A pointer taken with get() stays usable while the slot lives.
  EXPECT_TRUE(borrowed->GrepString("caab"));
  EXPECT_EQ(slot.load()->pattern(), "b");
  EXPECT_EQ(slot.get(), slot.load().get());
}

// Readers match with whatever the slot holds while a writer swaps two
// patterns in: every reader must get one of the two, whole.
TEST(SharedPatternTest, ReadersSeeTheOldOrTheNewPattern) {
  const auto digits = compile(R"(^\d+$)");
  const auto letters = compile(R"(^[a-z]+$)");
  SharedPattern slot;
  slot.store(digits);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> swaps{0};
  std::atomic<long> sawDigits{0}, sawLetters{0};
  const auto deadline = Clock::now() + kDeadline;
  {
    Threads threads;
    threads.start([&] {
      for (long i = 0; !stop.load(); ++i) {
        slot.store(i % 2 ? digits : letters);
        swaps.fetch_add(1);
      }
    });
    for (int t = 0; t < 3; ++t) {
      threads.start([&, t] {
        // Until both patterns were seen many times while the writer swapped
        // them, or the deadline: on a busy machine the writer may get its
        // first turn only after the readers.
        while ((sawDigits.load() < 2000 || sawLetters.load() < 2000 || swaps.load() < 100) &&
               Clock::now() < deadline) {
          // One reader borrows, as the chain does; the others hold references.
          std::shared_ptr<const Regex> held;
          const Regex* p = t == 0 ? slot.get() : (held = slot.load()).get();
          if (p == digits.get()) {
            if (!p->GrepString("123") || p->GrepString("abc")) wrong.fetch_add(1);
            sawDigits.fetch_add(1);
          } else if (p == letters.get()) {
            if (!p->GrepString("abc") || p->GrepString("123")) wrong.fetch_add(1);
            sawLetters.fetch_add(1);
          } else {
            wrong.fetch_add(1);
          }
        }
      });
    }
    // The readers end by themselves; then the writer is told to stop.
    while ((sawDigits.load() < 2000 || sawLetters.load() < 2000 || swaps.load() < 100) &&
           Clock::now() < deadline) {
      std::this_thread::yield();
    }
    stop.store(true);
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(sawDigits.load(), 2000);
  EXPECT_GE(sawLetters.load(), 2000);
  EXPECT_GE(swaps.load(), 100);
}

// The real use: several routines run the chain over one shared list while
// another routine of the entry starts and compiles the list again.
TEST(SharedPatternTest, ChainsRunWhileTheListIsRecompiled) {
  const std::string conf = R"j({"settings":{"machine_id":"m"},"output":[],"input":[{"type":"tail",
    "tag":"app","dir":"d","filename":"f","filters":[
      {"type":"grep","condition":"or","include":true,"rules":[{"key":"m","regex":"or"}]},
      {"type":"cg_parser","key":"m","regex":"(?P<user>\\w+) on (?P<host>\\w+)","mantain_key_field":true},
      {"type":"replace_all","key":"m","regex":"(\\w+)$","to_replace":"<$1>"},
      {"type":"rewrite_tag","new_tag":"sec","rules":[{"key":"user","regex":"^bob$"}]}]}]})j";
  Result<Configuration> c = checkConfiguration(conf);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto list = std::make_shared<std::vector<Filter>>(std::move(c->Input[0].Filters));
  compileRegex(*list, "app");
  const ChainSettings settings{"app", list, "indent", false};
  // compileRegex keeps what a slot holds when its text is unchanged, so
  // the writer also puts other compiled objects of the same patterns in,
  // in turn: the slots change under the readers.
  std::vector<const SharedPattern*> slots;
  for (const Filter& f : *list) {
    if (f.CompiledRegex.get() != nullptr) slots.push_back(&f.CompiledRegex);
    for (const Rule& r : f.Rules) slots.push_back(&r.CompiledRegex);
  }
  std::vector<std::shared_ptr<const Regex>> twins[2];
  for (const SharedPattern* slot : slots) {
    for (auto& set : twins) set.push_back(compile(slot->get()->pattern()));
  }

  constexpr long kRecordsPerReader = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> compiles{0};
  std::atomic<int> readersDone{0};
  const auto deadline = Clock::now() + kDeadline;
  {
    Threads threads;
    threads.start([&] {
      for (long i = 0; !stop.load(); ++i) {
        compileRegex(*list, "app");
        for (std::size_t j = 0; j < slots.size(); ++j) slots[j]->store(twins[i % 2][j]);
        compiles.fetch_add(1);
      }
    });
    for (int t = 0; t < 3; ++t) {
      threads.start([&, t] {
        // Wait until the writer is under way, so that the runs overlap.
        while (compiles.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
        for (long i = 0; i < kRecordsPerReader && Clock::now() < deadline; ++i) {
          const bool bob = (i + t) % 2 == 0;
          LogObject r;
          r.set("m", Value(bob ? "error: bob on pc1" : "error: eve on pc2"));
          const ChainOutcome out = ExecuteFilters(settings, r);
          const Value* m = r.find("m");
          const Value* host = r.find("host");
          const bool ok = out.mustLog && out.tag == (bob ? "sec" : "app") && m != nullptr &&
                          *m == Value(bob ? "error: bob on <pc1>" : "error: eve on <pc2>") &&
                          host != nullptr && *host == Value(bob ? "pc1" : "pc2") && r.size() == 3;
          if (!ok) wrong.fetch_add(1);
        }
        readersDone.fetch_add(1);
      });
    }
    while (readersDone.load() < 3 && Clock::now() < deadline) std::this_thread::yield();
    stop.store(true);
  }
  EXPECT_EQ(readersDone.load(), 3);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(compiles.load(), 1);
}

}  // namespace
}  // namespace pelto::filter
