// Previews: stored size, the chroma stride of odd widths, switching previews
// off, and fitting a stored preview to a target.

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstdlib>

#include "recent_connections/testing/recent_test_support.h"
#include "recent_connections/thumbnail.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

class Previews : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    if (!saved_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  }
  fs::path Dir() const { return fs::path(store_.directory()); }
  // Size of a stored PNG, or 0 x 0.
  std::pair<int, int> PngSize(const fs::path& path) {
    int w = 0, h = 0, n = 0;
    if (!stbi_info(path.c_str(), &w, &h, &n)) return {0, 0};
    return {w, h};
  }
  int Save(const std::vector<uint8_t>* frame, int w, int h, const std::string& key = "123456789") {
    return store_.SaveThumbnail(frame, w, h, key, "host", "", 3, nullptr, store_.RecordGeneration(key),
                                store_.CredentialGeneration(key));
  }

  std::string saved_;
  brennvale::testing::TempDir temp_{"bv-previews"};
  Thumbnail store_{(temp_.Path() / "thumbnails").string(), testing::kLegacyKey, testing::kLegacyIv};
};

TEST_F(Previews, StoredSizeTable) {
  struct Row {
    int width, height, stored_width, stored_height;
  };
  const std::vector<Row> rows = {
      {1920, 1080, 1024, 576}, {640, 360, 640, 360}, {4000, 1, 1024, 1}, {1, 4000, 1, 1024}, {333, 77, 333, 77},
  };
  for (const Row& row : rows) {
    const std::vector<uint8_t> frame = testing::Nv12Frame(row.width, row.height);
    ASSERT_EQ(Save(&frame, row.width, row.height), 0) << row.width << "x" << row.height;
    EXPECT_EQ(PngSize(Dir() / "123456789.png"), std::make_pair(row.stored_width, row.stored_height))
        << row.width << "x" << row.height;
    EXPECT_EQ(testing::ModeOf(Dir() / "123456789.png"), 0600u);
  }
}

TEST_F(Previews, OddWidthUsesAnEvenChromaStrideAndKeepsColour) {
  // Chroma rows of a 5-pixel-wide frame are 6 bytes; a 5-byte reading would
  // shift the second row's U/V pairs and tint the picture.
  const int width = 5, height = 4;
  std::vector<uint8_t> frame = testing::Nv12Frame(width, height, 81, 90, 240);
  ASSERT_EQ(frame.size(), static_cast<size_t>(width * height + 6 * 2));
  ASSERT_EQ(Save(&frame, width, height), 0);
  int w = 0, h = 0, n = 0;
  unsigned char* pixels = stbi_load((Dir() / "123456789.png").c_str(), &w, &h, &n, 4);
  ASSERT_NE(pixels, nullptr);
  ASSERT_EQ(w, width);
  // Every pixel the same strong red.
  for (int i = 0; i < w * h; ++i) {
    EXPECT_GT(pixels[4 * i], 180) << i;
    EXPECT_LT(pixels[4 * i + 2], 80) << i;
    EXPECT_EQ(pixels[4 * i], pixels[0]) << i;
  }
  stbi_image_free(pixels);
  std::vector<uint8_t> short_frame(frame.begin(), frame.end() - 1);
  EXPECT_EQ(Save(&short_frame, width, height), -1);
}

TEST_F(Previews, NoFrameKeepsAndPreviewsOffRemoves) {
  const std::vector<uint8_t> frame = testing::Nv12Frame(64, 32);
  ASSERT_EQ(Save(&frame, 64, 32), 0);
  ASSERT_EQ(Save(nullptr, 0, 0), 0);
  EXPECT_TRUE(fs::exists(Dir() / "123456789.png"));
  store_.ClearPreviews(true);
  ASSERT_EQ(store_.ClearPreviews(false), 0);
  EXPECT_FALSE(fs::exists(Dir() / "123456789.png"));
  ASSERT_EQ(Save(&frame, 64, 32), 0);
  EXPECT_FALSE(fs::exists(Dir() / "123456789.png"));
}

TEST_F(Previews, ClearPreviewsTouchesOnlyRecordKeyPicturesAndEmptiesLegacyFiles) {
  const std::string lan = Thumbnail::LanEndpointKey("10.0.0.2", 52888);
  for (const std::string name : {"123456789.png", "other.png", "12345678.png"}) testing::WriteText(Dir() / name, "p");
  testing::WriteText(Dir() / (lan + ".png"), "p");
  const fs::path legacy = Dir() / "123456789Nhost";
  testing::WriteText(legacy, "picture");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(legacy, old_time);
  ASSERT_EQ(store_.ClearPreviews(false), 0);
  EXPECT_FALSE(fs::exists(Dir() / "123456789.png"));
  EXPECT_FALSE(fs::exists(Dir() / (lan + ".png")));
  EXPECT_TRUE(fs::exists(Dir() / "other.png"));
  EXPECT_TRUE(fs::exists(Dir() / "12345678.png"));
  ASSERT_TRUE(fs::exists(legacy));
  EXPECT_EQ(fs::file_size(legacy), 0u);
  EXPECT_EQ(fs::last_write_time(legacy), old_time);
}

TEST_F(Previews, LoadCropsToTheTargetAndNeverEnlarges) {
  struct Row {
    int width, height, target_width, target_height, out_width, out_height;
  };
  const std::vector<Row> rows = {
      {1600, 900, 200, 200, 200, 200}, {100, 100, 400, 200, 100, 50}, {300, 100, 100, 100, 100, 100},
      {50, 40, 50, 40, 50, 40},
  };
  for (const Row& row : rows) {
    // Left half red, right half blue: the centre crop must keep both.
    std::vector<uint8_t> rgba(static_cast<size_t>(row.width) * row.height * 4);
    for (int y = 0; y < row.height; ++y) {
      for (int x = 0; x < row.width; ++x) {
        uint8_t* p = &rgba[(static_cast<size_t>(y) * row.width + x) * 4];
        const bool left = x < row.width / 2;
        p[0] = left ? 255 : 0, p[1] = 0, p[2] = left ? 0 : 255, p[3] = 255;
      }
    }
    const fs::path path = Dir() / "123456789.png";
    ASSERT_TRUE(stbi_write_png(path.c_str(), row.width, row.height, 4, rgba.data(), row.width * 4));
    std::vector<uint8_t> pixels;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(store_.LoadPreview(path.string(), row.target_width, row.target_height, &pixels, &w, &h));
    EXPECT_EQ(w, row.out_width) << row.width << "x" << row.height;
    EXPECT_EQ(h, row.out_height) << row.width << "x" << row.height;
    ASSERT_EQ(pixels.size(), static_cast<size_t>(w) * h * 4);
    EXPECT_EQ(pixels[0], 255);          // red, in red-green-blue-alpha order
    EXPECT_EQ(pixels[2], 0);
    EXPECT_GT(pixels[(w - 1) * 4 + 2], 240);  // blue at the right edge
    EXPECT_LT(pixels[(w - 1) * 4], 15);
    EXPECT_EQ(pixels[3], 255);
  }
  std::vector<uint8_t> pixels = {1};
  int32_t w = 7, h = 7;
  EXPECT_FALSE(store_.LoadPreview((Dir() / "missing.png").string(), 10, 10, &pixels, &w, &h));
  EXPECT_TRUE(pixels.empty());
  EXPECT_EQ(w, 0);
  EXPECT_FALSE(store_.LoadPreview((Dir() / "missing.png").string(), 0, 10, &pixels, &w, &h));
}

}  // namespace
}  // namespace brennvale
