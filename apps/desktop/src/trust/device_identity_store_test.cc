/*
 * Runs the identity store's read and update calls against real files in a temporary folder and
 * checks the returned value, the error text and what is left on disk. The tests pin down one JSON
 * document with an integer version of 1, guarded by a separate lock file that refuses a second
 * opener instead of waiting. An update runs its mutator under that lock, checks the result and
 * replaces the file only if the content changed. On failure the old bytes must still be there.
 * Mode, inode number and exact text serve as evidence.
 */
#include "trust/device_identity_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The inner braces close the stream before the mode is set. chmod gives the exact mode whatever
// the umask is, and also resets it when the file already existed.
void WriteText(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), mode);
}

mode_t Mode(const fs::path& path) {
  // lstat looks at the path itself, so a symlink is not mistaken for its target. The mask 07777
  // drops the file type and keeps the permission bits.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Tells a replaced file from an untouched one, even when both hold the same text.
ino_t Inode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Members are initialised in declaration order: temp_ first, then dir_ built from it, then the two
// file paths built from dir_. Reordering them would use a path before it exists.
class DeviceIdentityStoreTest : public ::testing::Test {
 protected:
  testing::TempDir temp_{"bv-identity"};
  fs::path dir_ = temp_.Path() / "config" / "trusted-devices";
  fs::path file_ = dir_ / kDeviceIdentityFile;
  fs::path lock_ = dir_ / kDeviceIdentityLockFile;
};

TEST_F(DeviceIdentityStoreTest, MissingDocumentReadsNothingAndUpdateWritesNewDocumentOwnerOnly) {
  // A plain read already creates the folder and the lock file, but not the document.
  EXPECT_FALSE(ReadDeviceIdentity(dir_).has_value());
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(lock_), 0600u);
  EXPECT_FALSE(fs::exists(file_));

  // Starts as the opposite of the expected value, so the check passes only if the mutator really
  // ran.
  bool saw_existed = true;
  UpdateDeviceIdentity(dir_, [&](nlohmann::json&, bool existed) { saw_existed = existed; });
  EXPECT_FALSE(saw_existed);
  // The mutator changed nothing, yet a file appears: a new document starts with its version member
  // and counts as a change.
  EXPECT_EQ(ReadText(file_), R"({"version":1})");
  EXPECT_EQ(Mode(file_), 0600u);
  EXPECT_EQ(fs::file_size(lock_), 0u);

  UpdateDeviceIdentity(dir_, [&](nlohmann::json& doc, bool existed) {
    saw_existed = existed;
    doc["trust_private_key"] = std::string(64, 'a');
    doc["a_member"] = "kept";
  });
  EXPECT_TRUE(saw_existed);
  // Compact, keys byte-wise sorted, other members kept.
  EXPECT_EQ(ReadText(file_), R"({"a_member":"kept","trust_private_key":")" + std::string(64, 'a') +
                                 R"(","version":1})");
  const auto read = ReadDeviceIdentity(dir_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ((*read)["a_member"], "kept");
}

TEST_F(DeviceIdentityStoreTest, UnchangedDocumentIsNotRewritten) {
  UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) { doc["x"] = 1; });
  // The second update sets x to 1 again, so the inode must stay. The third sets 2, and the new
  // inode shows that a fresh file took the old one's place.
  const ino_t before = Inode(file_);
  UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) { doc["x"] = 1; });
  EXPECT_EQ(Inode(file_), before);
  UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) { doc["x"] = 2; });
  EXPECT_NE(Inode(file_), before);
}

TEST_F(DeviceIdentityStoreTest, UnsafeLockFileFailsEveryOperation) {
  fs::create_directories(dir_);
  // The lock file is empty and belongs to this user, so mode 0644 alone must cause the refusal.
  WriteText(lock_, "", 0644);
  EXPECT_EQ(ErrorOf([&] { ReadDeviceIdentity(dir_); }), "Device identity store unavailable");
  EXPECT_EQ(ErrorOf([&] { UpdateDeviceIdentity(dir_, [](nlohmann::json&, bool) {}); }),
            "Device identity store unavailable");
  fs::remove(lock_);
  // The link's target is a regular file with mode 0600 that would pass on its own, so the refusal
  // can only come from the lock path being a symlink.
  WriteText(temp_.Path() / "elsewhere", "", 0600);
  fs::create_symlink(temp_.Path() / "elsewhere", lock_);
  EXPECT_EQ(ErrorOf([&] { ReadDeviceIdentity(dir_); }), "Device identity store unavailable");
  EXPECT_EQ(ErrorOf([&] { UpdateDeviceIdentity(dir_, [](nlohmann::json&, bool) {}); }),
            "Device identity store unavailable");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(DeviceIdentityStoreTest, HeldLockRefusesAnotherOpenInThisProcessAtOnce) {
  // The mutator runs while the lock is held, so the nested read meets a lock of its own process.
  // It must fail at once, since waiting here would never end. The outer update still completes
  // because ErrorOf catches the error.
  UpdateDeviceIdentity(dir_, [&](nlohmann::json&, bool) {
    EXPECT_EQ(ErrorOf([&] { ReadDeviceIdentity(dir_); }), "Device identity store unavailable");
  });
  EXPECT_TRUE(ReadDeviceIdentity(dir_).has_value());
}

TEST_F(DeviceIdentityStoreTest, LockHeldByForkedChildRefusesUntilItExits) {
  // Creates the folder, the lock file and a document first, so the child has a lock to open and
  // the later comparison has text to compare.
  UpdateDeviceIdentity(dir_, [](nlohmann::json&, bool) {});
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of release[1]; otherwise its own open write end would keep the read
  // below from seeing end of file. It leaves through _exit, so the parent's fixture and temporary
  // folder are not torn down twice.
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    char status = '0';
    try {
      // held lives until the end of the try block, so the lock is kept until the read on the
      // release pipe returns.
      UniqueFd held = OpenDeviceIdentityLock(lock_);
      status = '1';
      (void)!::write(ready[1], &status, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the parent closes its end
    } catch (...) {
      (void)!::write(ready[1], &status, 1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char status = 0;
  // Blocks until the child reports. As the parent has closed its copy of ready[1], a child that
  // dies early gives end of file here instead of a hang.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, '1');
  EXPECT_EQ(ErrorOf([&] { ReadDeviceIdentity(dir_); }), "Device identity store unavailable");
  const std::string before = ReadText(file_);
  EXPECT_EQ(ErrorOf([&] { UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) { doc["x"] = 1; }); }),
            "Device identity store unavailable");
  EXPECT_EQ(ReadText(file_), before);
  ::close(release[1]);
  int wstatus = 0;
  // Reaping the child first guarantees that its descriptors, and with them the lock, are gone
  // before the last read.
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  ::close(ready[0]);
  EXPECT_TRUE(ReadDeviceIdentity(dir_).has_value());
}

TEST_F(DeviceIdentityStoreTest, InvalidDocumentsFailAndNothingIsWritten) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The version must be the integer 1: 1.0 and "1" are refused too. An object without the member
  // gives the JSON library's own message, which is why the check looks for a substring.
  const Case cases[] = {
      {R"({"version":2})", "Device identity store unavailable or invalid"},
      {R"({"version":1.0})", "Device identity store unavailable or invalid"},
      {R"({"version":"1"})", "Device identity store unavailable or invalid"},
      {R"([1])", "Device identity store unavailable or invalid"},
      {R"({"version":1)", "Device identity store unavailable or invalid"},
      {"", "Device identity store unavailable or invalid"},
      {R"({"other":1})", "key 'version' not found"},
  };
  fs::create_directories(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(file_, c.text);
    EXPECT_THAT(ErrorOf([&] { ReadDeviceIdentity(dir_); }), HasSubstr(c.error));
    // The mutator must never see an invalid document, and the bad bytes must stay as they were
    // instead of being replaced by a new document.
    bool called = false;
    EXPECT_THAT(ErrorOf([&] { UpdateDeviceIdentity(dir_, [&](nlohmann::json&, bool) { called = true; }); }),
                HasSubstr(c.error));
    EXPECT_FALSE(called);
    EXPECT_EQ(ReadText(file_), c.text);
  }
}

TEST_F(DeviceIdentityStoreTest, UnsafeDocumentFileGivesThePrivateFileStoreError) {
  fs::create_directories(dir_);
  // The text is valid, so only the mode can be at fault. Next, 65537 spaces under mode 0600 must
  // be reported as too large, not as bad JSON.
  WriteText(file_, R"({"version":1})", 0644);
  EXPECT_EQ(ErrorOf([&] { ReadDeviceIdentity(dir_); }), "private file must be owned by this user with mode 0600");
  WriteText(file_, std::string(65537, ' '), 0600);
  EXPECT_EQ(ErrorOf([&] { ReadDeviceIdentity(dir_); }), "private file too large");
}

TEST_F(DeviceIdentityStoreTest, FailedMutationsLeaveTheOldFile) {
  UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) { doc["x"] = 1; });
  const std::string before = ReadText(file_);
  EXPECT_EQ(ErrorOf([&] {
              // 65536 letters plus the keys and quotes around them exceed the limit, so the error
              // comes when the new text is about to be written.
              UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) { doc["big"] = std::string(65536, 'a'); });
            }),
            "Device identity store unavailable or invalid");
  EXPECT_EQ(ErrorOf([&] {
              // The change to y is made before the throw and must be dropped with it. The
              // mutator's own exception reaches the caller unaltered.
              UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) {
                doc["y"] = 1;
                throw std::runtime_error("mutator refused");
              });
            }),
            "mutator refused");
  // The document is checked again after the mutator, so a mutator cannot store a version that a
  // later read would refuse.
  EXPECT_EQ(ErrorOf([&] { UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) { doc["version"] = 2; }); }),
            "Device identity store unavailable or invalid");
  EXPECT_EQ(ReadText(file_), before);
  // Exactly at the limit is written.
  UpdateDeviceIdentity(dir_, [](nlohmann::json& doc, bool) {
    doc.erase("x");
    // The frame around the value is 22 bytes, so the value gets the limit minus 22. Each letter
    // takes one byte without escaping, and erasing x first keeps the frame exact.
    const size_t base = std::string(R"({"big":"","version":1})").size();
    doc["big"] = std::string(kMaxDeviceIdentityBytes - base, 'a');
  });
  EXPECT_EQ(fs::file_size(file_), kMaxDeviceIdentityBytes);
}

}  // namespace
}  // namespace brennvale
