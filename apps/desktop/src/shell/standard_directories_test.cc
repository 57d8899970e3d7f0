#include "shell/standard_directories.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace brennvale {
namespace {

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

struct Row {
  const char* label;
  std::optional<std::string> home, xdg_config, xdg_cache, xdg_state;
  std::string config, cache, log;
};

TEST(StandardDirectoriesTest, Table) {
  const Row rows[] = {
      {"all set", "/h", "/cfg", "/cch", "/st", "/cfg/Tolvaren", "/cch/Tolvaren", "/st/Tolvaren"},
      {"xdg unset", "/h", std::nullopt, std::nullopt, std::nullopt, "/h/.config/Tolvaren", "/h/.cache/Tolvaren",
       "/h/.local/state/Tolvaren"},
      {"xdg relative", "/h", "cfg", "./cch", "st", "/h/.config/Tolvaren", "/h/.cache/Tolvaren",
       "/h/.local/state/Tolvaren"},
      {"xdg empty", "/h", "", "", "", "/h/.config/Tolvaren", "/h/.cache/Tolvaren", "/h/.local/state/Tolvaren"},
      {"home unset", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ".config/Tolvaren", ".cache/Tolvaren",
       ".local/state/Tolvaren"},
      {"home empty, xdg absolute", "", "/c", "/k", "/s", "/c/Tolvaren", "/k/Tolvaren", "/s/Tolvaren"},
      {"home empty, state unset", "", "/c", "/k", std::nullopt, "/c/Tolvaren", "/k/Tolvaren",
       ".local/state/Tolvaren"},
  };
  for (const Row& row : rows) {
    SetOrUnset("HOME", row.home);
    SetOrUnset("XDG_CONFIG_HOME", row.xdg_config);
    SetOrUnset("XDG_CACHE_HOME", row.xdg_cache);
    SetOrUnset("XDG_STATE_HOME", row.xdg_state);
    EXPECT_EQ(GetConfigDirectory(kApplicationName).string(), row.config) << row.label;
    EXPECT_EQ(GetCacheDirectory(kApplicationName).string(), row.cache) << row.label;
    EXPECT_EQ(GetLogDirectory(kApplicationName).string(), row.log) << row.label;
  }
}

TEST(StandardDirectoriesTest, NameIsOneComponentAppendedUnchanged) {
  setenv("HOME", "/h", 1);
  setenv("XDG_CONFIG_HOME", "/c/", 1);
  EXPECT_EQ(GetConfigDirectory("Other App").string(), "/c/Other App");
  EXPECT_EQ(GetLogDirectory("x").filename().string(), "x");
}

TEST(StandardDirectoriesTest, DirectoryFromEnvironment) {
  setenv("BV_TEST_DIR", "/abs/p", 1);
  EXPECT_EQ(DirectoryFromEnvironment("BV_TEST_DIR", "fb").string(), "/abs/p");
  setenv("BV_TEST_DIR", "rel/p", 1);
  EXPECT_EQ(DirectoryFromEnvironment("BV_TEST_DIR", "fb").string(), "fb");
  unsetenv("BV_TEST_DIR");
  EXPECT_EQ(DirectoryFromEnvironment("BV_TEST_DIR", "fb").string(), "fb");
}

}  // namespace
}  // namespace brennvale
