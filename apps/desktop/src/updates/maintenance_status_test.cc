/*
 * Checks the hash, the path naming and the FIFO check against real files in a temporary directory.
 * Since the check demands a FIFO owned by root, the positive result can only be seen when the
 * tests run as root.
 */
#include "updates/maintenance_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "shell/testing/temp_dir.h"

namespace brennvale::updater {
namespace {

namespace fs = std::filesystem;

// Returns the error text, or an empty string if the check returned either result without throwing.
std::string ErrorOf(const std::string& path) {
  try {
    IsMaintenanceStatusActive(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(MaintenanceStatusTest, Sha256HexKnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(MaintenanceStatusTest, PathsDependOnExecutable) {
  EXPECT_EQ(CurrentExecutablePath(), fs::canonical("/proc/self/exe"));
  const std::string a = MaintenanceStatusPath("/opt/a/brennvale");
  EXPECT_EQ(a, "/var/run/brennvale-update-" + Sha256Hex("/opt/a/brennvale"));
  EXPECT_NE(a, MaintenanceStatusPath("/opt/b/brennvale"));
  // The dot segments vanish before hashing, so both spellings share one status file.
  EXPECT_EQ(MaintenanceStatusPath("/opt/./a/../a/brennvale"), a);
}

class MaintenanceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.Path();
  }
  testing::TempDir temp_{"bv-maint"};
  fs::path dir_;
};

TEST_F(MaintenanceFileTest, StatusTable) {
  const fs::path fifo = dir_ / "s.active";
  EXPECT_FALSE(IsMaintenanceStatusActive(fifo.string()));  // no file
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(IsMaintenanceStatusActive(fifo.string()));  // nobody reads
  // With O_NONBLOCK the open returns without waiting for a writer. The descriptor must stay open
  // through the checks below, which otherwise would see ENXIO.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  if (geteuid() == 0) {
    EXPECT_TRUE(IsMaintenanceStatusActive(fifo.string()));
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Giving the FIFO away leaves the reader in place, so only the owner check can refuse it now.
    ASSERT_EQ(chown(fifo.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  EXPECT_EQ(ErrorOf(fifo.string()), "Invalid update maintenance status");  // not root's
  close(reader);

  const fs::path regular = dir_ / "r.active";
  std::ofstream(regular) << "x";
  EXPECT_EQ(ErrorOf(regular.string()), "Invalid update maintenance status");
  const fs::path link = dir_ / "l.active";
  fs::create_symlink(regular, link);
  // O_NOFOLLOW makes the open itself fail, hence the other message.
  EXPECT_EQ(ErrorOf(link.string()), "Cannot inspect update maintenance status");
}

}  // namespace
}  // namespace brennvale::updater
