#include "updates/update_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shell/testing/temp_dir.h"

namespace brennvale::updater {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WaitFor(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void WriteScript(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms, fs::perm_options::replace);
}

fs::perms Mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

TEST(UpdateHelperTest, SupportedInstallationTable) {
  testing::TempDir temp;
  const fs::path exe = temp.Path() / "brennvale";
  std::ofstream(exe) << "app";
  const fs::path other = temp.Path() / "elsewhere" / "brennvale";
  EXPECT_EQ(HelperPath(exe), temp.Path() / "brennvale_updater");
  EXPECT_FALSE(IsSupportedInstallation(exe, exe)) << "no helper beside it";
  fs::create_directory(HelperPath(exe));
  EXPECT_FALSE(IsSupportedInstallation(exe, exe)) << "the helper is a folder";
  fs::remove(HelperPath(exe));
  std::ofstream(HelperPath(exe)) << "helper";
  EXPECT_TRUE(IsSupportedInstallation(exe, exe));
  EXPECT_FALSE(IsSupportedInstallation(other, exe)) << "any other place";
  EXPECT_FALSE(IsSupportedInstallation(exe, "")) << "no supported place configured";
  EXPECT_FALSE(IsSupportedInstallation(exe)) << "the build's own path is not a test folder";
}

TEST(UpdateHelperTest, WorkFolderIsPrivateAndHelperCopyOwnerOnly) {
  testing::TempDir temp;
  const fs::path a = CreatePrivateWorkDirectory(temp.Path());
  const fs::path b = CreatePrivateWorkDirectory(temp.Path());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), temp.Path());
  EXPECT_EQ(a.filename().string().rfind("brennvale-update-", 0), 0u);
  EXPECT_EQ(a.filename().string().size(), 23u);
  EXPECT_EQ(Mode(a), fs::perms::owner_all);
  EXPECT_THROW(CreatePrivateWorkDirectory(temp.Path() / "missing"), std::runtime_error);
  try {
    CreatePrivateWorkDirectory(temp.Path() / "missing");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot create private update directory");
  }

  const fs::path helper = temp.Path() / kHelperName;
  WriteScript(helper, "#!/bin/sh\n", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_all);
  const fs::path copy = CopyHelper(helper, a);
  EXPECT_EQ(copy, a / kHelperName);
  EXPECT_EQ(Mode(copy), fs::perms::owner_all);
  EXPECT_EQ(Slurp(copy), "#!/bin/sh\n");
  EXPECT_THROW(CopyHelper(helper, a), fs::filesystem_error) << "an existing file is not overwritten";
  EXPECT_TRUE(RestartArguments().empty());
}

// The helper records how it was started, then waits to be released: the
// launch must return while it still runs.
constexpr char kRecordingHelper[] = R"(#!/bin/sh
work="$2"
fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
printf '%s\n' "$fds" > "$work/fds"
printf '%s\n' "$0" "$@" > "$work/args"
cat /proc/$$/stat > "$work/stat"
echo $$ > "$work/pid.tmp" && mv "$work/pid.tmp" "$work/pid"
i=0
while [ ! -e "$work/release" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
echo done > "$work/done"
)";

TEST(UpdateHelperTest, LaunchDetachesTheHelper) {
  testing::TempDir temp;
  const fs::path work = CreatePrivateWorkDirectory(temp.Path());
  const fs::path helper = work / kHelperName;
  WriteScript(helper, kRecordingHelper);
  LaunchHelper(helper, {"--coordinate", work.string()});
  ASSERT_TRUE(WaitFor(work / "pid"));
  EXPECT_FALSE(fs::exists(work / "done")) << "the launch did not wait for the helper";
  EXPECT_EQ(Slurp(work / "args"), helper.string() + "\n--coordinate\n" + work.string() + "\n");
  EXPECT_EQ(Slurp(work / "fds"), "/dev/null\n/dev/null\n/dev/null\n");

  // /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."
  const std::string stat = Slurp(work / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  pid_t ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_NE(session, getsid(0)) << "a session of its own";
  EXPECT_NE(ppid, getpid()) << "not our child";
  const pid_t pid = std::stoi(Slurp(work / "pid"));
  EXPECT_EQ(kill(pid, 0), 0) << "still running";

  std::ofstream(work / "release") << "";
  EXPECT_TRUE(WaitFor(work / "done"));
}

TEST(UpdateHelperTest, LaunchFailuresTable) {
  testing::TempDir temp;
  struct Row {
    const char* what;
    std::string script;  // empty: no file at all
    fs::perms perms;
  } rows[] = {
      {"missing program", "", fs::perms::owner_all},
      {"not executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write},
      {"bad interpreter", "#!/nonexistent/interpreter\n", fs::perms::owner_all},
  };
  for (const Row& row : rows) {
    const fs::path program = temp.Path() / row.what;
    if (!row.script.empty()) WriteScript(program, row.script, row.perms);
    try {
      LaunchHelper(program, {"--coordinate", temp.Path().string()});
      ADD_FAILURE() << row.what << ": launched";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot execute update helper") << row.what;
    }
  }
}

}  // namespace
}  // namespace brennvale::updater
