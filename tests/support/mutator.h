// Randomized input for the fuzz-style tests that run in every test pass:
// seeds from a committed corpus, mutated by flips, fragment insertions,
// deletions, duplications and splices with other seeds. Deterministic for a
// given seed, so a failure can be replayed.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pelto::testsupport {

// Every file of `dir`, in name order.
inline std::vector<std::string> loadCorpus(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> corpus;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return corpus;
}

class Mutator {
 public:
  // REQUIRES: corpus and fragments not empty.
  Mutator(unsigned seed, std::vector<std::string> corpus, std::vector<std::string> fragments)
      : rng_(seed), corpus_(std::move(corpus)), fragments_(std::move(fragments)) {}

  const std::vector<std::string>& corpus() const { return corpus_; }

  // One to four random edits of `s`.
  std::string mutate(std::string s) {
    const std::size_t rounds = 1 + pick(3);
    for (std::size_t r = 0; r < rounds; ++r) {
      const std::size_t at = pick(s.size());
      switch (pick(5)) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(pick(255));
          break;
        case 1:
          s.insert(at, fragment());
          break;
        case 2:
          s.erase(at, 1 + pick(15));
          break;
        case 3:
          s.insert(at, s.substr(at, 1 + pick(31)));
          break;
        case 4: {
          const std::string& other = corpus_[pick(corpus_.size() - 1)];
          s = s.substr(0, at) + other.substr(std::min(other.size(), pick(other.size())));
          break;
        }
        default:
          if (at < s.size()) s[at] = fragment()[0];
          break;
      }
    }
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng_); }
  const std::string& fragment() { return fragments_[pick(fragments_.size() - 1)]; }

  std::mt19937 rng_;
  std::vector<std::string> corpus_;
  std::vector<std::string> fragments_;
};

}  // namespace pelto::testsupport
