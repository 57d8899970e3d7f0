#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "startup/program_entry.h"

namespace brennvale {
namespace {

std::vector<std::string> Arguments() {
  std::string self = "/opt/brennvale/brennvale", flag = "--autostart", value = "1";
  char* argv[] = {self.data(), flag.data(), value.data()};
  return UiHostArguments(self, 3, argv);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A window the host cannot create makes its open action fail at run time.
TEST(UiHostArgumentsTest, TheHostLoadsTheMarkupOfEveryWindowTheApplicationOpens) {
  const std::vector<std::string> args = Arguments();
  std::string markup;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--ui") markup += ReadFile(args[i + 1]);
  }
  for (const char* window : {"MainWindow", "StreamWindow", "DisplayWindow", "FileBrowserWindow"}) {
    EXPECT_NE(markup.find(std::string("export component ") + window + " inherits Window"), std::string::npos)
        << window;
  }
}

TEST(UiHostArgumentsTest, TheStartsOwnArgumentsFollowTheExecutable) {
  const std::vector<std::string> args = Arguments();
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"--program", "/opt/brennvale/brennvale", "--", "--autostart", "1"}));
}

// Without the collector exposed, the collection after a session (which
// frees the pixel buffers its windows were given) would do nothing.
TEST(UiHostArgumentsTest, NodeRunsWithItsCollectorExposedBeforeTheScripts) {
  const std::vector<std::string> args = Arguments();
  const auto gc = std::find(args.begin(), args.end(), "--expose-gc");
  const auto script = std::find(args.begin(), args.end(), "--require");
  ASSERT_NE(gc, args.end());
  EXPECT_LT(gc - args.begin(), script - args.begin());
}

}  // namespace
}  // namespace brennvale
