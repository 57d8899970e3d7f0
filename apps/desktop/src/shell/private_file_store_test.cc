/*
 * Checks the owner-only file store on real files in a temporary folder, comparing modes, contents
 * and exact error messages. Modes are set with chmod and read back with lstat, so the results do
 * not depend on the umask of whoever runs the tests. Cases that need a file of another user run
 * only as root, since only root can give files away.
 */
#include "shell/private_file_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;

// Each test works in its own empty folder, so counts of directory entries are exact.
class PrivateFileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.Path();
  }

  static std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
  static mode_t Mode(const fs::path& p) {
    // lstat reports a link's own mode and not its target's. The structure starts zeroed, so a
    // missing path gives 0 and not a random value.
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  // Counts the temporary files Write may leave behind, recognised by the prefix of their names.
  int WriteLeftovers() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root_))
      if (e.path().filename().string().rfind(".write-", 0) == 0) ++n;
    return n;
  }
  // The message of the error f throws, or an empty string when it throws none. Exceptions not
  // derived from std::runtime_error pass through and fail the test.
  static std::string ErrorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }
  // The mode is set after the file exists, because the umask would take bits away at creation:
  // under 022 a file could not start out as 0666.
  void MakeFile(const fs::path& p, size_t size, mode_t mode) {
    std::ofstream(p) << std::string(size, 'a');
    chmod(p.c_str(), mode);
  }

  testing::TempDir temp_{"bv-private"};
  fs::path root_;
};

TEST_F(PrivateFileStoreTest, WriteThenReadRoundTripsWithMode0600) {
  const fs::path target = root_ / "identity.json";
  PrivateFileStore::Write(target, Bytes("{\"a\":1}"));
  EXPECT_EQ(Mode(target), 0600);
  EXPECT_EQ(PrivateFileStore::Read(target), Bytes("{\"a\":1}"));
  // The second write goes over an existing file, which must be replaced and not extended.
  PrivateFileStore::Write(target, Bytes("second"));
  EXPECT_EQ(PrivateFileStore::Read(target), Bytes("second"));
  EXPECT_EQ(WriteLeftovers(), 0);
  // Exactly one entry is left in the folder, so no stray file of any name remains, not just none
  // with the known prefix.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// Write does not create folders: the temporary file goes into the target's own folder, and opening
// it there already fails.
TEST_F(PrivateFileStoreTest, WriteIntoMissingDirectoryThrowsCreate) {
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::Write(root_ / "missing" / "f", Bytes("x")); }),
            "Cannot create private file");
}

TEST_F(PrivateFileStoreTest, FailedRenameKeepsOldContentAndLeavesNoTemporary) {
  // A non-empty directory at the target makes the rename fail.
  fs::create_directories(root_ / "target" / "inside");
  // The data is written and flushed before the rename fails, so this also covers the removal of a
  // finished temporary file.
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::Write(root_ / "target", Bytes("x")); }), "Cannot persist private file");
  EXPECT_TRUE(fs::is_directory(root_ / "target" / "inside"));
  EXPECT_EQ(WriteLeftovers(), 0);
}

TEST_F(PrivateFileStoreTest, WriteReplacesSymlinkItselfAndReadRefusesLinks) {
  const fs::path elsewhere = root_ / "elsewhere";
  MakeFile(elsewhere, 3, 0600);
  const fs::path link = root_ / "link";
  fs::create_symlink(elsewhere, link);
  // The target would pass every check by itself; the link is refused because lstat looks at the
  // link, which is no regular file.
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::Read(link); }), "private file must be owned by this user with mode 0600");
  PrivateFileStore::Write(link, Bytes("new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(PrivateFileStore::Read(link), Bytes("new"));
  // Still the three bytes from the start, so the write went to the link's place and not through
  // it.
  EXPECT_EQ(PrivateFileStore::Read(elsewhere), Bytes("aaa"));
}

// Only group and other bits lead to a refusal, so 0400 and 0700 are accepted like 0600, while a
// single bit as in 0602 is enough to fail. The size limit is inclusive: 65536 bytes are read,
// 65537 are not.
TEST_F(PrivateFileStoreTest, ReadChecksModeOwnerAndSize) {
  struct Row {
    const char* name;
    size_t size;
    mode_t mode;
    std::string error;  // empty: accepted
  } rows[] = {
      {"mode0600", 10, 0600, ""},
      {"mode0400", 10, 0400, ""},
      {"mode0700", 10, 0700, ""},
      {"mode0644", 10, 0644, "private file must be owned by this user with mode 0600"},
      {"mode0640", 10, 0640, "private file must be owned by this user with mode 0600"},
      {"mode0602", 10, 0602, "private file must be owned by this user with mode 0600"},
      {"empty", 0, 0600, ""},
      {"limit", 65536, 0600, ""},
      {"over", 65537, 0600, "private file too large"},
  };
  for (const Row& row : rows) {
    const fs::path p = root_ / row.name;
    MakeFile(p, row.size, row.mode);
    // Declared outside the lambda so that the size can be checked after the call; it stays empty
    // when Read throws.
    std::vector<uint8_t> got;
    const std::string error = ErrorOf([&] { got = PrivateFileStore::Read(p); });
    EXPECT_EQ(error, row.error) << row.name;
    if (row.error.empty()) {
      EXPECT_EQ(got.size(), row.size) << row.name;
    }
  }
}

TEST_F(PrivateFileStoreTest, ReadRefusesOtherOwnerAndMissingAndDirectory) {
  const fs::path foreign = root_ / "foreign";
  MakeFile(foreign, 4, 0600);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The file keeps mode 0600 when it changes hands, so only the owner check can refuse it. Without
  // root this part is skipped.
  if (getuid() == 0) {
    ASSERT_EQ(chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(ErrorOf([&] { PrivateFileStore::Read(foreign); }),
              "private file must be owned by this user with mode 0600");
  }
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::Read(root_ / "none"); }),
            "private file must be owned by this user with mode 0600");
  // A folder fails the test for a regular file, and a missing path fails lstat; both end in the
  // same message as a wrong mode.
  fs::create_directory(root_ / "dir");
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::Read(root_ / "dir"); }),
            "private file must be owned by this user with mode 0600");
}

TEST_F(PrivateFileStoreTest, EnsureDirectoryCreatesAndTightens) {
  const fs::path nested = root_ / "a" / "b" / "trusted-devices";
  PrivateFileStore::EnsureDirectory(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(Mode(nested), 0700);
  const fs::path loose = root_ / "loose";
  fs::create_directory(loose);
  // Loosened explicitly, because under a strict umask the new folder might already be 0700 and the
  // test would show nothing.
  chmod(loose.c_str(), 0755);
  PrivateFileStore::EnsureDirectory(loose);
  EXPECT_EQ(Mode(loose), 0700);
}

TEST_F(PrivateFileStoreTest, EnsureDirectoryRefusesFileLinkAndForeignOwner) {
  MakeFile(root_ / "file", 1, 0600);
  // Only the kind of exception is checked, since the message may come from the standard library's
  // create_directory and not from the store.
  EXPECT_THROW(PrivateFileStore::EnsureDirectory(root_ / "file"), std::exception);
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "dirlink");
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::EnsureDirectory(root_ / "dirlink"); }),
            "Invalid private directory owner or type");
  const fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  // The folder belongs to the user running the test, so the sticky bit is the only reason left to
  // refuse it.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::EnsureDirectory(shared); }), "Invalid private directory owner or type");
  // The refusal comes before the chmod, so a shared folder keeps its mode.
  EXPECT_EQ(Mode(shared), 01777);
  if (getuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    fs::create_directory(root_ / "theirs");
    ASSERT_EQ(chown((root_ / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(ErrorOf([&] { PrivateFileStore::EnsureDirectory(root_ / "theirs"); }),
              "Invalid private directory owner or type");
  }
}

TEST_F(PrivateFileStoreTest, CreateDirectoriesMakesEachMissingFolderOwnerOnly) {
  // An existing parent with a wider mode, to show that only the folders made by the call become
  // 0700.
  fs::create_directory(root_ / "kept");
  chmod((root_ / "kept").c_str(), 0755);
  PrivateFileStore::CreateDirectories(root_ / "kept" / "made" / "deeper");
  EXPECT_EQ(Mode(root_ / "kept"), 0755);
  EXPECT_EQ(Mode(root_ / "kept" / "made"), 0700);
  EXPECT_EQ(Mode(root_ / "kept" / "made" / "deeper"), 0700);
  MakeFile(root_ / "plain", 1, 0600);
  // mkdir accepts that something is already there, and the final check finds that it is not a
  // folder.
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::CreateDirectories(root_ / "plain"); }), "Cannot create private directory");
}

// What an older version, or a umask of 022, left behind.
TEST_F(PrivateFileStoreTest, TightenTreeLeavesFoldersOwnerOnlyAndFilesWithoutOtherBits) {
  const fs::path top = root_ / "Tolvaren";
  fs::create_directories(top / "recent_servers" / "a");
  // Set one by one after creation, so all three folders start at 0755 whatever the umask is.
  for (const fs::path& p : {top, top / "recent_servers", top / "recent_servers" / "a"}) chmod(p.c_str(), 0755);
  // A file with its mode before the call and the one expected after it.
  struct Case {
    fs::path file;
    mode_t before, after;
  };
  // The owner's bits stay as they were: the read-only file does not become writable, and the
  // helper can still be run by its owner.
  const Case cases[] = {
      {top / "config.ini", 0644, 0600},
      {top / "recent_servers" / "a" / "record", 0666, 0600},
      {top / "already", 0600, 0600},
      {top / "readonly", 0444, 0400},
      {top / "helper", 0755, 0700},
  };
  for (const Case& c : cases) MakeFile(c.file, 3, c.before);
  // A link is not followed: its target outside the tree keeps its mode.
  MakeFile(root_ / "outside", 1, 0644);
  fs::create_symlink(root_ / "outside", top / "link");
  fs::create_directory(root_ / "outside_folder");
  chmod((root_ / "outside_folder").c_str(), 0755);
  // A linked folder needs its own case, because following it would carry the walk out of the tree.
  fs::create_directory_symlink(root_ / "outside_folder", top / "folder_link");

  // Skipped links are not failures, so the list of paths that could not be tightened is empty
  // although two links are present.
  EXPECT_THAT(PrivateFileStore::TightenTree(top), ::testing::IsEmpty());
  for (const fs::path& p : {top, top / "recent_servers", top / "recent_servers" / "a"}) EXPECT_EQ(Mode(p), 0700) << p;
  for (const Case& c : cases) EXPECT_EQ(Mode(c.file), c.after) << c.file;
  EXPECT_EQ(Mode(root_ / "outside"), 0644);
  EXPECT_EQ(Mode(root_ / "outside_folder"), 0755);
  // The content survives; only the mode was changed.
  EXPECT_EQ(std::ifstream(top / "config.ini").get(), 'a');
}

TEST_F(PrivateFileStoreTest, TightenTreeCreatesAMissingFolderAndRefusesALink) {
  // The parent is missing as well, so the call has to make two folders before it can tighten
  // anything.
  EXPECT_THAT(PrivateFileStore::TightenTree(root_ / "new" / "Tolvaren"), ::testing::IsEmpty());
  EXPECT_EQ(Mode(root_ / "new" / "Tolvaren"), 0700);
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  // CreateDirectories accepts the link because it leads to a folder; it is EnsureDirectory's lstat
  // that refuses it, as the message shows.
  EXPECT_EQ(ErrorOf([&] { PrivateFileStore::TightenTree(root_ / "linked"); }),
            "Invalid private directory owner or type");
}

}  // namespace
}  // namespace brennvale
