#include "gui/main_window/main_window_panels.h"

#include <gtest/gtest.h>

#include "i18n/language.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

TEST(MainWindowPanelsTest, ByteSizesChangeUnitAtTheirBounds) {
  const struct {
    uint64_t bytes;
    const char* text;
  } rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& row : rows) EXPECT_EQ(FormatByteSize(row.bytes), row.text) << row.bytes;
}

TEST(MainWindowPanelsTest, TrustRowsShowTheNameOrTheShortId) {
  const struct {
    TrustRecord record;
    TrustRow row;
  } rows[] = {
      {{"dev1", "Office", "C-123456789"}, {"x", "dev1", "Office", "123456789", ""}},
      {{"dev2", "", "C-987"}, {"x", "dev2", "987", "987", ""}},
      // Only a leading "C-" is dropped.
      {{"dev3", "", "C-"}, {"x", "dev3", "", "", ""}},
      {{"dev4", "", "AC-12"}, {"x", "dev4", "AC-12", "AC-12", ""}},
      {{"dev5", "", "c-12"}, {"x", "dev5", "c-12", "c-12", ""}},
  };
  for (const auto& row : rows) EXPECT_EQ(BuildTrustRow(row.record, "x"), row.row) << row.record.device_id;
}

TEST(MainWindowPanelsTest, ADisconnectedSelectionMovesToTheFirstController) {
  std::string selected = "222";
  EXPECT_EQ(SelectedIndexInList({"111", "222", "333"}, selected), 1u);
  EXPECT_EQ(selected, "222");
  EXPECT_EQ(SelectedIndexInList({"111", "333"}, selected), 0u);
  EXPECT_EQ(selected, "111");
  EXPECT_EQ(SelectedIndexInList({}, selected), 0u);
  EXPECT_EQ(selected, "");
}

TEST(MainWindowPanelsTest, PairRowsAreReplacedOnlyWhenTheyChange) {
  std::vector<PairRow> model;
  EXPECT_TRUE(ReconcilePairRows(model, {{"111", "Alice"}, {"222", "Bob"}}));
  EXPECT_FALSE(ReconcilePairRows(model, {{"111", "Alice"}, {"222", "Bob"}}));
  EXPECT_TRUE(ReconcilePairRows(model, {{"111", "Alice"}, {"222", "Bobby"}}));
  EXPECT_EQ(model[1].second, "Bobby");
  EXPECT_TRUE(ReconcilePairRows(model, {}));
  EXPECT_TRUE(model.empty());
}

TEST(MainWindowPanelsTest, SharedTextsFollowTheLanguage) {
  EXPECT_EQ(LocalizedSharedText("解锁", kLanguageEnglish), LookupTranslation("解锁", kLanguageEnglish));
  EXPECT_NE(LocalizedSharedText("解锁", kLanguageEnglish), LocalizedSharedText("解锁", kLanguageGerman));
  EXPECT_EQ(LocalizedSharedText("no such source text", kLanguageEnglish), "");
}

}  // namespace
}  // namespace brennvale
