/*
 * Feeds sequences of values through an InputShadow and checks which of them reach the window. One
 * test records what the writer callback receives, the other asks Changed() directly, which also
 * stores the value it is given.
 */
#include "gui/ui_runtime/input_shadow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brennvale::ui {
namespace {

// A sequence of values a tick would write, and which of them go through.
TEST(InputShadowTest, OnlyAChangedValueIsWritten) {
  const struct {
    const char* what;
    std::vector<std::string> values;
    std::vector<std::string> written;
  } rows[] = {
      {"the first value always goes", {"a"}, {"a"}},
      {"the same value again goes once", {"a", "a", "a"}, {"a"}},
      {"each change goes", {"a", "b", "b", "a"}, {"a", "b", "a"}},
      {"an empty text is a value too", {"", "", "x", ""}, {"", "x", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh shadow for each row has no last value, so an empty first text still counts as a
    // change.
    InputShadow<std::string> shadow;
    std::vector<std::string> written;
    for (const std::string& value : row.values) {
      shadow.Write(value, [&](const std::string& v) { written.push_back(v); });
    }
    EXPECT_EQ(written, row.written);
  }
}

TEST(InputShadowTest, ForgettingWritesTheNextValueWhateverItIs) {
  InputShadow<bool> shadow;
  EXPECT_TRUE(shadow.Changed(false));
  EXPECT_FALSE(shadow.Changed(false));
  // Without Forget() the repeated false would be held back, as the line above shows.
  shadow.Forget();
  EXPECT_TRUE(shadow.Changed(false)) << "another path wrote the window meanwhile";
  EXPECT_FALSE(shadow.Changed(false));
  EXPECT_TRUE(shadow.Changed(true));
}

}  // namespace
}  // namespace brennvale::ui
