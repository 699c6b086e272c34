#include "common/log_object.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelto
