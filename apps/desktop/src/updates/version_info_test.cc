#include "updates/version_info.h"

#include <gtest/gtest.h>

namespace brennvale {
namespace {

using nlohmann::json;

TEST(VersionInfoTest, ManifestVersionTable) {
  struct Row {
    json manifest;
    std::optional<std::string> version;
  } rows[] = {
      {{{"latest_version", "v1.8.0"}}, "1.8.0"},
      {{{"latest_version", "V1.8.0"}}, "1.8.0"},
      {{{"latest_version", "vv1.8"}}, std::nullopt},  // one "v" only
      {{{"latest_version", "1.8.0-beta"}}, "1.8.0-beta"},
      {{{"latest_version", "1.8.0+7"}}, "1.8.0+7"},
      {{{"latest_version", "2147483647"}}, "2147483647"},
      {{{"latest_version", "1.8.0-"}}, std::nullopt},
      {{{"latest_version", "1.8."}}, std::nullopt},
      {{{"latest_version", "1..8"}}, std::nullopt},
      {{{"latest_version", ".1"}}, std::nullopt},
      {{{"latest_version", "2147483648"}}, std::nullopt},
      {{{"latest_version", "1.8 beta"}}, std::nullopt},
      {{{"latest_version", "1.8.0_x"}}, std::nullopt},
      // A present but invalid latest_version does not fall back.
      {{{"latest_version", "abc"}, {"version", "1.8.0"}}, std::nullopt},
      {{{"version", "1.8.0"}}, "1.8.0"},
      {{{"latest_version", 2}, {"version", "v1.8.0"}}, "1.8.0"},
      {{{"latest_version", ""}, {"version", "1.8.0"}}, "1.8.0"},
      {json::object(), std::nullopt},
      {json::array({"1.8.0"}), std::nullopt},
      {json("1.8.0"), std::nullopt},
  };
  for (const Row& row : rows) {
    const auto info = ParseVersionInfo(row.manifest);
    ASSERT_EQ(info.has_value(), row.version.has_value()) << row.manifest.dump();
    if (info) {
      EXPECT_EQ(info->version, *row.version) << row.manifest.dump();
      EXPECT_TRUE(info->download_url.empty());
      EXPECT_TRUE(info->update_envelope.empty());
    }
  }
}

TEST(VersionInfoTest, PatchAndTextFields) {
  struct Row {
    json patch;
    int32_t expected;
  } rows[] = {{3, 3},       {"3", 3},   {"0003", 3}, {-3, -1},         {3.0, -1},
              {true, -1},   {"3a", -1}, {"", -1},    {2147483648, -1}, {"2147483647", 2147483647},
              {"2147483648", -1}, {0, 0}};
  for (const Row& row : rows) {
    const auto info = ParseVersionInfo({{"version", "1.8.0"}, {"patch", row.patch}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->patch, row.expected) << row.patch.dump();
  }
  const auto info = ParseVersionInfo(
      {{"version", "1.8.0"}, {"releaseName", "Spring"}, {"releaseNotes", 5}, {"releaseDate", "2026-03-01"}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->patch, -1);
  EXPECT_EQ(info->release_name, "Spring");
  EXPECT_EQ(info->release_notes, "");
  EXPECT_EQ(info->release_date, "2026-03-01");
  EXPECT_EQ(GetStringField(json::array(), "x"), "");
}

TEST(VersionInfoTest, IsValidVersionFollowsTheManifestRules) {
  EXPECT_TRUE(IsValidVersion("v1.8.0"));
  EXPECT_TRUE(IsValidVersion("1.7.9"));
  EXPECT_FALSE(IsValidVersion(""));
  EXPECT_FALSE(IsValidVersion("vv1.8.0"));
  EXPECT_FALSE(IsValidVersion("1.8.0+"));
}

TEST(VersionInfoTest, ParseVersionIsLenient) {
  ParsedVersion rc = ParseVersion("1.7.9-rc10");
  EXPECT_EQ(rc.numbers, (std::vector<int32_t>{1, 7, 9}));
  EXPECT_FALSE(rc.has_patch);
  ParsedVersion beta = ParseVersion("1.7.9-beta.2");
  EXPECT_TRUE(beta.has_patch);
  EXPECT_EQ(beta.patch, 2);
  ParsedVersion none = ParseVersion("beta");
  EXPECT_TRUE(none.numbers.empty());
  EXPECT_FALSE(none.has_patch);
  EXPECT_EQ(ParseVersion("release 2.3.").numbers, (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(ParseVersion("1..99999999999").numbers, (std::vector<int32_t>{1, 0, 0}));
  EXPECT_EQ(ParseVersion("1.0 x12345 77").patch, 77);  // five digits is no patch
  EXPECT_EQ(ExtractNumericVersion("v1.8.0-3"), "1.8.0");
  EXPECT_EQ(ExtractNumericVersion("beta"), "");
}

// Whether a host is told to update: one that reports no version always;
// otherwise only against a release that is known and newer than its own.
TEST(VersionInfoTest, RemoteUpdateRecommendedTable) {
  VersionInfo latest;
  latest.version = "1.8.0";
  const struct {
    std::string remote;
    bool known_release, recommended;
  } rows[] = {
      {"", false, true},      {"", true, true},       {"1.7.9", false, false}, {"1.7.9", true, true},
      {"1.8.0", true, false}, {"2.0.0", true, false}, {"garbled", true, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RemoteUpdateRecommended(row.remote, row.known_release ? std::optional(latest) : std::nullopt),
              row.recommended)
        << "'" << row.remote << "' " << row.known_release;
  }
  // A patch of the latest release is newer than the release itself.
  latest.patch = 3;
  EXPECT_TRUE(RemoteUpdateRecommended("1.8.0", latest));
  EXPECT_FALSE(RemoteUpdateRecommended("1.8.0-3", latest));
  EXPECT_FALSE(RemoteUpdateRecommended("1.8.1", latest));
}

TEST(VersionInfoTest, NewerTable) {
  struct Row {
    const char* current;
    const char* candidate;
    bool newer;
  } rows[] = {
      {"1.8", "1.8.0", false},       {"1.8.0", "1.8.0-2", true},   {"1.10.0", "1.9.9", false},
      {"1.7.9", "1.8.0-beta", true}, {"beta", "0", false},         {"0", "beta", false},
      {"1.8.0-2", "1.8.0-3", true},  {"1.8.0-3", "1.8.0-2", false}, {"1.9", "1.10", true},
  };
  for (const Row& row : rows) EXPECT_EQ(IsNewerVersion(row.current, row.candidate), row.newer) << row.current
                                                                                                  << " " << row.candidate;
  // The override stands for the candidate's own patch.
  EXPECT_TRUE(CompareVersions("1.8.0-2", "1.8.0", 3));
  EXPECT_FALSE(CompareVersions("1.8.0-2", "1.8.0-9", 1));
}

TEST(VersionInfoTest, AvailableUpdateLabel) {
  VersionInfo latest;
  latest.version = "1.8.0";
  EXPECT_EQ(AvailableUpdateLabel("1.7.9", latest), "1.8.0");
  latest.patch = 3;
  EXPECT_EQ(AvailableUpdateLabel("1.7.9", latest), "1.8.0-3");
  latest.patch = -1;
  EXPECT_EQ(AvailableUpdateLabel("1.8.0", latest), std::nullopt);
  EXPECT_EQ(AvailableUpdateLabel("", latest), "1.8.0");
  EXPECT_EQ(AvailableUpdateLabel("garbage", latest), "1.8.0");
  // Without a manifest patch, the version text's own patch labels it.
  latest.version = "1.8.0-beta.4";
  EXPECT_EQ(AvailableUpdateLabel("1.7.9", latest), "1.8.0-4");
  latest.version = "1.8.0-rc10";
  EXPECT_EQ(AvailableUpdateLabel("1.7.9", latest), "1.8.0");
  latest.version = "x";
  EXPECT_EQ(AvailableUpdateLabel("1.7.9", latest), std::nullopt);
}

}  // namespace
}  // namespace brennvale
