// The controller's file side against a real transfer engine standing in for
// the peer: offers of copied files, remote offers on the local clipboard,
// pastes, notices, and the switches that end offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/clipboard_controller.h"
#include "clipboard/testing/listed_clipboard_peers.h"
#include "testing/wait_until.h"

namespace brennvale::clipboard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands for a handler's address; it is compared but never read through.
const void* const kHandler = reinterpret_cast<const void*>(0x1);

// Holds one kind of content at a time: each copy or publish clears the others and raises the
// change count. Published remote files do not show up in GetFiles.
class FileClipboard : public LocalClipboard {
 public:
  int64_t ChangeCount() override { return count; }
  bool HasText() override { return !text.empty(); }
  std::optional<std::string> GetText() override { return text; }
  bool SetText(const std::string& value) override {
    text = value;
    files.clear();
    published.reset();
    ++count;
    return true;
  }
  std::string LastError() override { return "fake"; }
  std::optional<std::vector<std::string>> GetFiles(size_t limit) override {
    if (files.size() > limit) return std::nullopt;
    return files;
  }
  bool PublishFiles(const std::shared_ptr<ClipboardFilePromise>& promise, int* reason) override {
    *reason = 3;
    // The hook is taken out before it runs, so a publish that happens later, or inside it, does
    // not run it again.
    if (during_publish) std::exchange(during_publish, nullptr)();
    // A failed publish leaves the contents and the change count as they were, with reason 3
    // already set.
    if (fail_publish) return false;
    published = promise;
    text.clear();
    files.clear();
    ++count;
    *reason = 0;
    return true;
  }
  // Leaves the change count alone, so a withdrawal does not look like a new copy.
  void WithdrawFiles() override { published.reset(); }
  bool ShowsFiles(const std::shared_ptr<ClipboardFilePromise>& promise) override { return published == promise; }
  // Another application copies.
  void CopyFiles(std::vector<std::string> paths) {
    files = std::move(paths);
    text.clear();
    published.reset();
    ++count;
  }
  void CopyText(const std::string& value) {
    text = value;
    files.clear();
    published.reset();
    ++count;
  }

  std::string text;
  std::vector<std::string> files;
  std::shared_ptr<ClipboardFilePromise> published;
  int64_t count = 1;
  bool fail_publish = false;
  std::function<void()> during_publish;  // runs once, inside the next publish
};

// The remote peer: a transfer engine of its own, linked to the controller.
class FilePeers : public testing::ListedClipboardPeers {
 public:
  bool SupportsChunks(const std::string&, bool) override { return false; }
  int SendToViewerPeer(const std::string&, std::string_view) override { return 0; }
  int SendControllerData(const std::string&, std::string_view, const char*) override { return 0; }
  // A listed viewer makes the controller side, an active controller the host side. Anyone else
  // gets an empty peer, for which SetFileSupport makes no session.
  FilePeer CurrentFilePeer(const std::string& peer_id) override {
    const std::shared_ptr<const void> current = Handler();
    for (const Viewer& v : Viewers()) {
      if (v.remote_id == peer_id) return {current, true};
    }
    return IsActiveController(peer_id) ? FilePeer{current, false} : FilePeer{};
  }
  std::shared_ptr<const void> Handler() {
    std::lock_guard lock(handler_mutex);
    return handler;
  }
  // The peer's handler goes and a new one is made where it was.
  void ReplaceHandler() {
    std::lock_guard lock(handler_mutex);
    // The new pointer owns a different int but reports the same address. Weak pointers to the old
    // handler expire while a comparison of addresses would still match.
    handler = std::shared_ptr<const void>(std::make_shared<int>(0), kHandler);
  }
  int SendFileData(const std::string&, bool, std::string_view bytes) override {
    {
      std::lock_guard lock(mutex);
      sent.emplace_back(bytes);
    }
    // Handed over after the mutex is released, so the remote engine never runs under it.
    if (remote) remote->Enqueue(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return 0;
  }

  // Not owned: SetUp points it at the fixture's engine and TearDown clears it before that engine
  // is destroyed.
  ClipboardFileTransfer* remote = nullptr;
  std::vector<std::string> sent;  // by the controller
  std::mutex handler_mutex;
  std::shared_ptr<const void> handler = std::shared_ptr<const void>(std::make_shared<int>(0), kHandler);
};

// Links two transfer engines in one process. What remote_ sends goes into the controller's
// ReceiveFileMessage, and what the controller sends comes back through FilePeers into remote_.
// Both sides run on threads of their own, so the tests wait for conditions instead of expecting
// results at once.
class ClipboardFilesControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; leftovers under the
    // same name are removed first.
    dir_ = fs::temp_directory_path() / ("bv_clip_files_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "out");
    ClipboardFileTransfer::Callbacks callbacks;
    callbacks.send = [this](const std::string& message) {
      controller_.ReceiveFileMessage({reinterpret_cast<const uint8_t*>(message.data()), message.size()}, kPeer,
                                     kHandler);
      // Recorded after delivery, so the controller may already act on an offer that remote_sent_
      // does not show yet.
      std::lock_guard lock(mutex_);
      remote_sent_.push_back(message);
      return true;
    };
    // The epoch stays fixed, so the remote's own clipboard never ends an offer.
    callbacks.current_epoch = [] { return std::optional<uint64_t>(1); };
    callbacks.offer_received = [this](std::shared_ptr<ClipboardFilePromise> promise, uint64_t, uint32_t id) {
      std::lock_guard lock(mutex_);
      remote_offers_.emplace_back(promise, id);
    };
    remote_ = std::make_unique<ClipboardFileTransfer>(callbacks);
    peers_.remote = remote_.get();
  }
  void TearDown() override {
    // The controller is shut down first, while the engine it sends to still exists; then the link
    // is cut and the engine destroyed.
    controller_.Shutdown();
    peers_.remote = nullptr;
    remote_.reset();
    fs::remove_all(dir_);
  }

  void StartHost() {
    // The peer must be listed and the controller started before SetFileSupport, which otherwise
    // ignores the call.
    peers_.controllers = {kPeer};
    controller_.Start(true);
    controller_.SetFileSupport(kPeer, kHandler, true);
    controller_.HandleLocalUpdate(1);  // the baseline
  }
  // The same order as for a host, with the peer listed as a viewer. When focused is false, copied
  // files have to wait until the viewer takes the keyboard.
  void StartViewer(bool focused) {
    {
      std::lock_guard lock(peers_.mutex);
      peers_.viewers = {{kPeer, "dev", true, true, focused, true, true}};
    }
    controller_.Start(true);
    controller_.SetFileSupport(kPeer, kHandler, true);
    controller_.HandleLocalUpdate(1);
  }
  // Ticks the main thread until `done` holds or 10 s pass.
  bool TickUntil(const std::function<bool()>& done) {
    return ::brennvale::testing::WaitUntil(
        10s,
        [&] {
          controller_.HandleLocalUpdate(1);
          controller_.ProcessMainThreadWork();
          // The condition runs under mutex_, so it may read remote_offers_ and remote_sent_
          // directly but must not call RemoteOfferId, which locks the same mutex.
          std::lock_guard lock(mutex_);
          return done();
        },
        2ms);
  }
  bool ControllerSent(FileMessageType type, uint32_t offer_id) {
    std::lock_guard lock(peers_.mutex);
    return std::any_of(peers_.sent.begin(), peers_.sent.end(), [&](const std::string& m) {
      const std::optional<FileMessage> parsed = ParseFileMessage(m);
      return parsed && parsed->type == static_cast<uint8_t>(type) && parsed->offer_id == offer_id;
    });
  }
  // Gives the id of the first offer the remote sent, or 0 if there was none yet.
  uint32_t RemoteOfferId() {
    std::lock_guard lock(mutex_);
    for (const std::string& m : remote_sent_) {
      if (m[0] == static_cast<char>(FileMessageType::Offer)) return ParseFileMessage(m)->offer_id;
    }
    return 0;
  }
  // Takes no lock: it is meant for conditions inside TickUntil, where mutex_ is already held.
  size_t RemoteSent(FileMessageType type) {
    return std::count_if(remote_sent_.begin(), remote_sent_.end(),
                         [&](const std::string& m) { return m[0] == static_cast<char>(type); });
  }
  // Writes a real file, since an offer takes its sizes from disk, and returns its full path.
  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / "out" / name, std::ios::binary) << content;
    return (dir_ / "out" / name).string();
  }

  static constexpr const char* kPeer = "C-1";
  fs::path dir_;
  FileClipboard clipboard_;
  FilePeers peers_;
  ClipboardController controller_{clipboard_, peers_};
  // Reset in TearDown instead of being left to the destructor: mutex_ and the vectors that its
  // callbacks use are declared later, so they would be destroyed first.
  std::unique_ptr<ClipboardFileTransfer> remote_;
  std::mutex mutex_;
  std::vector<std::string> remote_sent_;
  std::vector<std::pair<std::shared_ptr<ClipboardFilePromise>, uint32_t>> remote_offers_;
};

TEST_F(ClipboardFilesControllerTest, CopiedFilesAreOfferedAndWithdrawnWhenTheClipboardMovesOn) {
  StartHost();
  clipboard_.CopyFiles({File("a.txt", "a"), File("b.txt", "bb")});
  ASSERT_TRUE(TickUntil([&] { return remote_offers_.size() == 1; }));
  // Copies the pair, which keeps the promise alive for the check after the withdrawal.
  const auto [promise, id] = remote_offers_[0];
  ASSERT_EQ(promise->entries().size(), 2u);
  EXPECT_EQ(promise->entries()[1].name, "b.txt");
  EXPECT_EQ(promise->entries()[1].size, 2u);
  // The text replaces the files, so the next tick offers an empty list and the remote's promise
  // closes.
  clipboard_.CopyText("now text");
  EXPECT_TRUE(TickUntil([&] { return !promise->IsOpen(); }));
}

TEST_F(ClipboardFilesControllerTest, RelativeOrMissingPathsMakeNoOffer) {
  StartHost();
  // One missing path drops the whole list: the file that exists must not be offered on its own, or
  // a second offer would show up below.
  clipboard_.CopyFiles({File("ok.txt", "1"), (dir_ / "out" / "missing").string()});
  controller_.HandleLocalUpdate(1);
  // The control: a good list copied afterwards is offered, and it is the only offer.
  clipboard_.CopyFiles({File("ok.txt", "1")});
  ASSERT_TRUE(TickUntil([&] { return remote_offers_.size() == 1; }));
  EXPECT_EQ(remote_offers_[0].first->entries().size(), 1u);
}

TEST_F(ClipboardFilesControllerTest, RemoteOfferIsPublishedPastedAndNotOfferedBack) {
  StartHost();
  remote_->OfferFiles({File("report.pdf", "pdf")});
  ASSERT_TRUE(TickUntil([&] { return clipboard_.published != nullptr; }));
  const std::shared_ptr<ClipboardFilePromise> promise = clipboard_.published;
  EXPECT_EQ(promise->entries()[0].name, "report.pdf");
  std::shared_ptr<const ClipboardFilePromise::Files> files;
  // Wait blocks until the files arrive, so it runs on its own thread while this one keeps ticking.
  std::thread paste([&] { files = promise->Wait(); });
  ASSERT_TRUE(TickUntil([&] {
    const std::optional<ClipboardNotice> notice = controller_.TakeNotification();
    return notice && notice->state == 1;
  }));
  // The join also makes it safe to read files, which the other thread wrote.
  paste.join();
  ASSERT_TRUE(files);
  std::ifstream in(files->paths[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "pdf");
  // Reading a notice does not remove it: the condition above already saw this one, and it stays
  // until it is acknowledged.
  const ClipboardNotice notice = *controller_.TakeNotification();
  EXPECT_EQ(notice.file_count, 1u);
  EXPECT_EQ(notice.files_done, 1u);
  // The content "pdf" is 3 bytes in one file.
  EXPECT_EQ(notice.bytes_done, 3u);
  EXPECT_FALSE(notice.text_detail);
  // The own placeholder never goes back as an offer: the remote side got
  // none, while its own clipboard text would have been.
  for (int i = 0; i < 5; ++i) controller_.HandleLocalUpdate(1);
  EXPECT_TRUE(remote_offers_.empty());
  EXPECT_TRUE(promise->IsOpen());
  controller_.AcknowledgeNotification(notice.id);
  EXPECT_FALSE(controller_.TakeNotification());
}

TEST_F(ClipboardFilesControllerTest, ALocalCopyBeforeTheTickWinsOverARemoteOffer) {
  StartHost();
  remote_->OfferFiles({File("remote.txt", "r")});
  // The offer arrives and waits for the tick; meanwhile the user copies.
  ASSERT_TRUE(::brennvale::testing::WaitUntil(10s, [&] { return controller_.HasPendingFileOffer(); }));
  // The tick looks at the local clipboard before it applies the waiting offer. The copy moves the
  // epoch past the offer's stamp, so the offer is declined and never published.
  clipboard_.CopyFiles({File("local.txt", "l")});
  ASSERT_TRUE(TickUntil([&] { return remote_offers_.size() == 1; }));
  EXPECT_EQ(remote_offers_[0].first->entries()[0].name, "local.txt");
  const uint32_t remote_offer = RemoteOfferId();
  EXPECT_TRUE(TickUntil([&] { return ControllerSent(FileMessageType::Declined, remote_offer); }));
  EXPECT_EQ(clipboard_.published, nullptr);
}

TEST_F(ClipboardFilesControllerTest, AnOfferArrivingWhileThePreviousOneIsPublishedStillHolds) {
  StartHost();
  // While the first offer goes onto the clipboard the peer offers newer
  // files, which arrive and wait before that publish is done.
  clipboard_.during_publish = [&] {
    // This offer is stamped before the publish raises the epoch. Stamped 5, it meets epoch 6 after
    // the publish; as 6 is the controller's own publish, 5 + 1 == 6 lets it through on the next
    // tick.
    remote_->OfferFiles({File("newer.txt", "n")});
    ::brennvale::testing::WaitUntil(10s, [&] { return controller_.HasPendingFileOffer(); });
  };
  remote_->OfferFiles({File("older.txt", "o")});
  ASSERT_TRUE(TickUntil([&] { return clipboard_.published && clipboard_.published->entries()[0].name == "newer.txt"; }));
  EXPECT_TRUE(clipboard_.published->IsOpen());
}

TEST_F(ClipboardFilesControllerTest, AFailedPublishIsANoticeAndDeclinesTheOffer) {
  StartHost();
  clipboard_.fail_publish = true;
  remote_->OfferFiles({File("x.bin", "x")});
  // Both conditions are needed: the notice can appear before the remote's offer is recorded, and
  // RemoteOfferId below needs that record.
  ASSERT_TRUE(TickUntil([&] { return RemoteSent(FileMessageType::Offer) == 1 && controller_.TakeNotification(); }));
  const ClipboardNotice notice = *controller_.TakeNotification();
  EXPECT_EQ(notice.state, 2u);
  EXPECT_EQ(notice.reason, 3);
  EXPECT_NE(notice.offer_id, 0u);
  EXPECT_EQ(notice.offer_id, RemoteOfferId());
  EXPECT_TRUE(TickUntil([&] { return ControllerSent(FileMessageType::Declined, notice.offer_id); }));
  EXPECT_EQ(clipboard_.published, nullptr);
}

TEST_F(ClipboardFilesControllerTest, SwitchingSyncOffEndsOffersButKeepsTheSession) {
  StartHost();
  remote_->OfferFiles({File("x.bin", "x")});
  ASSERT_TRUE(TickUntil([&] { return clipboard_.published != nullptr; }));
  const std::shared_ptr<ClipboardFilePromise> promise = clipboard_.published;
  controller_.SetEnabled(false);
  // Checked without a tick in between: switching sync off has to end the offer before SetEnabled
  // returns.
  EXPECT_FALSE(promise->IsOpen());
  EXPECT_EQ(clipboard_.published, nullptr);
  EXPECT_TRUE(controller_.HasFileSession(kPeer));
  // No new SetFileSupport call follows, so the offer below must go through the session that was
  // kept.
  controller_.SetEnabled(true);
  clipboard_.CopyFiles({File("after.txt", "a")});
  EXPECT_TRUE(TickUntil([&] { return remote_offers_.size() == 1; }));
}

TEST_F(ClipboardFilesControllerTest, AViewersFilesWaitForItsWindowToTakeTheKeyboard) {
  StartViewer(false);
  clipboard_.CopyFiles({File("later.txt", "l")});
  // The first update sees the copy, the second sees no change; the files must still be waiting
  // after both.
  controller_.HandleLocalUpdate(1);
  controller_.HandleLocalUpdate(1);
  {
    std::lock_guard lock(peers_.mutex);
    peers_.viewers[0].candidate = true;  // its stream window takes the keyboard
  }
  ASSERT_TRUE(TickUntil([&] { return remote_offers_.size() == 1; }));
  EXPECT_EQ(remote_offers_[0].first->entries()[0].name, "later.txt");
}

TEST_F(ClipboardFilesControllerTest, HostInfoWithoutFileSupportRemovesTheSession) {
  StartHost();
  EXPECT_TRUE(controller_.HasFileSession(kPeer));
  controller_.SetFileSupport(kPeer, reinterpret_cast<const void*>(0x2), false);  // a stale handler
  EXPECT_TRUE(controller_.HasFileSession(kPeer));
  controller_.SetFileSupport(kPeer, kHandler, false);
  EXPECT_FALSE(controller_.HasFileSession(kPeer));
}

TEST_F(ClipboardFilesControllerTest, APasteOfAHandlerThatWentIsWithdrawnThoughItsSuccessorSharesItsAddress) {
  StartHost();
  remote_->OfferFiles({File("report.pdf", "pdf")});
  ASSERT_TRUE(TickUntil([&] { return clipboard_.published != nullptr; }));
  const std::shared_ptr<ClipboardFilePromise> promise = clipboard_.published;
  // Nobody reports the change through SetFileSupport. The tick has to find out for itself that the
  // session's handler expired, although the address is the same.
  peers_.ReplaceHandler();
  EXPECT_TRUE(TickUntil([&] { return clipboard_.published == nullptr; }));
  EXPECT_FALSE(promise->IsOpen());
  // The new connection gets a file session of its own.
  controller_.SetFileSupport(kPeer, kHandler, true);
  EXPECT_TRUE(controller_.HasFileSession(kPeer));
  remote_->OfferFiles({File("next.pdf", "next")});
  // The test still holds the first promise, so a new one cannot have its address and the
  // comparison is reliable.
  EXPECT_TRUE(TickUntil([&] { return clipboard_.published != nullptr && clipboard_.published != promise; }));
}

TEST_F(ClipboardFilesControllerTest, CancellingAReceiveWhoseSessionEndedStillClosesThePaste) {
  StartHost();
  // 1 << 20 is 1,048,576 bytes, enough to give the ticks a chance to see the receive in state 0.
  remote_->OfferFiles({File("big.bin", std::string(1 << 20, 'b'))});
  ASSERT_TRUE(TickUntil([&] { return clipboard_.published != nullptr; }));
  const std::shared_ptr<ClipboardFilePromise> promise = clipboard_.published;
  // Captured by value, so the thread keeps the promise alive by itself.
  std::thread paste([promise] { promise->Wait(); });
  std::optional<ClipboardNotice> receiving;
  ASSERT_TRUE(TickUntil([&] {
    receiving = controller_.TakeNotification();
    return receiving && receiving->state == 0;
  }));
  // Takes away the session that both the notice and the published offer point to weakly. No
  // transfer is left to decline through, so the cancel must close the promise directly.
  controller_.SetFileSupport(kPeer, kHandler, false);
  ASSERT_FALSE(controller_.HasFileSession(kPeer));
  controller_.CancelFileReceive(receiving->id);
  EXPECT_FALSE(promise->IsOpen());
  promise->Close();  // lets the paste end either way
  paste.join();
}

TEST_F(ClipboardFilesControllerTest, CancellingAReceiveFromItsNoticeDeclinesIt) {
  StartHost();
  remote_->OfferFiles({File("big.bin", std::string(1 << 20, 'b'))});
  ASSERT_TRUE(TickUntil([&] { return clipboard_.published != nullptr; }));
  const std::shared_ptr<ClipboardFilePromise> promise = clipboard_.published;
  std::thread paste([promise] { promise->Wait(); });
  std::optional<ClipboardNotice> receiving;
  ASSERT_TRUE(TickUntil([&] {
    receiving = controller_.TakeNotification();
    return receiving && receiving->state == 0;
  }));
  // Here the session still lives and matches the published offer, so the cancel closes the promise
  // and declines the offer as well.
  controller_.CancelFileReceive(receiving->id);
  // Returns because closing the promise ends the wait; a cancel that left it open would hang the
  // test here.
  paste.join();
  EXPECT_FALSE(promise->IsOpen());
  EXPECT_TRUE(TickUntil([&] {
    const std::optional<ClipboardNotice> notice = controller_.TakeNotification();
    // Accepts any final state except success, since state 0 is still receiving and state 1 means
    // the files arrived.
    return notice && notice->state != 0 && notice->state != 1;
  }));
}

}  // namespace
}  // namespace brennvale::clipboard
