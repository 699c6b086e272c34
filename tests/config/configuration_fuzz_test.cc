// Random mutations of small valid configurations: the loader must never
// crash, and its answers must keep their shape: a schema failure reads
// "config file syntax error,...", and a text that loads also validates and
// lands in the backup byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "support/mutator.h"
#include "support/temp_dir.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;

// Pieces that sit on the edges of parsing, validation and decoding.
const std::vector<std::string> kFragments = {"{",
                                             "}",
                                             "[",
                                             "]",
                                             ",",
                                             ":",
                                             "\"",
                                             "\\",
                                             "null",
                                             "true",
                                             "0",
                                             "-1",
                                             "1.0",
                                             "1e3",
                                             "1.5",
                                             "9223372036854775808",
                                             "-9223372036854775809",
                                             "18446744073709551616",
                                             "1e400",
                                             "\"\"",
                                             "\"type\":",
                                             "\"tail\"",
                                             "\"winevt\"",
                                             "\"csv\"",
                                             "\"grep\"",
                                             "\"add_fields\"",
                                             "\"value\":",
                                             "\"values\":[{\"key\":\"k\"}]",
                                             "\"port\":",
                                             "\"host\":\"1.2.3.4\"",
                                             "\"Reserve_Data\":\"x\"",
                                             "\"MAX_DELTA\":1.0",
                                             "\"settings\":",
                                             "\"input\":",
                                             "\"output\":",
                                             "\xff",
                                             "\xc3\xa9",
                                             "\x01",
                                             std::string(40, '['),
                                             std::string(40, ']')};

TEST(ConfigurationFuzz, MutatedConfigurationsNeverCrashTheLoader) {
  // The seed configurations come from the config_corpus directory of the test data, and at least
  // five are required.
  const std::vector<std::string> corpus =
      testsupport::loadCorpus(fs::path(PELTO_TEST_DATA_DIR) / "config_corpus");
  ASSERT_GE(corpus.size(), 5u);
  // Every seed must load unchanged, so any later refusal comes from a mutation and not from the
  // seed.
  for (const std::string& seed : corpus) ASSERT_TRUE(checkConfiguration(seed).ok()) << seed;

  const testsupport::TempDir dir("pelto-configuration-fuzz");
  // validateConfigFile writes its backup of each accepted text here, inside the temporary
  // directory.
  const std::string backup = (dir / "conf.json.backup").string();

  testsupport::Mutator mutator(20240318, corpus, kFragments);
  // The loop runs until a two-second deadline, not for a fixed count, so the number of tries
  // depends on machine speed; the count is recorded at the end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t runs = 0, loaded = 0, syntax = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Seeds are used in turn: runs modulo the corpus size picks the next one.
    const std::string text = mutator.mutate(corpus[runs % corpus.size()]);
    ++runs;
    Result<Configuration> r = checkConfiguration(text);
    if (r.ok()) {
      ++loaded;
      // validateConfigFile returns an error that converts to false on success. The backup is read
      // in binary, so no line ends change, and it must equal the text byte for byte.
      ASSERT_FALSE(validateConfigFile(text, backup)) << text;
      std::ifstream in(backup, std::ios::binary);
      ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                text);
      continue;
    }
    const std::string& m = r.error().message();
    // rfind with start position 0 can only match at the beginning, so this tests for the prefix.
    if (m.rfind("config file syntax error,", 0) == 0) {
      ++syntax;
      // The size check stops substr from being asked to start before the beginning; a size below 3
      // would wrap the start index and make substr throw.
      ASSERT_GE(m.size(), 3u);
      ASSERT_EQ(m.substr(m.size() - 3), " - ") << m;
    }
  }
  // The mutations must reach all three outcomes, or the test proves little.
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(syntax, 0u);
  // The third outcome counts failures that are neither loads nor schema failures, such as parse or
  // decode errors.
  EXPECT_GT(runs - loaded - syntax, 0u);
  // The run count is recorded in the test's report, since it varies from machine to machine.
  RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace
}  // namespace pelto
