#include "shell/single_instance_lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

class SingleInstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.Path().string();
  }
  testing::TempDir temp_{"bv-lock"};
  std::string dir_;
};

TEST_F(SingleInstanceLockTest, PathFollowsNameUserAndRole) {
  SingleInstanceLock lock("Tolvaren");
  EXPECT_EQ(lock.LockPath(InstanceRole::kLauncher), "/tmp/Tolvaren-" + std::to_string(geteuid()) + "-launcher.lock");
  EXPECT_EQ(lock.LockPath(InstanceRole::kClient), "/tmp/Tolvaren-" + std::to_string(geteuid()) + "-client.lock");
  EXPECT_EQ(lock.LockPath(InstanceRole::kServiceCli),
            "/tmp/Tolvaren-" + std::to_string(geteuid()) + "-service-cli.lock");
}

TEST_F(SingleInstanceLockTest, SecondHolderIsBusyUntilFirstIsGone) {
  std::string error = "stale";
  auto first = std::make_unique<SingleInstanceLock>("App", dir_);
  EXPECT_EQ(first->TryAcquire(InstanceRole::kClient, error), 0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(first->TryAcquire(InstanceRole::kClient, error), 0);  // already held: no reopen

  SingleInstanceLock second("App", dir_);
  error = "stale";
  EXPECT_EQ(second.TryAcquire(InstanceRole::kClient, error), 1);
  EXPECT_EQ(error, "");

  SingleInstanceLock other_role("App", dir_);
  EXPECT_EQ(other_role.TryAcquire(InstanceRole::kLauncher, error), 0);
  SingleInstanceLock other_name("App2", dir_);
  EXPECT_EQ(other_name.TryAcquire(InstanceRole::kClient, error), 0);

  struct stat st {};
  ASSERT_EQ(stat(first->LockPath(InstanceRole::kClient).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  first.reset();
  EXPECT_EQ(second.TryAcquire(InstanceRole::kClient, error), 0);
  EXPECT_TRUE(fs::exists(second.LockPath(InstanceRole::kClient)));  // never deleted
}

TEST_F(SingleInstanceLockTest, MovedLockKeepsHoldingIt) {
  std::string error;
  SingleInstanceLock a("App", dir_);
  ASSERT_EQ(a.TryAcquire(InstanceRole::kClient, error), 0);
  SingleInstanceLock b = std::move(a);
  EXPECT_FALSE(a.Held());
  EXPECT_TRUE(b.Held());
  SingleInstanceLock c("App", dir_);
  EXPECT_EQ(c.TryAcquire(InstanceRole::kClient, error), 1);
}

TEST_F(SingleInstanceLockTest, InvalidNames) {
  const std::string names[] = {"", std::string(101, 'a'), "a.b", "a/b", "a b", "ä"};
  for (const auto& name : names) {
    SingleInstanceLock lock(name, dir_);
    std::string error;
    EXPECT_EQ(lock.TryAcquire(InstanceRole::kClient, error), 2) << "'" << name << "'";
    EXPECT_EQ(error, "Invalid single-instance application name") << "'" << name << "'";
  }
  SingleInstanceLock longest(std::string(100, 'a'), dir_);
  std::string error;
  EXPECT_EQ(longest.TryAcquire(InstanceRole::kClient, error), 0) << error;
}

TEST_F(SingleInstanceLockTest, RefusesLinkForeignOwnerAndDirectory) {
  SingleInstanceLock lock("App", dir_);
  const std::string path = lock.LockPath(InstanceRole::kClient);
  std::string error;

  fs::create_symlink(dir_ + "/target", path);
  EXPECT_EQ(lock.TryAcquire(InstanceRole::kClient, error), 2);
  EXPECT_EQ(error.rfind("Cannot open single-instance lock: ", 0), 0u) << error;
  EXPECT_FALSE(fs::exists(dir_ + "/target"));
  fs::remove(path);

  fs::create_directory(path);
  EXPECT_EQ(lock.TryAcquire(InstanceRole::kClient, error), 2);
  EXPECT_EQ(error.rfind("Cannot open single-instance lock: ", 0), 0u) << error;
  fs::remove(path);

  if (geteuid() == 0) {
    std::ofstream(path) << "";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(lock.TryAcquire(InstanceRole::kClient, error), 2);
    EXPECT_EQ(error, "Single-instance lock is not a regular file owned by this user");
  }
  EXPECT_FALSE(lock.Held());
}

TEST_F(SingleInstanceLockTest, HeldAcrossProcesses) {
  std::string error;
  SingleInstanceLock lock("App", dir_);
  ASSERT_EQ(lock.TryAcquire(InstanceRole::kClient, error), 0);
  const pid_t child = fork();
  if (child == 0) {
    SingleInstanceLock other("App", dir_);
    std::string e;
    _exit(other.TryAcquire(InstanceRole::kClient, e));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace brennvale
