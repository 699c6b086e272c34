// Random mutations of a small corpus of record lines: whatever the decoder
// accepts must survive encode -> decode unchanged, in every writer mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "support/mutator.h"

namespace pelto::json {
namespace {

// Fragments that tend to sit on the decoder's edges.
const std::vector<std::string> kFragments = {"{",
                                             "}",
                                             "[",
                                             "]",
                                             ",",
                                             ":",
                                             "\"",
                                             "\\",
                                             "\\u",
                                             "\\ud800",
                                             "\\udc00",
                                             "\\u00e9",
                                             "0",
                                             "-",
                                             ".",
                                             "e",
                                             "E+",
                                             "1e400",
                                             "1e-400",
                                             "123456789012345678901234567890",
                                             "true",
                                             "null",
                                             " ",
                                             "\n",
                                             "\t",
                                             "\x01",
                                             "\x7f",
                                             "\xff",
                                             "\xc3",
                                             "\xc3\xa9",
                                             "\xe2\x80\xa8",
                                             "\xed\xa0\x80",
                                             "\xf0\x9f\x98\x80",
                                             "{\"k\":",
                                             "[[[[",
                                             "]]]]",
                                             "<&>",
                                             "\"dup\":1,\"dup\":2,"};

// Renders input bytes for failure messages: bytes 0x20 to 0x7e are copied, and every other byte
// becomes \x plus two lowercase hex digits, so a newline prints as \x0a.
std::string printable(const std::string& s) {
  std::ostringstream out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out << c;
    } else {
      // c >> 4 picks the digit for the high four bits and c & 0xf the one for the low four; for
      // 0xc3 that is 'c' then '3'.
      out << "\\x"
          << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 0xf];
    }
  }
  return out.str();
}

TEST(JsonFuzzTest, AcceptedInputsRoundTrip) {
  const std::vector<std::string> corpus =
      testsupport::loadCorpus(std::filesystem::path(PELTO_TEST_DATA_DIR) / "json_corpus");
  ASSERT_GE(corpus.size(), 10u);
  // Values returned by decoder are read back by redecoder, so each encoding is decoded by a second
  // instance rather than the one that produced the value.
  RecordDecoder decoder;
  RecordDecoder redecoder;
  // Every unmutated seed must decode, or the mutations would start from text the decoder already
  // refuses.
  for (const std::string& seed : corpus) ASSERT_TRUE(decoder.decode(seed).ok()) << seed;

  constexpr unsigned kSeed = 20240501;
  constexpr int kIterations = 20000;
  testsupport::Mutator mutator(kSeed, corpus, kFragments);
  int accepted = 0;
  WriteOptions indented;
  indented.indent = 4;
  WriteOptions raw;
  raw.escapeHtml = false;
  for (int i = 0; i < kIterations; ++i) {
    const std::string input = mutator.mutate(corpus[static_cast<std::size_t>(i) % corpus.size()]);
    Result<Value> first = decoder.decode(input);
    if (!first.ok()) continue;
    ++accepted;
    const std::string context = "iteration " + std::to_string(i) + " input " + printable(input);
    std::string compact;
    // appendValue returns an Error that is true on failure; an accepted value must always encode,
    // since the decoder refuses overflowing numbers such as 1e400 that could not be written.
    ASSERT_FALSE(appendValue(compact, *first)) << context;
    Result<Value> second = redecoder.decode(compact);
    ASSERT_TRUE(second.ok()) << context << "\nencoded " << printable(compact);
    ASSERT_EQ(*second, *first) << context;
    Result<std::string> again = encode(*second);
    ASSERT_TRUE(again.ok());
    // Encoding the re-decoded value must give the very same bytes, so compact output is a fixed
    // point of decode followed by encode.
    ASSERT_EQ(*again, compact) << context;
    // An unpaired surrogate sends a line down the decoder's slower path;
    // added to an object, it must leave the rest decoded the same.
    const std::string slowKey = "\xef\xbf\xbd slow path";
    const LogObject* object = first->asObject();
    // Decode refuses text that is only whitespace, so for an accepted input brace is a real index
    // of its first significant character.
    const std::size_t brace = input.find_first_not_of(" \t\r\n");
    // The member goes in right after the opening brace with a trailing comma, so the object needs
    // at least one member to follow it; it must not already hold the key the inserted one decodes
    // to, because a later duplicate would win over it.
    if (object != nullptr && !object->empty() && !object->contains(slowKey) &&
        input[brace] == '{') {
      std::string forced = input;
      forced.insert(brace + 1, R"("\ud800 slow path":0,)");
      Result<Value> slow = redecoder.decode(forced);
      ASSERT_TRUE(slow.ok()) << context;
      LogObject want = *object;
      want.set(slowKey, 0.0);
      ASSERT_EQ(*slow, Value(want)) << context;
      ASSERT_EQ(*encode(*slow), *encode(want)) << context;  // -0 and 0 compare equal
    }
    // The indented and non-HTML-escaping forms differ in text from the compact one, so only the
    // decoded values are compared.
    for (const WriteOptions* options : {&indented, &raw}) {
      std::string other;
      ASSERT_FALSE(appendValue(other, *first, *options)) << context;
      Result<Value> back = redecoder.decode(other);
      ASSERT_TRUE(back.ok()) << context << "\nencoded " << printable(other);
      ASSERT_EQ(*back, *first) << context;
    }
  }
  // Mutations that never decode would leave the round trip untested.
  EXPECT_GT(accepted, kIterations / 20);
  // If every mutation decoded, the mutator would never reach the decoder's refusal paths.
  EXPECT_LT(accepted, kIterations);
}

}  // namespace
}  // namespace pelto::json
