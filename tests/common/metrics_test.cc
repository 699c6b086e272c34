/*
 * Checks the metrics Registry. Counters, gauges, readings and histograms are made by name and
 * label set, updated through the handles the Registry returns, and turned into text by render().
 * The tests fix that text: one HELP and TYPE header per name, names and samples in byte order,
 * escaped help and label values, and cumulative histogram buckets. They also check that an equal
 * name and label set share one figure, that a figure whose handles are all released is dropped
 * unless made with Keep::kAlways, and that updates from several threads all count.
 */
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pelto::metrics {
namespace {

// The registration order is deliberately the reverse of the expected output: "/b" before "/a", and
// pelto_b_total before pelto_a. So render() must sort both names and samples rather than keep
// insertion order.
TEST(MetricsTest, RendersEachNameOnceWithHelpTypeAndSamplesInByteOrder) {
  Registry registry;
  auto b = registry.counter("pelto_b_total", "Second.", {{"file", "/b"}});
  auto a = registry.counter("pelto_b_total", "Second.", {{"file", "/a"}});
  auto gauge = registry.gauge("pelto_a", "First.", {});
  a->add(3);
  b->add();
  // A negative gauge value is rendered with its sign and no fraction.
  gauge->set(-7);
  EXPECT_EQ(registry.render(),
            "# HELP pelto_a First.\n"
            "# TYPE pelto_a gauge\n"
            "pelto_a -7\n"
            "# HELP pelto_b_total Second.\n"
            "# TYPE pelto_b_total counter\n"
            "pelto_b_total{file=\"/a\"} 3\n"
            "pelto_b_total{file=\"/b\"} 1\n");
}

TEST(MetricsTest, ReadingsRenderTheirFractionUnderTheTypeTheyWereMadeAs) {
  struct Case {
    ReadingType type;
    double value;
    std::string typeLine, sample;
  };
  // The cases cover a fraction, a value past the range where a shortened float format would switch
  // to an exponent, and zero. Zero must print as plain "0".
  const Case cases[] = {
      {ReadingType::kCounter, 12.25, "counter", "12.25"},
      {ReadingType::kGauge, 1700000000.5, "gauge", "1700000000.5"},
      {ReadingType::kGauge, 0, "gauge", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    Registry registry;
    auto reading = registry.reading("process_x", "X.", c.type, {});
    reading->set(c.value);
    EXPECT_EQ(registry.render(), "# HELP process_x X.\n# TYPE process_x " + c.typeLine +
                                     "\nprocess_x " + c.sample + "\n");
  }
}

TEST(MetricsTest, EscapesLabelValuesAndHelp) {
  Registry registry;
  // The label value holds backslashes, double quotes and a newline. The help text holds a
  // backslash and a newline.
  auto c = registry.counter("pelto_x_total", "Back\\slash and\nnew line.",
                            {{"file", "C:\\logs\\\"a\"\nb"}, {"input", "t"}});
  // In label values, each backslash becomes two, a quote becomes backslash-quote, and a newline
  // becomes backslash-n. Help text escapes backslash and newline the same way. Labels keep the
  // order they were given, and the counter renders 0 before any add.
  EXPECT_EQ(registry.render(),
            "# HELP pelto_x_total Back\\\\slash and\\nnew line.\n"
            "# TYPE pelto_x_total counter\n"
            "pelto_x_total{file=\"C:\\\\logs\\\\\\\"a\\\"\\nb\",input=\"t\"} 0\n");
}

TEST(MetricsTest, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry registry;
  auto h = registry.histogram("pelto_latency_seconds", "Latency.", {0.125, 1}, {{"output", "o"}});
  // A value on a bound counts in that bound's bucket.
  for (double v : {0.0625, 0.125, 0.5, 3.0}) h->observe(v);
  // Worked numbers: 0.0625 and 0.125 fall at or under 0.125, giving 2. Adding 0.5 gives 3 at or
  // under 1, and 3.0 only reaches +Inf, giving 4. The sum is 0.0625+0.125+0.5+3 = 3.6875. The "le"
  // label comes after the figure's own labels.
  EXPECT_EQ(registry.render(),
            "# HELP pelto_latency_seconds Latency.\n"
            "# TYPE pelto_latency_seconds histogram\n"
            "pelto_latency_seconds_bucket{output=\"o\",le=\"0.125\"} 2\n"
            "pelto_latency_seconds_bucket{output=\"o\",le=\"1\"} 3\n"
            "pelto_latency_seconds_bucket{output=\"o\",le=\"+Inf\"} 4\n"
            "pelto_latency_seconds_sum{output=\"o\"} 3.6875\n"
            "pelto_latency_seconds_count{output=\"o\"} 4\n");
}

TEST(MetricsTest, SameNameAndLabelsShareOneFigure) {
  Registry registry;
  auto first = registry.counter("pelto_c_total", "C.", {{"output", "o"}});
  auto second = registry.counter("pelto_c_total", "C.", {{"output", "o"}});
  first->add(2);
  second->add(3);
  // Both calls return the same handle, so the two adds land on one value: 2+3 = 5.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->value(), 5u);
  // A shared label set is the same series as its copy, and serves figures
  // of other names as their own labels would.
  const SharedLabels shared = shareLabels({{"output", "o"}});
  EXPECT_EQ(registry.counterSharing("pelto_c_total", "C.", shared), first);
  registry.gaugeSharing("pelto_d", "D.", shared, Keep::kAlways)->set(4);
  EXPECT_EQ(registry.gauge("pelto_d", "D.", {{"output", "o"}})->value(), 4);
  // Another kind under a taken name is not registered, and breaks nothing.
  auto stray = registry.gauge("pelto_c_total", "C.", {{"output", "o"}});
  stray->set(9);
  EXPECT_NE(registry.render().find("pelto_c_total{output=\"o\"} 5\n"), std::string::npos);
  EXPECT_NE(registry.render().find("pelto_d{output=\"o\"} 4\n"), std::string::npos);
}

// The "/dropped" gauge's handle is a temporary released at the end of its statement, so only
// "/held" and "/kept" stay live.
TEST(MetricsTest, FiguresGoOnceLetGoUnlessKept) {
  Registry registry;
  auto held = registry.gauge("pelto_g", "G.", {{"file", "/held"}});
  registry.gauge("pelto_g", "G.", {{"file", "/kept"}}, Keep::kAlways)->set(1);
  registry.gauge("pelto_g", "G.", {{"file", "/dropped"}})->set(2);
  EXPECT_EQ(registry.liveCount("pelto_g"), 2u);
  const std::string text = registry.render();
  EXPECT_EQ(text.find("/dropped"), std::string::npos);
  EXPECT_NE(text.find("/held"), std::string::npos);
  EXPECT_NE(text.find("/kept"), std::string::npos);
  held.reset();
  EXPECT_EQ(registry.liveCount("pelto_g"), 1u);
  // A name whose figures are all gone is left out, header and all.
  Registry empty;
  // The handle is discarded at once, so the name has no live figure left and render() prints
  // nothing for it, not even the headers.
  empty.counter("pelto_gone_total", "Gone.", {});
  EXPECT_EQ(empty.render(), "");
}

TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  Registry registry;
  auto counter = registry.counter("pelto_n_total", "N.", {});
  auto histogram = registry.histogram("pelto_h", "H.", latencyBuckets(), {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // 4 threads times 10000 gives 40000 counts. Since 0.5 is exact in binary, the sum of 0.5 over
    // 40000 observations is exactly 20000.
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counter->add();
        histogram->observe(0.5);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter->value(), 40000u);
  EXPECT_EQ(histogram->count(), 40000u);
  EXPECT_DOUBLE_EQ(histogram->sum(), 20000.0);
}

}  // namespace
}  // namespace pelto::metrics
