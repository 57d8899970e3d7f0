#include "settings/remote_display_size_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <ostream>
#include <string>

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kDevice = R"(["signal","signal.example",9099,"987654321"])";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class DisplaySizeStoreTest : public ::testing::Test {
 protected:
  fs::path Path() const { return temp_.Path() / "cache" / kRemoteDisplaySizeFile; }
  testing::TempDir temp_{"bv-sizes"};
  RemoteDisplaySizeStore store_;
};

TEST_F(DisplaySizeStoreTest, WritesTheGoldenFileOwnerOnly) {
  ASSERT_TRUE(store_.Load(Path()));
  EXPECT_FALSE(fs::exists(Path()));
  ASSERT_TRUE(store_.Save(kDevice, {"display-1", 1920, 1080, std::make_pair(3840, 2160)}));
  ASSERT_TRUE(store_.Save(kDevice, {"display-2", 1366, 768, std::nullopt}));
  EXPECT_EQ(ReadText(Path()), ReadText(fs::path(BV_SETTINGS_TESTDATA) / "remote_display_resolutions.golden.json"));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RemoteDisplaySizeStore reloaded;
  ASSERT_TRUE(reloaded.Load(Path()));
  EXPECT_EQ(reloaded.Lookup(kDevice), store_.Lookup(kDevice));
  EXPECT_TRUE(reloaded.Lookup("unknown").empty());
}

TEST_F(DisplaySizeStoreTest, ThirtyThirdDisplayDropsTheOldestAndEqualSizeIsNotRewritten) {
  ASSERT_TRUE(store_.Load(Path()));
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(store_.Save(kDevice, {"d" + std::to_string(i), 100 + i, 100, {}}));
  const auto list = store_.Lookup(kDevice);
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().display_key, "d1");
  EXPECT_EQ(list.back().display_key, "d32");
  // An update keeps its place.
  ASSERT_TRUE(store_.Save(kDevice, {"d5", 640, 480, {}}));
  EXPECT_EQ(store_.Lookup(kDevice)[4].width, 640);
  fs::remove(Path());
  EXPECT_TRUE(store_.Save(kDevice, {"d5", 640, 480, {}}));
  EXPECT_FALSE(fs::exists(Path())) << "an unchanged size writes nothing";
}

TEST_F(DisplaySizeStoreTest, RefusesInvalidEntriesAndSavesBeforeLoad) {
  EXPECT_FALSE(store_.Save(kDevice, {"d", 10, 10, {}})) << "no path yet";
  ASSERT_TRUE(store_.Load(Path()));
  const std::vector<std::pair<std::string, DisplaySizeEntry>> refused = {
      {"", {"d", 10, 10, {}}},
      {kDevice, {"", 10, 10, {}}},
      {kDevice, {std::string(1025, 'k'), 10, 10, {}}},
      {kDevice, {std::string("a\0b", 3), 10, 10, {}}},
      {kDevice, {"d", 0, 10, {}}},
      {kDevice, {"d", 32769, 10, {}}},
      {kDevice, {"d", 10, 10, std::make_pair(0, 5)}},
  };
  for (const auto& [device, entry] : refused) EXPECT_FALSE(store_.Save(device, entry)) << entry.display_key;
  EXPECT_TRUE(store_.Save(kDevice, {std::string(1024, 'k'), 32768, 1, {}}));
}

struct LoadCase {
  const char* name;
  std::string text;
  bool ok;
  std::vector<std::string> devices;  // devices that loaded
};

// Test names, not bytes, in test listings.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class DisplaySizeLoadTest : public DisplaySizeStoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(DisplaySizeLoadTest, Loads) {
  fs::create_directories(Path().parent_path());
  WriteText(Path(), GetParam().text);
  EXPECT_EQ(store_.Load(Path()), GetParam().ok);
  for (const char* device : {"a", "b", "c"}) {
    const bool expected = std::find(GetParam().devices.begin(), GetParam().devices.end(), device) !=
                          GetParam().devices.end();
    EXPECT_EQ(!store_.Lookup(device).empty(), expected) << device;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisplaySizeLoadTest,
    ::testing::Values(
        LoadCase{"good", R"({"version":1,"devices":{"a":[{"display_key":"x","width":1,"height":2}]}})", true, {"a"}},
        LoadCase{"duplicate_key_drops_one_device",
                 R"({"version":1,"devices":{"a":[{"display_key":"x","width":1,"height":2},)"
                 R"({"display_key":"x","width":3,"height":4}],"b":[{"display_key":"y","width":5,"height":6}]}})",
                 true,
                 {"b"}},
        LoadCase{"width_out_of_range_drops_device",
                 R"({"version":1,"devices":{"a":[{"display_key":"x","width":0,"height":2}],)"
                 R"("b":[{"display_key":"x","width":32769,"height":2}],"c":[{"display_key":"x","width":1,"height":1}]}})",
                 true,
                 {"c"}},
        LoadCase{"version_two", R"({"version":2,"devices":{"a":[{"display_key":"x","width":1,"height":2}]}})", false,
                 {}},
        LoadCase{"not_json", "{", false, {}}, LoadCase{"no_devices", R"({"version":1})", false, {}},
        LoadCase{"missing_width_stops_load",
                 R"({"version":1,"devices":{"a":[{"display_key":"x","width":1,"height":2}],)"
                 R"("b":[{"display_key":"x","height":2}],"c":[{"display_key":"x","width":1,"height":1}]}})",
                 false,
                 {"a"}},
        LoadCase{"float_width_drops_device",
                 R"({"version":1,"devices":{"a":[{"display_key":"x","width":1.5,"height":2}]}})", true, {}},
        LoadCase{"too_many_displays_drops_device",
                 [] {
                   json list = json::array();
                   for (int i = 0; i < 33; ++i) list.push_back({{"display_key", std::to_string(i)}, {"width", 1}, {"height", 1}});
                   return json{{"version", 1}, {"devices", {{"a", list}}}}.dump();
                 }(),
                 true,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DisplaySizeStoreTest, OversizedFileIsRefused) {
  fs::create_directories(Path().parent_path());
  { std::ofstream out(Path(), std::ios::binary); }
  fs::resize_file(Path(), kMaxDisplaySizeFileBytes + 1);
  EXPECT_FALSE(store_.Load(Path()));
}

TEST(DisplaySizeJsonTest, EntryJsonRoundTripsAndMissingMembersRaise) {
  const DisplaySizeEntry entry{"k", 10, 20, std::make_pair(30, 40)};
  std::vector<DisplaySizeEntry> entries;
  ASSERT_TRUE(ParseSizeEntries(json::array({SizeEntryToJson(entry)}), entries));
  EXPECT_EQ(entries, std::vector<DisplaySizeEntry>{entry});
  int32_t w = 0, h = 0;
  EXPECT_THROW(ParseSize(json{{"width", 1}}, w, h), json::out_of_range);
  EXPECT_THROW(ParseSizeEntries(json::array({json{{"width", 1}, {"height", 1}}}), entries), json::exception);
  EXPECT_FALSE(ParseSizeEntries(json::object(), entries));
}

}  // namespace
}  // namespace brennvale
