/*
 * Runs a FileReceiver against a temporary directory, feeding encoded frames straight into its
 * session. The tests check where files land, which acknowledgements and states come out, and that
 * an expected-only receiver turns away files nobody announced.
 */
#include "file_transfer/file_receiver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_transfer/file_channel.h"

namespace brennvale {
namespace {
namespace fs = std::filesystem;

// Gives each test its own directory and puts HOME back afterwards, because one test changes it for
// the whole process.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "bv-recv-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern must be a writable string.
    dir_ = ::mkdtemp(pattern.data());
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  std::optional<std::string> saved_home_;
};

// Offset 0, a total equal to the size and both the first and last flags make one frame carry a
// complete file.
std::vector<uint8_t> WholeFile(uint32_t id, const std::string& name, const std::string& bytes) {
  return file_transfer::EncodeChunk(id, 0, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                    static_cast<uint32_t>(bytes.size()), &name, true, true);
}

TEST_F(TempHome, DefaultFolderIsTheDesktopUnderHome) {
  ::setenv("HOME", dir_.c_str(), 1);
  // The comparison runs before the directory check because this call is what creates the folder.
  EXPECT_EQ(GetDefaultDesktopPath(), dir_ / "Desktop");
  EXPECT_TRUE(fs::is_directory(dir_ / "Desktop"));
  ::unsetenv("HOME");
  EXPECT_EQ(GetDefaultDesktopPath(), fs::path());
}

TEST_F(TempHome, FolderChangesApplyToTheNextFile) {
  FileReceiver receiver(dir_ / "desktop");
  std::vector<FileTransferAck> acks;
  std::vector<file_transfer::ReceiveState> states;
  // The comma expression stores the acknowledgement and returns 0. Both callbacks are set before
  // the first frame arrives.
  receiver.SetAckCallback([&](const FileTransferAck& ack) { return acks.push_back(ack), 0; });
  receiver.SetProgressCallback([&](const file_transfer::ReceiveState& state) { states.push_back(state); });
  const auto first = WholeFile(1, "one.txt", "1");
  EXPECT_TRUE(receiver.session.ReceiveChunk(first.data(), first.size(), 0));
  receiver.SetDirectory(dir_ / "chosen");
  EXPECT_EQ(receiver.Directory(), dir_ / "chosen");
  const auto second = WholeFile(2, "two.txt", "2");
  EXPECT_TRUE(receiver.session.ReceiveChunk(second.data(), second.size(), 0));
  EXPECT_TRUE(fs::exists(dir_ / "desktop" / "one.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "chosen" / "two.txt"));
  // Each one-frame file yields one acknowledgement and one state, so index 1 belongs to the second
  // file.
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[1].id, 2u);
  EXPECT_EQ(acks[1].status, file_transfer::kFeedbackComplete);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].name, "two.txt");
}

// With no ack callback RelayAck returns 0, and the file must still be written.
TEST_F(TempHome, ReceivesWithoutAnAcknowledgementSender) {
  FileReceiver receiver(dir_);
  const auto frame = WholeFile(3, "x", "abc");
  EXPECT_TRUE(receiver.session.ReceiveChunk(frame.data(), frame.size(), 0));
  EXPECT_TRUE(fs::exists(dir_ / "x"));
}

TEST_F(TempHome, ExpectedOnlyReceiverRefusesUnannouncedFiles) {
  FileReceiver receiver(dir_ / "in", true);
  const auto unsolicited = WholeFile(4, "dropped.txt", "nope");
  EXPECT_FALSE(receiver.session.ReceiveChunk(unsolicited.data(), unsolicited.size(), 0));
  // A refused file must not even create the target folder.
  EXPECT_FALSE(fs::exists(dir_ / "in"));
  // Announcing id 5 lets that file in and sends it to its own directory instead of the receiver's
  // folder.
  ASSERT_TRUE(receiver.session.ExpectFile(5, dir_ / "asked"));
  const auto asked = WholeFile(5, "asked.txt", "yes");
  EXPECT_TRUE(receiver.session.ReceiveChunk(asked.data(), asked.size(), 0));
  EXPECT_TRUE(fs::exists(dir_ / "asked" / "asked.txt"));
}

}  // namespace
}  // namespace brennvale
