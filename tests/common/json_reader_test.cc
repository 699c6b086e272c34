/*
 * Checks RecordDecoder's decode, which takes any single JSON value, and decodeObject, which takes
 * only an object, against hand-built LogObject and List values and often against the writer's
 * encode output. The cases fix the decoder's rules: every number becomes a double, keys and
 * strings are unescaped alike with unpaired surrogates replaced, the last of duplicate keys wins,
 * text that is not strict JSON is refused with a message starting "json: ", and 1024 levels of
 * nesting are the most accepted. Lines that push the decoder onto its second parsing path must
 * build the same record as the first path. One decoder is reused across many inputs, and
 * decodeValue is run from several threads at once.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/json_writer.h"

namespace pelto::json {
namespace {

// On failure the error message is attached to the test failure and an empty Value is returned, so
// a loop over cases goes on to the next one.
Value decodeOk(RecordDecoder& d, std::string_view text) {
  Result<Value> r = d.decode(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : Value();
}

TEST(JsonReaderTest, DecodesRecordAndWritesItBackSorted) {
  RecordDecoder d;
  const std::string line =
      R"({"time":"2024-05-01T10:20:30.123Z","level":"info","msg":"user <bob> logged in",)"
      R"("count":3,"ok":true,"none":null,"tags":["a",1.5,false],)"
      R"("ctx":{"z":"\u00e9\n","a":{"b":[]}}})";
  Result<LogObject> r = d.decodeObject(line);
  ASSERT_TRUE(r.ok()) << r.error().message();
  LogObject want{{"time", "2024-05-01T10:20:30.123Z"},
                 {"level", "info"},
                 {"msg", "user <bob> logged in"},
                 {"count", 3.0},
                 {"ok", true},
                 {"none", Null{}},
                 {"tags", List{"a", 1.5, false}},
                 {"ctx", LogObject{{"z", "\xc3\xa9\n"}, {"a", LogObject{{"b", List{}}}}}}};
  EXPECT_EQ(*r, want);
  // Written as 3 in the text, count is still stored as a double.
  EXPECT_EQ(r->find("count")->kind(), Value::Kind::kDouble);
  Result<std::string> text = encode(*r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"count":3,"ctx":{"a":{"b":[]},"z":"é\n"},"level":"info",)"
                   R"("msg":"user \u003cbob\u003e logged in","none":null,"ok":true,)"
                   R"("tags":["a",1.5,false],"time":"2024-05-01T10:20:30.123Z"})");
}

TEST(JsonReaderTest, EveryNumberBecomesADouble) {
  struct Case {
    const char* text;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, which no double holds, so it rounds to 2^53; 2^64 - 1 rounds to
  // 2^64, and one below the smallest int64 to -2^63. 1e-400 underflows to 0 and is accepted,
  // unlike 1e400; 0.000000000000000000001e308 is 1e-21 times 1e308, so 1e287.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-7", -7},
      {"1.5e3", 1500},
      {"1E-2", 0.01},
      {"9007199254740993", 9007199254740992.0},  // nearest double
      {"18446744073709551615", 18446744073709551616.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-400", 0},
      // More than 19 digits after "0." take a path of their own.
      {"0.12345678901234567890123", 0.12345678901234567890123},
      {"-0.0000012345678901234567890123", -0.0000012345678901234567890123},
      {"0.000000000000000000001e308", 1e287},
      {"0.12345678901234567890123e-400", 0},
      {"-4E-3123456789012345678901234567890", 0},
      {"0e99999999999999999999", 0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  RecordDecoder d;
  for (const Case& c : cases) {
    // Each number is decoded at the root and as the only element of a list, covering both
    // positions; for the list form the element is taken out before the checks.
    for (const std::string& text : {std::string(c.text), "[" + std::string(c.text) + "]"}) {
      Value v = decodeOk(d, text);
      if (const List* l = v.asList()) {
        Value first = l->at(0);
        v = std::move(first);
      }
      ASSERT_EQ(v.kind(), Value::Kind::kDouble) << text;
      EXPECT_EQ(*v.asDouble(), c.want) << text;
    }
  }
  // The sign bit is checked directly because EXPECT_EQ on doubles cannot tell -0 from 0.
  Value negZero = decodeOk(d, "-0");
  EXPECT_TRUE(std::signbit(*negZero.asDouble()));
}

TEST(JsonReaderTest, StringsAndKeys) {
  struct Case {
    const char* text;
    std::string want;
  };
  // What unpaired surrogates decode to: a high one at the end or before a non-surrogate escape, a
  // lone low one, and a high one before a full pair each give one r, while the pair itself still
  // joins into one character.
  const std::string r = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xc3\xa9 raw\"", "\xc3\xa9 raw"},
      {R"("a\ud800")", "a" + r},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\udc00\ud83d\ude00")", r + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\ud83d\ude00x")", r + "\xf0\x9f\x98\x80x"},
  };
  RecordDecoder d;
  for (const Case& c : cases) {
    Value v = decodeOk(d, c.text);
    ASSERT_NE(v.asString(), nullptr) << c.text;
    EXPECT_EQ(*v.asString(), c.want) << c.text;
    // The same escaped text used as a key must unescape to the same key.
    Result<LogObject> o = d.decodeObject("{" + std::string(c.text) + ":1}");
    ASSERT_TRUE(o.ok()) << c.text;
    EXPECT_NE(o->find(c.want), nullptr) << c.text;
  }
}

// Lines the document parser refuses (integers beyond 64 bits, unpaired
// surrogates, -0) take a second parser; both must build the same record.
TEST(JsonReaderTest, BothParsingPathsAgree) {
  const std::vector<std::string> members = {
      R"("a":1,"b":"two","c":[true,null,{"d":-0.5,"e":[]}],"f":{"z":0,"y":{}})",
      R"("esc":"\"\n\u00e9\ud83d\ude00","k\u0041":"<&>")",
      R"("n":[0.12345678901234567890123,1e-400,18446744073709551615,-9223372036854775808])",
      R"("dup":1,"x":2,"dup":3)",
      R"("e":[-4E-3123456789012345678901234567890,0e99999999999999999999,1.5E+2])",
      R"("x":-1E-99999999999999999999,"y":{"z":1e-99999999999999999999},"zz":2)",
  };
  // Each forcer holds one thing the first parser refuses; appended to a member list, it sends the
  // whole line down the second path.
  const std::vector<std::string> forcers = {R"("big":123456789012345678901234567890)",
                                            R"("lone":"\udc00")", R"("neg":-0)"};
  RecordDecoder d;
  for (const std::string& m : members) {
    Result<LogObject> fast = d.decodeObject("{" + m + "}");
    ASSERT_TRUE(fast.ok()) << m;
    for (const std::string& forcer : forcers) {
      Result<LogObject> slow = d.decodeObject("{" + m + "," + forcer + "}");
      ASSERT_TRUE(slow.ok()) << m << forcer;
      Result<LogObject> alone = d.decodeObject("{" + forcer + "}");
      ASSERT_TRUE(alone.ok());
      // The expected record is the first-path result with the forcer's fields set on top, so both
      // paths must agree on every other member, duplicates included.
      LogObject want = *fast;
      for (const Field& f : *alone) want.set(f.key, f.value);
      // Encodings are compared rather than objects because -0 and 0 compare equal while their
      // encodings differ.
      EXPECT_EQ(*encode(*slow), *encode(want)) << m << forcer;
    }
  }
}

TEST(JsonReaderTest, LastDuplicateKeyWinsAfterUnescaping) {
  RecordDecoder d;
  Result<LogObject> r = d.decodeObject(R"({"a":1,"b":{"x":1,"x":2},"\u0061":3})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (LogObject{{"a", 3.0}, {"b", LogObject{{"x", 2.0}}}}));
}

TEST(JsonReaderTest, RejectsWhatIsNotStrictJson) {
  const std::vector<std::string> bad = {
      "",
      "   \n",
      "{",
      R"({"a":1)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({a:1})",
      "{'a':1}",
      R"({"a":1}})",
      "[1,]",
      "[1 2]",
      "[,1]",
      "]",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":-})",
      R"({"a":+1})",
      R"({"a":1e})",
      R"({"a":0x10})",
      R"({"a":NaN})",
      R"({"a":Infinity})",
      R"({"a":1e400})",
      R"({"a":-1e400})",
      "1e400",
      "0.790000900090004713149997010742e309",
      "[1e99999999999999999999999]",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":nul})",
      R"({"a":nulls})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800\uzzzz"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"\xff\"}",
      "{\"\xc0\xaf\":1}",
      "{} {}",
      "{}x",
      "{} 1",
      "[1] 2",
      "1 2",
      R"("a" "b")",
      "true false",
      "null x",
      "// comment\n{}",
      "plain text line",
  };
  RecordDecoder d;
  for (const std::string& text : bad) {
    Result<Value> r = d.decode(text);
    EXPECT_FALSE(r.ok()) << "accepted: " << text;
    if (!r.ok()) {
      // rfind from position 0 can only match at the start, so this checks that the message begins
      // with "json: ".
      EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
    }
  }
}

TEST(JsonReaderTest, DecodeObjectRefusesOtherJson) {
  RecordDecoder d;
  for (const char* text : {"[1]", R"("s")", "1", "true", "null"}) {
    Result<LogObject> r = d.decodeObject(text);
    ASSERT_FALSE(r.ok()) << text;
    // The text is valid JSON, as decode accepting it shows, so the refusal is the object-only
    // message rather than a parse error.
    EXPECT_EQ(r.error().message(), "json: the text is not a JSON object");
    EXPECT_TRUE(d.decode(text).ok()) << text;
  }
  Result<LogObject> notJson = d.decodeObject("hello {}");
  ASSERT_FALSE(notJson.ok());
  // Text that is not JSON at all gets a parse error instead of the object-only message.
  EXPECT_NE(notJson.error().message(), "json: the text is not a JSON object");
  // Whitespace around the object, a carriage return included, is allowed.
  Result<LogObject> empty = d.decodeObject(" {} \r\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(JsonReaderTest, NestingLimit) {
  auto nestedLists = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  auto nestedObjects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"a":)";
    s += "1";
    s.append(static_cast<std::size_t>(depth), '}');
    return s;
  };
  RecordDecoder d;
  // 1024 levels of lists or objects are accepted; 1025 are refused, as are 10 000 openers that
  // never close.
  EXPECT_TRUE(d.decode(nestedLists(1024)).ok());
  EXPECT_TRUE(d.decode(nestedObjects(1024)).ok());
  for (const std::string& text :
       {nestedLists(1025), nestedObjects(1025), nestedLists(10'000), nestedObjects(10'000),
        std::string(10'000, '['), std::string(10'000, '{')}) {
    Result<Value> r = d.decode(text);
    EXPECT_FALSE(r.ok()) << text.size();
  }
  // The decoder stays usable after a refused input.
  EXPECT_EQ(decodeOk(d, R"({"k":"v"})"), Value(LogObject{{"k", "v"}}));
}

TEST(JsonReaderTest, ReusedDecoderDoesNotLeakPreviousInput) {
  RecordDecoder d;
  std::string longText = R"({"a":")" + std::string(5000, 'x') + R"(","n":123456789})";
  EXPECT_TRUE(d.decode(longText).ok());
  // A short root number now sits where longer text was in the buffer.
  EXPECT_EQ(decodeOk(d, "1"), Value(1.0));
  EXPECT_EQ(decodeOk(d, R"("ab")"), Value("ab"));
  // A trailing space after a root number is allowed and is not part of the number.
  EXPECT_EQ(decodeOk(d, "12345 "), Value(12345.0));
  EXPECT_FALSE(d.decode("").ok());
  // After the move only moved is used, and it still decodes.
  RecordDecoder moved = std::move(d);
  EXPECT_EQ(decodeOk(moved, "[2]"), Value(List{2.0}));
}

TEST(JsonReaderTest, DecodeValueHasADecoderPerThread) {
  std::vector<std::thread> threads;
  // Each thread counts failures in its own slot, so no counter is written by two threads, and all
  // threads are joined before failures is read.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        std::string text = R"({"t":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}";
        // decodeValue is called with no decoder; each record carries its thread and iteration
        // number, so a result mixed with another thread's input would not match want.
        Result<Value> r = decodeValue(text);
        LogObject want{{"t", static_cast<double>(t)}, {"i", static_cast<double>(i)}};
        if (!r.ok() || *r != Value(want)) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace pelto::json
