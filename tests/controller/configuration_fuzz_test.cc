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
#include <random>
#include <string>
#include <vector>

#include "controller/configuration.h"

namespace pelto {
namespace {

namespace fs = std::filesystem;

// Reads every file in the corpus directory as raw bytes. The paths are sorted first because
// directory_iterator yields them in no set order; a fixed order lets the seeded mutation sequence
// repeat from run to run.
std::vector<std::string> loadCorpus() {
  std::vector<fs::path> paths;
  for (const auto& entry :
       fs::directory_iterator(fs::path(PELTO_TEST_DATA_DIR) / "config_corpus")) {
    paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> corpus;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return corpus;
}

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

// Applies one to four random edits to s and returns the result. pick(n) draws from 0 to n
// inclusive, so pick(4) chooses among five edits, the last one splicing in another corpus member.
// For the same reason, indices into kFragments and corpus are drawn with size() - 1.
std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937& rng) {
  auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n)(rng);
  };
  const std::size_t rounds = 1 + pick(3);
  for (std::size_t r = 0; r < rounds; ++r) {
    // at may equal s.size(). In that case the overwrite does nothing, erase and substr at the end
    // are allowed and change nothing, and an insert appends.
    const std::size_t at = pick(s.size());
    switch (pick(4)) {
      case 0:
        // Any byte value from 0 to 255, stored as a char.
        if (at < s.size()) s[at] = static_cast<char>(pick(255));
        break;
      case 1:
        s.insert(at, kFragments[pick(kFragments.size() - 1)]);
        break;
      case 2:
        s.erase(at, 1 + pick(15));
        break;
      case 3:
        // Duplicates up to 32 characters starting at at, placing the copy just in front of them.
        // For example, "abc" with at = 1 and length 2 becomes "abcbc".
        s.insert(at, s.substr(at, 1 + pick(31)));
        break;
      default: {
        const std::string& other = corpus[pick(corpus.size() - 1)];
        // Keeps s up to at and appends the tail of another member from a random offset. For s =
        // "abc", at = 1, other = "xyz" and an offset of 2, the result is "az".
        s = s.substr(0, at) + other.substr(std::min(other.size(), pick(other.size())));
        break;
      }
    }
  }
  return s;
}

TEST(ConfigurationFuzz, MutatedConfigurationsNeverCrashTheLoader) {
  const std::vector<std::string> corpus = loadCorpus();
  ASSERT_GE(corpus.size(), 5u);
  // Every unmutated seed must load, so the mutations start from valid configurations.
  for (const std::string& seed : corpus) ASSERT_TRUE(checkConfiguration(seed).ok()) << seed;

  // A random suffix keeps this run's backup path apart from other runs of the test.
  const fs::path dir = fs::temp_directory_path() /
                       ("pelto-configuration-fuzz-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  const std::string backup = (dir / "conf.json.backup").string();

  // The fixed seed repeats the mutations, but the two-second deadline makes the number of runs
  // depend on machine speed; RecordProperty reports how many there were.
  std::mt19937 rng(20240318);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t runs = 0, loaded = 0, syntax = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Seeds are taken in turn, so each corpus member is mutated about equally often.
    const std::string text = mutate(corpus[runs % corpus.size()], corpus, rng);
    ++runs;
    Result<Configuration> r = checkConfiguration(text);
    if (r.ok()) {
      ++loaded;
      // For a text that loads, validateConfigFile must return a false value and leave the backup
      // holding exactly that text. The backup is read back in binary mode so no line endings are
      // changed.
      ASSERT_FALSE(validateConfigFile(text, backup)) << text;
      std::ifstream in(backup, std::ios::binary);
      ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                text);
      continue;
    }
    const std::string& m = r.error().message();
    // rfind from position 0 tests only for the prefix. A syntax failure's message must end with "
    // - ", and the size check keeps substr in range.
    if (m.rfind("config file syntax error,", 0) == 0) {
      ++syntax;
      ASSERT_GE(m.size(), 3u);
      ASSERT_EQ(m.substr(m.size() - 3), " - ") << m;
    }
  }
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // The mutations must reach all three outcomes, or the test proves little.
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(syntax, 0u);
  // Failures without the syntax prefix are what remains after loads and syntax errors are
  // subtracted.
  EXPECT_GT(runs - loaded - syntax, 0u);
  RecordProperty("runs", static_cast<int>(runs));
}

}  // namespace
}  // namespace pelto
