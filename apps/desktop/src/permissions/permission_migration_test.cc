/*
 * Runs the migration against a fake platform whose files all lie in a temporary directory, with
 * small shell scripts in place of the reset tool. The fixture writes a valid marker, and each test
 * then changes the marker, the stored progress or the platform's fields before calling
 * RunPermissionMigration. Results are judged by the returned message or exception, by
 * progress.json and by the calls the script logged. The marker must belong to uid 0, so the tests
 * that get past its check have to run as root.
 */
#include "permissions/permission_migration.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "shell/private_file_store.h"
#include "shell/single_instance_lock.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr char kMigrationId[] = "5B0E7C1A-3F42-4D8B-9C61-2E7A5D4F8B10";

// Tests change the fields between runs. ResetCommand reads them when it is called, so one platform
// object can fail in one run and succeed in the next.
class FakePlatform final : public PermissionMigrationPlatform {
 public:
  explicit FakePlatform(const fs::path& root) : root(root) {}
  bool SignedForDistribution() override { return signed_; }
  bool IsGranted(const std::string& service) override {
    // Any name other than "Accessibility" is answered with the ScreenCapture setting.
    return service == "Accessibility" ? accessibility_granted : screen_granted;
  }
  std::string BundlePath() override { return bundle; }
  uid_t EffectiveUid() override { return uid; }
  fs::path ApplicationSupportDirectory() override { return support; }
  fs::path MarkerPath() override { return root / "marker.json"; }
  std::string LockDirectory() override { return root.string(); }
  // The tool appends its service to a log, then exits with `tool_status`
  // (or hangs, writing its pid first).
  std::vector<std::string> ResetCommand(const std::string& service, const std::string& legacy) override {
    const std::string log = (root / "tool.log").string();
    // The argument after the script becomes $0, here the pid file. exec replaces the shell by
    // sleep under the same pid, so the number in the file is that of the very process RunReset
    // started and must kill.
    if (tool_hangs) return {"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30", (root / "tool.pid").string()};
    // Service and legacy id arrive as $1 and $2, which gives log lines such as "Accessibility
    // com.brennvale.app".
    return {"/bin/sh", "-c", "echo \"$1 $2\" >> \"$0\"; exit " + std::to_string(tool_status), log, service, legacy};
  }
  // Without a log file the list is empty, which means the tool never ran.
  std::vector<std::string> ToolCalls() const {
    std::ifstream in(root / "tool.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Must stay declared before support, whose default value is built from it; members are
  // initialised in the order of declaration.
  fs::path root;
  bool signed_ = true;
  bool accessibility_granted = false;
  bool screen_granted = false;
  std::string bundle = "/opt/Brennvale";
  // Not the uid of the test process, which may be root: a value of 0 here would make the migration
  // refuse to run.
  uid_t uid = 1000;
  fs::path support = root / "support";
  int tool_status = 0;
  bool tool_hangs = false;
};

// The members are public because the row functions in MarkerAndProgressRules reach them through a
// reference to this base class, which protected access would not allow.
class PermissionMigrationTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/bv_migration_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    platform_ = std::make_unique<FakePlatform>(root_);
    WriteMarker(json{{"schema", 1}, {"migration_id", kMigrationId}, {"legacy_bundle_id", "com.brennvale.app"},
                     {"app_path", "/opt/Brennvale"}}
                    .dump());
  }
  void TearDown() override { fs::remove_all(root_); }

  void WriteMarker(const std::string& text) {
    const fs::path path = root_ / "marker.json";
    // Removing the old entry first makes the stream create a new file instead of writing through
    // whatever stood there. The chmod afterwards sets 0644 whatever the umask is.
    fs::remove(path);
    std::ofstream(path) << text;
    chmod(path.c_str(), 0644);
  }
  json Progress() const {
    const auto bytes = PrivateFileStore::Read(root_ / "support" / "Brennvale" / "PermissionMigration" / "progress.json");
    return json::parse(bytes.begin(), bytes.end());
  }
  // Gives the exception's text, or an empty string when nothing was thrown. The result is dropped,
  // so a reset that failed without an exception also gives an empty string.
  std::string Thrown(bool force = false) {
    try {
      RunPermissionMigration(force, *platform_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  fs::path root_;
  std::unique_ptr<FakePlatform> platform_;
};

TEST_F(PermissionMigrationTest, AnUnsignedBuildOrAMissingOrForeignMarkerNeverMigrates) {
  platform_->signed_ = false;
  auto result = RunPermissionMigration(false, *platform_);
  EXPECT_FALSE(result.failed);
  EXPECT_TRUE(result.message.empty());
  EXPECT_FALSE(RunPermissionMigration(false, *SystemPermissionMigrationPlatform()).failed) << "this machine's gate";

  platform_->signed_ = true;
  // The marker is valid but names /opt/Brennvale, so only the differing path stops this run.
  platform_->bundle = "/opt/OtherCopy";
  result = RunPermissionMigration(false, *platform_);
  EXPECT_FALSE(result.failed);
  fs::remove(root_ / "marker.json");
  // The path matches again, which leaves the missing marker as the only reason to stop.
  platform_->bundle = "/opt/Brennvale";
  result = RunPermissionMigration(false, *platform_);
  EXPECT_FALSE(result.failed);
  EXPECT_TRUE(platform_->ToolCalls().empty());
  EXPECT_FALSE(fs::exists(root_ / "support")) << "nothing written";
}

TEST_F(PermissionMigrationTest, GrantedServicesAreDoneWithoutTheTool) {
  platform_->accessibility_granted = platform_->screen_granted = true;
  const auto result = RunPermissionMigration(false, *platform_);
  EXPECT_FALSE(result.failed);
  EXPECT_TRUE(result.message.empty());
  EXPECT_TRUE(platform_->ToolCalls().empty());
  const json progress = Progress();
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(progress["services"], (json{{"Accessibility", "done"}, {"ScreenCapture", "done"}}));
  EXPECT_EQ(progress["migration_id"], kMigrationId);
  EXPECT_EQ(progress["schema"], 1);
  struct stat info {};
  ASSERT_EQ(stat((root_ / "support" / "Brennvale" / "PermissionMigration" / "progress.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Four runs on the same progress: the first fails both resets, the second only asks for a retry,
// the third is forced and succeeds, and the fourth is forced but finds nothing to do. The number
// of tool calls after each is 2, 2, 4 and 4.
TEST_F(PermissionMigrationTest, AFailedResetNeedsAManualRetryUnlessForced) {
  platform_->tool_status = 1;
  auto result = RunPermissionMigration(false, *platform_);
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.message, "Accessibility reset failed. ScreenCapture reset failed. ");
  EXPECT_EQ(platform_->ToolCalls(),
            (std::vector<std::string>{"Accessibility com.brennvale.app", "ScreenCapture com.brennvale.app"}));
  EXPECT_EQ(Progress()["services"]["Accessibility"], "failed");

  result = RunPermissionMigration(false, *platform_);
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.message, "Accessibility needs a manual retry. ScreenCapture needs a manual retry. ");
  EXPECT_EQ(platform_->ToolCalls().size(), 2u) << "the tool did not run again";

  platform_->tool_status = 0;
  result = RunPermissionMigration(true, *platform_);
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(platform_->ToolCalls().size(), 4u) << "forced: run again";
  EXPECT_EQ(Progress()["services"], (json{{"Accessibility", "done"}, {"ScreenCapture", "done"}}));
  result = RunPermissionMigration(true, *platform_);
  EXPECT_EQ(platform_->ToolCalls().size(), 4u) << "done is final";
}

TEST_F(PermissionMigrationTest, AnInterruptedResetIsLeftForTheUser) {
  // A run killed during the reset leaves "attempted".
  PrivateFileStore::EnsureDirectory(root_ / "support");
  PrivateFileStore::EnsureDirectory(root_ / "support" / "Brennvale");
  PrivateFileStore::EnsureDirectory(root_ / "support" / "Brennvale" / "PermissionMigration");
  const std::string text =
      json{{"schema", 1}, {"migration_id", kMigrationId}, {"services", {{"Accessibility", "attempted"}}}}.dump();
  PrivateFileStore::Write(root_ / "support" / "Brennvale" / "PermissionMigration" / "progress.json",
                          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // ScreenCapture is missing from the stored services, so it counts as pending and its reset runs,
  // while Accessibility is held back by "attempted".
  const auto result = RunPermissionMigration(false, *platform_);
  EXPECT_EQ(result.message, "Accessibility needs a manual retry. ");
  EXPECT_EQ(platform_->ToolCalls(), std::vector<std::string>{"ScreenCapture com.brennvale.app"});

  // A new migration id starts over.
  WriteMarker(json{{"schema", 1.0}, {"migration_id", "11111111-2222-3333-4444-555555555555"},
                   {"legacy_bundle_id", "com.brennvale.app"}, {"app_path", "/opt/Brennvale"}}
                  .dump());
  // The stored id no longer matches, so the old "attempted" is dropped and both services start as
  // pending. The marker's schema of 1.0 is accepted like 1.
  EXPECT_FALSE(RunPermissionMigration(false, *platform_).failed);
  EXPECT_EQ(Progress()["migration_id"], "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(Progress()["services"], (json{{"Accessibility", "done"}, {"ScreenCapture", "done"}}));
}

TEST_F(PermissionMigrationTest, AHangingToolIsKilledAndItsServiceFails) {
  platform_->tool_hangs = true;
  // Leaves only Accessibility to the hanging tool, so the test waits for one timeout of 300 ms and
  // the message names one service.
  platform_->screen_granted = true;
  const auto result = RunPermissionMigration(false, *platform_, std::chrono::milliseconds(300));
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.message, "Accessibility reset failed. ");
  std::ifstream in(root_ / "tool.pid");
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still be found, so
  // this also shows that the killed process was waited for.
  EXPECT_NE(kill(pid, 0), 0) << "the tool's process is gone";
}

TEST_F(PermissionMigrationTest, MarkerAndProgressRules) {
  // The size rows pad this text with spaces, which JSON allows after a value, so only the length
  // differs between the accepted and the refused marker.
  const std::string good = json{{"schema", 1}, {"migration_id", kMigrationId}, {"legacy_bundle_id", "com.brennvale.app"},
                                {"app_path", "/opt/Brennvale"}}
                               .dump();
  // Each row spoils one thing in a fresh fixture; an empty thrown text means that the run must go
  // through.
  struct Row {
    const char* name;
    std::function<void(PermissionMigrationTest&)> setup;
    const char* thrown;
  } rows[] = {
      {"16385 bytes", [&](PermissionMigrationTest& t) { t.WriteMarker(good + std::string(16385 - good.size(), ' ')); },
       "Invalid permission migration marker ownership or size"},
      {"16384 bytes", [&](PermissionMigrationTest& t) { t.WriteMarker(good + std::string(16384 - good.size(), ' ')); },
       ""},
      {"owned by a user", [](PermissionMigrationTest& t) { ASSERT_EQ(chown((t.root_ / "marker.json").c_str(), 65534, 65534), 0); },
       "Invalid permission migration marker ownership or size"},
      {"group writable", [](PermissionMigrationTest& t) { chmod((t.root_ / "marker.json").c_str(), 0664); },
       "Invalid permission migration marker ownership or size"},
      {"symbolic link",
       [&](PermissionMigrationTest& t) {
         // The target holds a good marker, so it is the link itself that gets refused.
         std::ofstream(t.root_ / "real.json") << good;
         fs::remove(t.root_ / "marker.json");
         fs::create_symlink(t.root_ / "real.json", t.root_ / "marker.json");
       },
       "Invalid permission migration marker ownership or size"},
      {"a directory", [](PermissionMigrationTest& t) { fs::remove(t.root_ / "marker.json"); fs::create_directory(t.root_ / "marker.json"); },
       "Invalid permission migration marker ownership or size"},
      {"schema \"1\"",
       [](PermissionMigrationTest& t) {
         t.WriteMarker(json{{"schema", "1"}, {"migration_id", kMigrationId}, {"legacy_bundle_id", "com.brennvale.app"},
                            {"app_path", "/opt/Brennvale"}}.dump());
       },
       "Invalid permission migration marker contents"},
      {"bad uuid",
       [](PermissionMigrationTest& t) {
         t.WriteMarker(json{{"schema", 1}, {"migration_id", "not-a-uuid"}, {"legacy_bundle_id", "com.brennvale.app"},
                            {"app_path", "/opt/Brennvale"}}.dump());
       },
       "Invalid permission migration marker contents"},
      {"unknown legacy id",
       [](PermissionMigrationTest& t) {
         // Differs from the accepted id only in case, which shows that ids are compared exactly.
         t.WriteMarker(json{{"schema", 1}, {"migration_id", kMigrationId}, {"legacy_bundle_id", "COM.brennvale.app"},
                            {"app_path", "/opt/Brennvale"}}.dump());
       },
       "Invalid permission migration marker contents"},
      {"root", [](PermissionMigrationTest& t) { t.platform_->uid = 0; },
       "Run Brennvale as the logged-in user to migrate permissions"},
      {"no support folder", [](PermissionMigrationTest& t) { t.platform_->support.clear(); },
       "Cannot find the user's application support directory"},
      {"progress of another schema",
       [](PermissionMigrationTest& t) {
         PrivateFileStore::EnsureDirectory(t.root_ / "support");
         PrivateFileStore::EnsureDirectory(t.root_ / "support" / "Brennvale");
         PrivateFileStore::EnsureDirectory(t.root_ / "support" / "Brennvale" / "PermissionMigration");
         // The id matches the marker's, so the schema of 2 is the only thing wrong with this
         // progress.
         const std::string text = json{{"schema", 2}, {"migration_id", kMigrationId}, {"services", json::object()}}.dump();
         PrivateFileStore::Write(t.root_ / "support" / "Brennvale" / "PermissionMigration" / "progress.json",
                                 std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
       },
       "Invalid per-user permission migration progress"},
  };
  for (const Row& row : rows) {
    PermissionMigrationTest* self = this;
    // Rebuilds the fixture by hand, so that a row does not inherit the marker, progress or
    // platform fields of the one before. The framework's own TearDown removes the last directory.
    TearDown();
    SetUp();
    row.setup(*self);
    // Set after SetUp, which creates a new platform. With both services granted, a row that passes
    // the checks ends without running the tool.
    platform_->accessibility_granted = platform_->screen_granted = true;
    EXPECT_EQ(Thrown(), row.thrown) << row.name;
  }
}

TEST_F(PermissionMigrationTest, ASecondMigrationAtOnceIsRefused) {
  const std::string lock_dir = root_.string();
  // Another process of the user holds the lock.
  const pid_t child = fork();
  if (child == 0) {
    brennvale::SingleInstanceLock lock("BrennvalePermissionMigration", lock_dir);
    std::string error;
    if (lock.TryAcquire(InstanceRole::kClient, error) != 0) _exit(1);
    // Written only once the lock is held, so the parent can wait for this file instead of guessing
    // when the child is ready.
    std::ofstream(root_ / "held") << "1";
    sleep(30);
    _exit(0);
  }
  // If the child cannot get the lock it exits without creating the file; the limit then turns an
  // endless wait into a failed assertion.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(root_ / "held") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(root_ / "held"));
  EXPECT_EQ(Thrown(), "Permission migration is already running or its lock is unavailable");
  // SIGKILL leaves the child no chance to release the lock itself, so the last call shows that the
  // lock does not outlive its holder. Waiting for the child first makes sure it is gone by then.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(Thrown(), "") << "free again";
}

TEST(UuidTextTest, Shapes) {
  EXPECT_TRUE(IsUuidText(kMigrationId));
  EXPECT_TRUE(IsUuidText("5b0e7c1a-3f42-4d8b-9c61-2e7a5d4f8b10"));
  // The same 32 digits without hyphens, refused for their length.
  EXPECT_FALSE(IsUuidText("5B0E7C1A3F424D8B9C612E7A5D4F8B10"));
  // One digit short, at 35 characters.
  EXPECT_FALSE(IsUuidText("5B0E7C1A-3F42-4D8B-9C61-2E7A5D4F8B1"));
  // Has the right length of 36 and fails only at the final G, which is not a hex digit.
  EXPECT_FALSE(IsUuidText("5B0E7C1A-3F42-4D8B-9C61-2E7A5D4F8B1G"));
}

}  // namespace
}  // namespace brennvale
