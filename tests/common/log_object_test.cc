#include "common/log_object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelto {
namespace {

std::vector<std::string> keysOf(const LogObject& o) {
  std::vector<std::string> keys;
  for (const Field& f : o) keys.push_back(f.key);
  return keys;
}

TEST(LogObjectTest, KeepsKeysInByteOrder) {
  LogObject o;
  o.set("b", 1);
  o.set("B", 2);
  o.set("a.b", 3);
  o.set("", 4);
  o.set("\xc3\xa9", 5);  // multi-byte keys sort by their bytes
  o.set("a", 6);
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"", "B", "a", "a.b", "b", "\xc3\xa9"}));
}

TEST(LogObjectTest, SetReplacesAndEraseRemoves) {
  LogObject o{{"k", "v"}};
  o.set("k", 2.5);
  ASSERT_NE(o.find("k"), nullptr);
  EXPECT_EQ(*o.find("k"), Value(2.5));
  EXPECT_TRUE(o.erase("k"));
  EXPECT_FALSE(o.erase("k"));
  EXPECT_TRUE(o.empty());
}

TEST(LogObjectTest, FromUnorderedLastDuplicateWins) {
  LogObject o = LogObject::fromUnordered({{"z", 1}, {"a", 1}, {"z", 2}, {"m", Null{}}, {"z", 3}});
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"a", "m", "z"}));
  EXPECT_EQ(*o.find("z"), Value(3));
  EXPECT_TRUE(o.find("m")->isNull());
}

TEST(LogObjectTest, NestedValuesCompareDeeply) {
  LogObject inner{{"x", List{1, "two", true}}};
  LogObject a{{"n", inner}};
  LogObject b{{"n", inner}};
  EXPECT_EQ(a, b);
  b.find("n")->asObject()->set("x", List{1, "two", false});
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("n")->kind(), Value::Kind::kObject);
}

// Every way of adding and removing fields, in long runs, against an ordered
// map of the same edits: fields are added and removed at the front, in the
// middle and at the end, so that the array grows, shifts either way and
// reuses the room that removals at the front leave; copies are taken along
// the way. Keys include the empty key, keys that differ only after their
// eighth byte or only in length, and bytes above 0x7f.
TEST(LogObjectTest, EditsMatchAnOrderedMap) {
  const std::string longKey(40, 'k');
  const std::vector<std::string> keys = {
      "",         "a",         "ab",        "b",           "message",    "message.x", "z",
      "abcdefgh", "abcdefghi", "abcdefghj", "abcdefgha",   "\x7f",       "\x80",      "\xc3\xa9",
      "\xff\xff", "abcdx",     "abcdy",     longKey + "a", longKey + "b"};
  std::uint64_t state = 42;
  const auto next = [&](std::uint64_t bound) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % bound;
  };

  LogObject object;
  std::map<std::string, std::string> model;  // std::string orders by bytes, as keys must
  std::vector<LogObject> copies;
  std::vector<std::map<std::string, std::string>> copyModels;
  const auto same = [](const LogObject& o, const std::map<std::string, std::string>& m) {
    if (o.size() != m.size()) return false;
    auto it = m.begin();
    for (const Field& f : o) {
      if (f.key != it->first || f.value != Value(it->second)) return false;
      ++it;
    }
    return true;
  };

  for (int step = 0; step < 4000; ++step) {
    const std::string& key = keys[next(keys.size())];
    const std::string text =
        "v" + std::to_string(step) + (step % 3 ? "" : " long enough for the heap");
    const auto op = next(6);
    switch (op) {
      case 0:
      case 1:
        object.set(key, Value(text));
        model[key] = text;
        break;
      case 2:
        EXPECT_EQ(object.erase(key), model.erase(key) == 1);
        break;
      case 3: {
        Value& v = object.findOrAdd(key);
        const bool had = model.count(key) == 1;
        EXPECT_EQ(v.isNull(), !had);
        v = Value(text);
        model[key] = text;
        break;
      }
      case 4: {
        // A sorted run of distinct keys, some present, some not.
        std::vector<std::string> run;
        for (std::size_t i = next(4); i < keys.size(); i += 1 + next(5)) run.push_back(keys[i]);
        std::sort(run.begin(), run.end());
        std::vector<std::string_view> names(run.begin(), run.end());
        std::vector<std::string> texts;
        for (const std::string& name : run) texts.push_back(text + name);
        std::vector<std::string_view> views(texts.begin(), texts.end());
        object.setTexts(names, views);
        for (std::size_t i = 0; i < run.size(); ++i) model[run[i]] = texts[i];
        break;
      }
      default:
        if (copies.size() < 50) {
          copies.push_back(object);
          copyModels.push_back(model);
        }
        if (next(8) == 0) {
          const std::size_t back = next(copies.size());
          object = copies[back];
          model = copyModels[back];
        }
        break;
    }
    ASSERT_TRUE(same(object, model)) << "step " << step << ", operation " << op;
    for (const auto& [k, v] : model) ASSERT_EQ(object.find(k), &object.findOrAdd(k)) << k;
    if (next(50) == 0) {
      object.clear();
      model.clear();
    }
  }
  for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_TRUE(same(copies[i], copyModels[i])) << i;
}

// Assigning a record one of its own nested objects replaces it by that
// object, whether copied or moved.
TEST(LogObjectTest, TakesANestedObjectOfItsOwn) {
  const LogObject inner{{"x", 1}, {"y", "two"}};
  for (const bool move : {false, true}) {
    LogObject outer{{"a", 0}, {"n", inner}, {"z", List{1, 2}}};
    outer.erase("a");  // leaves spent room at the front
    LogObject* nested = outer.find("n")->asObject();
    if (move) {
      outer = std::move(*nested);
    } else {
      outer = *nested;
    }
    EXPECT_EQ(outer, inner) << move;
    outer.set("w", 3);
    EXPECT_EQ(keysOf(outer), (std::vector<std::string>{"w", "x", "y"}));
  }
}

}  // namespace
}  // namespace pelto
