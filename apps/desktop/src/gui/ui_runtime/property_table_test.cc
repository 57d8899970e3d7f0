/*
 * Checks the table through its public calls alone, comparing what is put with what is later found,
 * replaced, removed or walked. The orders of asking are chosen so that answers come both from the
 * entry tried first and from the index.
 */
#include "gui/ui_runtime/property_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brennvale::ui {
namespace {

TEST(PropertyTableTest, EachPropertyKeepsItsOwnValueWhateverTheOrderItIsAskedIn) {
  PropertyTable<int> table;
  // Names whose bytes run together alike ("ab" + "c", "a" + "bc") and one
  // name under two globals are different properties.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"", "visible"}, {"Theme", "visible"}, {"c", "ab"}, {"bc", "a"}, {"", "abc"}, {"", ""}};
  for (size_t i = 0; i < keys.size(); ++i) table.Put(keys[i].first, keys[i].second, static_cast<int>(i));
  // In the order put, backwards, and every other one: the hint is wrong in
  // the last two, and a wrong hint must never answer.
  for (const std::vector<size_t>& order : std::vector<std::vector<size_t>>{{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0},
                                                                           {0, 2, 4, 1, 3, 5}}) {
    for (size_t i : order) {
      const int* held = table.Find(keys[i].first, keys[i].second);
      ASSERT_NE(held, nullptr) << keys[i].first << "." << keys[i].second;
      EXPECT_EQ(*held, static_cast<int>(i)) << keys[i].first << "." << keys[i].second;
    }
  }
  // Near misses: a stored name cut short, a global and a name each stored but not together, and a
  // name stored only under "bc".
  EXPECT_EQ(table.Find("", "visibl"), nullptr);
  EXPECT_EQ(table.Find("Theme", "abc"), nullptr);
  EXPECT_EQ(table.Find("", "a"), nullptr);
}

TEST(PropertyTableTest, AThousandPropertiesAreAllFoundAfterTheIndexGrew) {
  PropertyTable<std::string> table;
  // The index starts at 32 slots and doubles whenever entries would fill over half of it: first at
  // the 17th entry, last at the 513th, to 2048. Each doubling places all entries again from their
  // kept hashes.
  for (int i = 0; i < 1000; ++i) table.Put(i % 3 ? "" : "Global", "property_" + std::to_string(i), std::to_string(i));
  // Backwards, the entry tried first is i + 1 when i is asked for, so every hit comes from the
  // index.
  for (int i = 999; i >= 0; --i) {
    const std::string* held = table.Find(i % 3 ? "" : "Global", "property_" + std::to_string(i));
    ASSERT_NE(held, nullptr) << i;
    EXPECT_EQ(*held, std::to_string(i));
    EXPECT_EQ(table.Find(i % 3 ? "Global" : "", "property_" + std::to_string(i)), nullptr) << i;
  }
}

TEST(PropertyTableTest, ARemovedPropertyIsNotFoundUntilPutAgainAndPutReplaces) {
  PropertyTable<int> table;
  table.Put("", "a", 1);
  table.Put("", "b", 2);
  table.Remove("", "a");
  // Removing what was never put adds no entry.
  table.Remove("", "never");
  EXPECT_EQ(table.Find("", "a"), nullptr);
  ASSERT_NE(table.Find("", "b"), nullptr);
  // The emptied entry is still indexed, so this fills it again rather than adding a second one.
  table.Put("", "a", 3);
  table.Put("", "b", 4);
  ASSERT_NE(table.Find("", "a"), nullptr);
  EXPECT_EQ(*table.Find("", "a"), 3);
  EXPECT_EQ(*table.Find("", "b"), 4);
  int sum = 0;
  table.ForEach([&](int& v) { sum += v; });
  // 3 + 4; a replaced value left behind would add to it.
  EXPECT_EQ(sum, 7);
  table.Remove("", "b");
  sum = 0;
  table.ForEach([&](int& v) { sum += v; });
  EXPECT_EQ(sum, 3);
}

TEST(PropertyTableTest, FindOrPutMakesAnEmptyValueOnceAndKeepsWhatIsThere) {
  // The value is itself an optional, so a kept but empty value must stay distinct from nothing
  // kept: Find gives a non-null pointer to an empty optional.
  PropertyTable<std::optional<int>> table;
  EXPECT_FALSE(table.FindOrPut("", "watched").has_value());
  ASSERT_NE(table.Find("", "watched"), nullptr);
  EXPECT_FALSE(table.Find("", "watched")->has_value());
  *table.Find("", "watched") = 5;
  EXPECT_EQ(table.FindOrPut("", "watched"), 5);
}

}  // namespace
}  // namespace brennvale::ui
