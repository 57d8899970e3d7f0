#include <gtest/gtest.h>

#include <atomic>

#include "capture/pixel_budget.h"
#include "capture/privacy_cover_snapshot.h"
#include "capture/stream_id.h"

namespace brennvale {
namespace {

TEST(StreamIdTest, IsDisplayStreamId) {
  const struct {
    const char* text;
    uint32_t count;
    bool expected;
  } rows[] = {
      {"Display1", 1, true},  {"Display2", 2, true},   {"Display3", 2, false}, {"Display0", 2, false},
      {"Display01", 2, false}, {"Display", 2, false},  {"", 2, false},         {"display1", 2, false},
      {"Display1x", 2, false}, {"Display12", 12, true}, {"Display-1", 2, false}, {"Display1", 0, false},
      {"Display99999999999", 4294967295u, false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsDisplayStreamId(row.text, row.count), row.expected) << row.text;
}

TEST(StreamIdTest, ResolveStreamId) {
  const struct {
    const char* reported;
    uint32_t count;
    int preferred;
    const char* last;
    const char* expected;
  } rows[] = {
      {"Display2", 2, -1, "", "Display2"},  // reported wins
      {"Display3", 2, -1, "Display1", "Display1"},
      {"Display3", 2, -1, "", ""},  // two displays, nothing to fall back on
      {nullptr, 1, -1, "", "Display1"},
      {nullptr, 2, 1, "", "Display2"},  // preferred slot
      {"Display9", 3, 5, "Display3", "Display3"},
      {"", 0, -1, "", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ResolveStreamId(row.reported, row.count, row.preferred, row.last), row.expected)
        << (row.reported ? row.reported : "(null)") << " count " << row.count;
  }
}

TEST(PixelBudgetTest, FitsCaptureSizes) {
  const struct {
    int64_t width, height;
    FittedSize expected;
  } rows[] = {
      {5120, 2880, {3840, 2160}}, {3024, 1964, {3024, 1964}}, {3840, 2160, {3840, 2160}},
      {1280, 720, {1280, 720}},   {7680, 4320, {3840, 2160}}, {1, 720, {0, 0}},
      {1921, 1081, {1920, 1080}},  // odd sides round down to even
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FitCaptureSize(row.width, row.height), row.expected) << row.width << "x" << row.height;
  }
}

TEST(PixelBudgetTest, SideLimitsAndDegenerateArguments) {
  EXPECT_EQ(FitSizeToPixelBudget(1920, 1080, 1280, 1280, 4096, 8294400), (FittedSize{1280, 720}));
  EXPECT_EQ(FitSizeToPixelBudget(1920, 1080, 0, 1280, 960, 8294400), (FittedSize{960, 540}));
  EXPECT_EQ(FitSizeToPixelBudget(1920, 1080, 0, 0, 1, 8294400), (FittedSize{0, 0}));
  EXPECT_EQ(FitSizeToPixelBudget(1920, 1080, 0, 0, 4096, 3), (FittedSize{0, 0}));
  EXPECT_EQ(FitSizeToPixelBudget(4000, 2, 0, 0, 4096, 8), (FittedSize{4, 2}));  // never below 2
}

TEST(PrivacyCoverSnapshotTest, RevisionsAndAcknowledgement) {
  std::atomic<int> notified{0};
  const uint64_t token = AddPrivacyCoversObserver([&] { notified.fetch_add(1); });
  const PrivacyCoverSnapshot start = GetPrivacyCoverSnapshot();

  PublishPrivacyCovers({11, 12}, 13);
  PrivacyCoverSnapshot s = GetPrivacyCoverSnapshot();
  EXPECT_EQ(s.revision, start.revision + 1);
  EXPECT_EQ(s.cover_window_numbers, (std::vector<int32_t>{11, 12}));
  EXPECT_EQ(s.auxiliary_window_number, 13);
  EXPECT_GT(s.settle_deadline_ns, 0);
  EXPECT_EQ(notified.load(), 1);

  EXPECT_FALSE(MarkPrivacyCoverRevisionApplied(s.revision - 1));
  EXPECT_EQ(GetPrivacyCoverSnapshot().applied_revision, start.applied_revision);
  EXPECT_TRUE(MarkPrivacyCoverRevisionApplied(s.revision));
  EXPECT_EQ(GetPrivacyCoverSnapshot().applied_revision, s.revision);

  PublishIsolatedDisplay(77);
  s = GetPrivacyCoverSnapshot();
  EXPECT_TRUE(s.cover_window_numbers.empty());
  EXPECT_EQ(s.auxiliary_window_number, 0);
  EXPECT_EQ(s.isolated_display_id, 77u);
  EXPECT_EQ(s.applied_revision + 1, s.revision);

  ClearPrivacyCovers();
  ClearPrivacyCovers();  // clearing an empty snapshot still counts
  s = GetPrivacyCoverSnapshot();
  EXPECT_EQ(s.revision, start.revision + 4);
  EXPECT_EQ(s.isolated_display_id, 0u);
  EXPECT_EQ(notified.load(), 4);

  BumpPrivacyCoverRevision();  // no notification
  EXPECT_EQ(GetPrivacyCoverSnapshot().revision, start.revision + 5);
  EXPECT_EQ(notified.load(), 4);

  RemovePrivacyCoversObserver(token);
  ClearPrivacyCovers();
  EXPECT_EQ(notified.load(), 4);
}

}  // namespace
}  // namespace brennvale
