/*
 * Checks how input tags are routed to outputs: the tags an input produces through its rewrite_tag
 * filters, which outputs are built for a tag and in what order, that output objects are never
 * shared, how file and tag patterns match, the warnings for outputs that turn certificate checks
 * off, and that a pattern that does not compile is fatal. Most tests load a configuration through
 * the shared supervisor fixture so its patterns are compiled; the fatal case relies on the
 * fixture's hook that turns a fatal log entry into a thrown std::runtime_error.
 */
#include "controller/routing.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "controller/supervisor_fixture.h"
#include "output/file.h"
#include "output/fluentd.h"
#include "support/log_capture.h"

namespace pelto::testing {
namespace {

// A filter that adds newTag as a routing tag.
Filter rewriteTag(const std::string& newTag) {
  Filter f;
  f.Type = "rewrite_tag";
  f.NewTag = newTag;
  return f;
}

using RoutingTest = SupervisorTest;

TEST_F(RoutingTest, RoutingTagsAreTheTagThenEachRewriteTagInFilterOrder) {
  inputConf in = tailEntry("d");
  Filter other;
  other.Type = "add_field";
  other.NewTag = "not-a-rewrite";
  // The add_field filter's tag is ignored even though it is set, and the repeated "b" is kept.
  in.Filters = {rewriteTag("b"), other, rewriteTag("a"), rewriteTag("b")};
  EXPECT_EQ(routingTags(in), (std::vector<std::string>{"app", "b", "a", "b"}));
}

TEST_F(RoutingTest, MatchingOutputsAreCreatedInFileOrderAndUnknownTypesSkipped) {
  outputConf fluentd;
  fluentd.RegexTag = "events$";
  fluentd.Type = "fluentd";
  fluentd.Host = "collector";
  fluentd.Port = 24230;
  outputConf kafka = fileOutput("app", "k.txt");
  kafka.Type = "kafka";
  Configuration conf;
  // For the tag "myapp.events": "^app$" does not match, "app" and "events$" match, the kafka entry
  // matches but has an unsupported type and is logged and skipped, and "zzz" does not match,
  // leaving two outputs in file order.
  conf.Output = {fileOutput("^app$", "whole.txt"), fileOutput("app", "a.txt"), fluentd, kafka,
                 fileOutput("zzz", "none.txt")};
  load(conf);

  output::OutputMap map;
  calculateRelatedOutput(map, "myapp.events", supervisor_->configuration().Output, "/dbg");
  ASSERT_EQ(map.size(), 1u);
  const output::OutputList& list = map["myapp.events"];
  ASSERT_EQ(list.size(), 2u);
  auto* file = dynamic_cast<output::File*>(list[0].get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Filename(), "a.txt");
  EXPECT_EQ(file->DebugDir(), "/dbg");
  auto* forward = dynamic_cast<output::Fluentd*>(list[1].get());
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->Host(), "collector");
  EXPECT_EQ(forward->Port(), 24230);
  EXPECT_EQ(logAtLeast(agentlog::Level::kWarning),
            (std::vector<LogEntry>{
                {"error",
                 "Output type -> 'kafka' ... not supported. Supported ones are [fluentd/file]. "
                 "Skipped."}}));
}

TEST_F(RoutingTest, OutputObjectsAreNeverSharedBetweenTagsOrMaps) {
  Configuration conf;
  conf.Output = {fileOutput("app", "a.txt")};
  load(conf);
  inputConf in = tailEntry("d");
  // "app" twice (the tag and a rewrite back to it) and "app.err": the one
  // output is listed under each, as a distinct object every time.
  in.Filters = {rewriteTag("app.err"), rewriteTag("app")};
  const output::OutputMap first = relatedOutputsOf(in, supervisor_->configuration().Output, "/d");
  const output::OutputMap second = relatedOutputsOf(in, supervisor_->configuration().Output, "/d");
  ASSERT_EQ(first.at("app").size(), 2u);
  ASSERT_EQ(first.at("app.err").size(), 1u);
  std::set<const output::Output*> objects;
  for (const output::OutputMap* map : {&first, &second}) {
    for (const auto& [tag, list] : *map) {
      for (const auto& out : list) objects.insert(out.get());
    }
  }
  // Three outputs in each map (two for "app", one for "app.err"), times two maps, all distinct.
  EXPECT_EQ(objects.size(), 6u);
}

TEST_F(RoutingTest, PatternsAreSearchedAnywhereUnlessAnchored) {
  struct Case {
    std::string pattern, text;
    bool finds;
  } cases[] = {
      {"log", "catalog.txt", true},
      {R"(^app\.log$)", "app.log", true},
      {R"(^app\.log$)", "app.log.1", false},
      {R"(^app\.log$)", "myapp.log", false},
      {"", "anything", true},
      {"app", "myapp.events", true},
  };
  for (const Case& c : cases) {
    Configuration conf;
    conf.Input = {tailEntry("d", c.pattern)};
    load(conf);
    EXPECT_EQ(patternFinds(supervisor_->configuration().Input[0].CompiledFilename, c.text), c.finds)
        << c.pattern << " in " << c.text;
  }
  // A pattern that was never compiled finds nothing.
  EXPECT_FALSE(patternFinds(nullptr, "x"));
}

TEST(UncheckedCertificateTest, OneWarningForEachOutputThatTurnsTheChecksOff) {
  auto fluentd = [](const std::string& tag, std::optional<bool> verify) {
    outputConf out;
    out.Type = "fluentd";
    out.RegexTag = tag;
    out.Host = "collector.example";
    out.Port = 24240;
    if (verify) {
      out.Tls.emplace();
      out.Tls->Verify = *verify;
    }
    return out;
  };
  // Its own verify flag is off, and its first listed server turns the check off while the second
  // keeps it on; only the first server is named in a warning.
  outputConf listed = fluentd("listed", false);
  listed.Servers = {{"first.example", 24250, false}, {"second.example", 24251, true}};
  outputConf file;
  file.Type = "file";
  file.RegexTag = "file";
  const std::vector<outputConf> outputs = {fluentd("checked", true), fluentd("clear", std::nullopt),
                                           fluentd("unchecked", false), listed, file};

  testsupport::LogCapture log;
  warnAboutUncheckedCertificates(outputs);
  EXPECT_EQ(log.take(agentlog::Level::kWarning),
            (std::vector<std::string>{
                "warning: fluentd output collector.example:24240 (tag \"unchecked\"): " +
                    uncheckedCertificateWarning(outputs[2]),
                "warning: fluentd output first.example:24250 (tag \"listed\"): " +
                    uncheckedCertificateWarning(listed)}));
  EXPECT_NE(uncheckedCertificateWarning(listed).find("relay the shared-key handshake"),
            std::string::npos);
  // Checked, no TLS settings at all, and a file output: no warning text.
  for (std::size_t i : {0u, 1u, 4u}) EXPECT_EQ(uncheckedCertificateWarning(outputs[i]), "");
}

TEST_F(RoutingTest, PatternThatDoesNotCompileIsFatal) {
  struct Case {
    bool input;
    std::string debug, fatalStart;
  } cases[] = {
      {true, "RegexFileName -> a( ... on input tagged app",
       "Cannot compile 'path' field on input tagged as 'app': compilation error: "},
      {false, "RegexTag -> a( ... on output type -> fluentd ... to host -> h",
       "Cannot compile 'tag' field on output tagged as 'a(': compilation error: "},
  };
  for (const Case& c : cases) {
    Configuration conf;
    conf.Input = {tailEntry("d", c.input ? "a(" : "ok")};
    outputConf out;
    out.RegexTag = c.input ? "ok" : "a(";
    out.Host = "h";
    conf.Output = {out};
    // Set without compiling, so compileInputOutputRegex is called inside the try.
    supervisor_->setConfiguration(conf);
    try {
      supervisor_->compileInputOutputRegex();
      // Reached only if compiling did not log a fatal entry, which the fixture's hook turns into
      // an exception.
      ADD_FAILURE() << "no fatal for " << c.debug;
    } catch (const std::runtime_error&) {
    }
    const std::vector<LogEntry> entries = log();
    ASSERT_GE(entries.size(), 2u);
    // A debug entry naming the pattern comes right before the fatal entry.
    const LogEntry& debug = entries[entries.size() - 2];
    const LogEntry& fatal = entries.back();
    EXPECT_EQ(debug, (LogEntry{"debug", c.debug}));
    EXPECT_EQ(fatal.level, "fatal");
    // rfind from position 0 is a prefix check: the compiler's own message follows the prefix.
    EXPECT_EQ(fatal.msg.rfind(c.fatalStart, 0), 0u) << fatal.msg;
    EXPECT_EQ(fatal.msg.back(), '.');
  }
}

}  // namespace
}  // namespace pelto::testing
