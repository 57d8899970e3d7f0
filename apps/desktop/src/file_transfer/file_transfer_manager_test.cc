/*
 * Joins two file transfer managers, a controller and a host, over an in-process link and checks
 * what each side's records and folders hold after sends, refusals, cancels and cut connections. A
 * file queued on one manager travels as frames through the link to the other, and feedback comes
 * back the same way, so most tests poll both sides until their records reach a final state.
 * Pausing the link holds frames back, which lets a test act while a transfer is certainly
 * unfinished. Later tests drive whole folder copies through the file browser, and the last ones
 * check connection tokens with a stub peer runtime and the transfer id counter.
 */
#include "file_transfer/file_transfer_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_transfer/file_channel.h"
#include "file_transfer/testing/file_bytes.h"
#include "file_transfer/testing/loopback_peers.h"
#include "file_transfer/transfer_ids.h"
#include "testing/process_stats.h"

namespace brennvale {

// The requests' event sink, fed directly: the service in front of it refuses
// some of what a peer may send, so those cases cannot be reached through it.
struct FileTransferManagerTestAccess {
  // Hands back the transfer id, which a test must put into the events it feeds in so that they are
  // matched to this request.
  static std::string CreateRequest(FileTransferManager& manager, const std::string& peer,
                                   const std::vector<std::string>& paths, bool from_remote) {
    return manager.CreateRequest(peer, paths, from_remote);
  }
  static void Event(FileTransferManager& manager, const std::string& peer, const nlohmann::json& event) {
    manager.HandleTransferEvent(peer, event);
  }
  // Looks into requests_ under the records_mutex that incoming_ holds, so the map is not read
  // while another holder of that mutex changes it.
  static bool HasRequest(FileTransferManager& manager, const std::string& transfer_id) {
    std::lock_guard lock(manager.incoming_->records_mutex);
    return manager.requests_.count(transfer_id) != 0;
  }
};

namespace {
namespace fs = std::filesystem;
using file_transfer::testing::Pattern;
using file_transfer::testing::Read;
using file_transfer::testing::Tree;
using file_transfer::testing::Write;
using file_transfer::TransferRecord;
using file_transfer::TransferState;
using file_transfer::testing::LoopbackLink;

// Runs the predicate in the caller's thread, first without any sleep and then about once a
// millisecond. It is checked before the deadline, so even a zero limit tests it once. As it may
// run many times, a predicate that collects events has to store what it finds outside itself.
template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Sending and receiving sides know a file by different fields: a sender's own number is in id,
// while the receiver keeps that number in remote_file_id. Matching the direction as well keeps an
// incoming record from being taken for an outgoing one with the same number. The result is a copy,
// so it does not follow later progress.
std::optional<TransferRecord> RecordOf(FileTransferManager& manager, uint32_t id, bool incoming) {
  for (const TransferRecord& record : manager.Records(""))
    if ((incoming ? record.remote_file_id : record.id) == id && record.incoming == incoming) return record;
  return std::nullopt;
}

// Gives the two managers separate default folders under one temporary directory, so the place
// where a file lands tells which side stored it.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable string and not a temporary or a literal.
    std::string pattern = (fs::temp_directory_path() / "bv-ftm-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "src");
    Start();
  }
  // Whatever default_folder the caller set is overwritten here; the other options are kept. The
  // link gets its manager pointers after both managers exist, so a test that calls this again must
  // first clear those pointers and destroy the old managers.
  void Start(FileTransferManager::Options controller_options = {}, FileTransferManager::Options host_options = {}) {
    controller_options.default_folder = dir_ / "controller_desktop";
    host_options.default_folder = dir_ / "host_desktop";
    controller_ = std::make_unique<FileTransferManager>(link_.controller(), controller_options);
    host_ = std::make_unique<FileTransferManager>(link_.host(), host_options);
    link_.controller().manager = controller_.get();
    link_.host().manager = host_.get();
  }
  void TearDown() override {
    // The link is closed while both managers are still alive, because it holds raw pointers to
    // them. The directory goes last, and the error_code overload keeps a failed removal from
    // throwing out of the teardown.
    link_.Close();
    controller_.reset();
    host_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path Source(const std::string& name, const std::string& bytes) {
    Write(dir_ / "src" / name, bytes);
    return dir_ / "src" / name;
  }
  // A record that does not exist yet counts as not ended, so this can be polled from before the
  // receiver has seen the first frame.
  bool Ended(FileTransferManager& manager, uint32_t id, bool incoming) {
    auto record = RecordOf(manager, id, incoming);
    return record && file_transfer::IsFinal(record->state);
  }

  fs::path dir_;
  // Declared before the managers, which are built on its two ends: members are destroyed in
  // reverse order, so the link outlives them even without the explicit resets.
  LoopbackLink link_;
  std::unique_ptr<FileTransferManager> controller_, host_;
};

// With nothing to send or browse, a manager on the steady clock wakes none
// of its threads.
TEST_F(ManagerTest, AnIdleManagerWakesNoThread) {
  // Thread ids are collected before the manager is built, so the difference afterwards holds the
  // threads that came with it and not those of the fixture's two managers.
  const std::set<pid_t> before = testing::OwnThreads();
  FileTransferManager::Options options;
  options.default_folder = dir_ / "idle";
  FileTransferManager idle(link_.controller(), options);
  const std::vector<pid_t> threads = testing::ThreadsSince(before);
  // With no threads found the wake-up count would stay at zero and the test would pass without
  // having measured anything.
  ASSERT_FALSE(threads.empty());
  const auto wakeups = [&] { return testing::WakeupsOf(threads); };
  const long long start = testing::WakeupsOnceStill(threads);
  // Here the wait is meant to run out. One wake-up over the baseline is tolerated: start + 1 still
  // passes, while start + 2 makes the predicate true and fails the test.
  EXPECT_FALSE(WaitFor([&] { return wakeups() > start + 1; }, std::chrono::milliseconds(1500)))
      << wakeups() - start << " wake-ups";
}

TEST_F(ManagerTest, ControllerSendsFilesToTheHostOneAfterAnother) {
  // The sizes cover different paths: 5242883 bytes need many frames and end on an odd remainder,
  // 1000 bytes are a small file, and the empty one has no data at all but must still be created
  // and completed.
  const std::string big = Pattern(5 * 1048576 + 3, 1), small = Pattern(1000, 2), empty;
  const std::vector<std::pair<std::string, std::string>> files = {{"big.bin", big}, {"small.txt", small},
                                                                  {"empty", empty}};
  std::vector<uint32_t> ids;
  for (const auto& [name, bytes] : files) {
    const uint32_t id = file_transfer::NextTransferId();
    // The id is chosen by the caller, so the test can find the same file in the records of both
    // sides.
    ASSERT_TRUE(controller_->QueueFiles(Source(name, bytes).string(), "host", id));
    ids.push_back(id);
  }
  for (uint32_t id : ids) ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, id, false); }));
  for (size_t i = 0; i < files.size(); ++i) {
    auto sent = RecordOf(*controller_, ids[i], false);
    EXPECT_EQ(sent->state, TransferState::Completed) << files[i].first;
    EXPECT_EQ(sent->transferred_bytes, files[i].second.size());
    EXPECT_EQ(Read(dir_ / "host_desktop" / files[i].first), files[i].second);
    // The two managers keep their own records, so the sender being finished is not taken as proof
    // that the receiver's record is final too.
    ASSERT_TRUE(WaitFor([&] { return Ended(*host_, ids[i], true); }));
    auto received = RecordOf(*host_, ids[i], true);
    EXPECT_EQ(received->state, TransferState::Completed);
    EXPECT_EQ(received->name, files[i].first);
    EXPECT_EQ(received->total_bytes, files[i].second.size());
    EXPECT_EQ(received->peer, "controller");
  }
  // Comparing the full listing also catches stray files, such as a temporary one left beside the
  // three expected names.
  EXPECT_EQ(Tree(dir_ / "host_desktop"), (std::vector<std::string>{"big.bin", "empty", "small.txt"}));
}

TEST_F(ManagerTest, QueueRefusesWhatIsNotARegularFile) {
  EXPECT_FALSE(controller_->QueueFiles((dir_ / "src").string(), "host"));
  EXPECT_FALSE(controller_->QueueFiles((dir_ / "missing").string(), "host"));
  EXPECT_FALSE(controller_->QueueFiles("", "host"));
  // A refusal happens before a record is made, so a folder or a missing path leaves no failed
  // entry behind.
  EXPECT_TRUE(controller_->Records("").empty());
}

// A controller takes from its host only what it asked for: a host cannot
// drop files onto the controller's desktop.
TEST_F(ManagerTest, UnsolicitedFileFromTheHostIsRefused) {
  const uint32_t id = file_transfer::NextTransferId();
  // Queueing succeeds because the sending side does not know the answer yet. The refusal comes
  // from the controller, and both sides then end with a failed record.
  ASSERT_TRUE(host_->QueueFiles(Source("intruder.sh", "rm -rf ~").string(), "controller", id));
  ASSERT_TRUE(WaitFor([&] { return Ended(*host_, id, false); }));
  EXPECT_EQ(RecordOf(*host_, id, false)->state, TransferState::Failed);
  ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, id, true); }));
  EXPECT_EQ(RecordOf(*controller_, id, true)->state, TransferState::Failed);
  EXPECT_TRUE(Tree(dir_ / "controller_desktop").empty());
}

TEST_F(ManagerTest, FileTheControllerAskedForArrivesInItsFolder) {
  const uint32_t id = file_transfer::NextTransferId();
  const std::string bytes = Pattern(3 * 65536 + 1, 3);
  // Announcing the id and its folder before the host sends is what separates this from the refused
  // file above. It also picks the target: the file lands in downloads and not in
  // controller_desktop.
  ASSERT_TRUE(controller_->ExpectFile("host", id, dir_ / "downloads"));
  // Sent with a transfer id and a last argument of true, as an answer to a request, the host's own
  // record is not listed.
  ASSERT_TRUE(host_->QueueFiles(Source("asked.bin", bytes).string(), "controller", id, "T-1", true));
  ASSERT_TRUE(WaitFor([&] { return Ended(*host_, id, false); }));
  EXPECT_EQ(RecordOf(*host_, id, false)->state, TransferState::Completed);
  EXPECT_FALSE(RecordOf(*host_, id, false)->listed);
  EXPECT_EQ(Read(dir_ / "downloads" / "asked.bin"), bytes);
}

TEST_F(ManagerTest, SavePathSettingAppliesAtTheNextFrame) {
  // The setting is changed while the manager is running. File a goes to the folder set here, and
  // b, sent after the next change, goes to host_desktop, so the folder cannot be fixed when the
  // manager is built.
  link_.host().SetSavePath((dir_ / "setting").string());
  const uint32_t a = file_transfer::NextTransferId();
  ASSERT_TRUE(controller_->QueueFiles(Source("a", "1").string(), "host", a));
  ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, a, false); }));
  link_.host().SetSavePath("");
  const uint32_t b = file_transfer::NextTransferId();
  ASSERT_TRUE(controller_->QueueFiles(Source("b", "2").string(), "host", b));
  ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, b, false); }));
  EXPECT_TRUE(fs::exists(dir_ / "setting" / "a"));
  EXPECT_TRUE(fs::exists(dir_ / "host_desktop" / "b"));
}

TEST_F(ManagerTest, CancelWhileQueuedAndWhileSending) {
  // Without this registration the controller may not send JSON to the host, and the file_result
  // message expected below could not go out.
  controller_->RegisterPeerInfo(link_.controller().handler(), "host", true, HostPlatform::Linux);
  link_.Pause();  // the first file cannot finish while the link holds its frames
  const uint32_t first = file_transfer::NextTransferId(), second = file_transfer::NextTransferId(),
                 asked = file_transfer::NextTransferId();
  ASSERT_TRUE(controller_->QueueFiles(Source("first", Pattern(4 * 1048576, 4)).string(), "host", first));
  ASSERT_TRUE(controller_->QueueFiles(Source("second", "x").string(), "host", second));
  ASSERT_TRUE(controller_->QueueFiles(Source("asked", "y").string(), "host", asked, "T-9", true));
  // Cancelled once its first frames are out, so the host has a file to drop.
  ASSERT_TRUE(WaitFor([&] { return link_.controller().DataFramesSent() > 0; }));
  // The two waiting files are cancelled while the first still occupies the queue, so neither has
  // sent any data. Cancelling first before them could let the next file start.
  EXPECT_TRUE(controller_->CancelOutgoing(second));
  EXPECT_TRUE(controller_->CancelOutgoing(asked));
  EXPECT_TRUE(controller_->CancelOutgoing(first));
  // An id that was never queued is reported as not cancelled.
  EXPECT_FALSE(controller_->CancelOutgoing(0xfffffff0));
  link_.Resume();
  for (uint32_t id : {first, second, asked}) {
    ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, id, false); }));
    EXPECT_EQ(RecordOf(*controller_, id, false)->state, TransferState::Cancelled);
  }
  // The running file's engine cancel, and a 31-byte notice with total 0 for
  // each file cancelled in the queue; the file asked for with a transfer id
  // is also reported as cancelled.
  auto reported = [&] {
    for (const std::string& text : link_.controller().Json()) {
      const auto json = nlohmann::json::parse(text);
      if (json["op"] == "file_result" && json["file_id"] == asked)
        return json["status"] == "cancelled" && json["transfer_id"] == "T-9";
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return link_.controller().CancelFrames().size() == 3 && reported(); }));
  // The frames come in queue order and not in the order of the calls: first leads although it was
  // cancelled last.
  const auto cancels = link_.controller().CancelFrames();
  file_transfer::DecodedChunk chunk;
  ASSERT_TRUE(file_transfer::DecodeChunk(cancels[0].data(), 31, &chunk));
  EXPECT_EQ(chunk.id, first);
  // The running file's cancel carries its real size, 4194304, while the notice for a file that
  // never started carries 0.
  EXPECT_EQ(chunk.total, 4u * 1048576);
  ASSERT_TRUE(file_transfer::DecodeChunk(cancels[1].data(), 31, &chunk));
  EXPECT_EQ(chunk.id, second);
  EXPECT_EQ(chunk.total, 0u);
  ASSERT_TRUE(file_transfer::DecodeChunk(cancels[2].data(), 31, &chunk));
  EXPECT_EQ(chunk.id, asked);
  // The host had begun to store the first file, so it has to end that record and remove what it
  // had written. The other two never reached it as data.
  ASSERT_TRUE(WaitFor([&] { return Ended(*host_, first, true); }));
  EXPECT_EQ(RecordOf(*host_, first, true)->state, TransferState::Cancelled);
  EXPECT_TRUE(Tree(dir_ / "host_desktop").empty());
}

// A queue whose send thread cannot start must not stay stuck: the file
// fails, the peer hears of it and the next file goes out.
TEST_F(ManagerTest, FailedWorkerStartFreesTheQueue) {
  // The link's pointers are cleared before the managers go, so it is not left pointing at
  // destroyed objects while Start builds the replacements.
  link_.controller().manager = nullptr;
  link_.host().manager = nullptr;
  controller_.reset();
  host_.reset();
  int starts = 0;
  FileTransferManager::Options refusing;
  // Throws on the first call the kind of error a thread constructor gives when the system has no
  // threads left, and runs later jobs normally. The counter is captured by reference, so the count
  // carries on from one call to the next.
  refusing.start_job = [&starts](std::function<void()> job) -> std::future<void> {
    if (starts++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                               "thread constructor failed");
    return std::async(std::launch::async, std::move(job));
  };
  Start(refusing);
  const uint32_t lost = file_transfer::NextTransferId(), next = file_transfer::NextTransferId();
  // The call still returns true: the file was accepted, and the failed start shows in its record.
  // That record is read without waiting, so it must already be final when QueueFiles returns.
  ASSERT_TRUE(controller_->QueueFiles(Source("lost", "1").string(), "host", lost));
  EXPECT_EQ(RecordOf(*controller_, lost, false)->state, TransferState::Failed);
  ASSERT_TRUE(controller_->QueueFiles(Source("next", "2").string(), "host", next));
  ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, next, false); }));
  EXPECT_EQ(RecordOf(*controller_, next, false)->state, TransferState::Completed);
  const auto cancels = link_.controller().CancelFrames();
  // Exactly one cancel frame is expected, for the lost file. The second file completes and must
  // not cause one.
  ASSERT_EQ(cancels.size(), 1u);
  file_transfer::DecodedChunk chunk;
  ASSERT_TRUE(file_transfer::DecodeChunk(cancels[0].data(), 31, &chunk));
  EXPECT_EQ(chunk.id, lost);
}

TEST_F(ManagerTest, CancelledPeerIsBlockedUntilReopened) {
  PeerEventHandler* handler = link_.host().handler();
  // Shows that the peer has a receiver to begin with, so the null after the cancel is the effect
  // of the cancel.
  ASSERT_NE(host_->ReceiverFor(handler, "controller"), nullptr);
  host_->CancelPeer(handler, "controller");
  EXPECT_EQ(host_->ReceiverFor(handler, "controller"), nullptr);
  const uint32_t id = file_transfer::NextTransferId();
  const std::string name = "x";
  // One frame holding a complete one-byte file with its name, so a manager that accepts it can
  // finish the file without any further frame.
  const auto frame = file_transfer::EncodeChunk(id, 0, 1, reinterpret_cast<const uint8_t*>("x"), 1, &name, true, true);
  // Late frames of a cut session must not bring the transfer back: while the peer is blocked, this
  // one leaves no record at all.
  host_->HandleFileData(frame.data(), frame.size(), handler, "controller");
  EXPECT_FALSE(RecordOf(*host_, id, true));
  host_->ReopenPeer(handler, "controller");
  EXPECT_NE(host_->ReceiverFor(handler, "controller"), nullptr);
  host_->CancelPeer(handler, "");
  EXPECT_EQ(host_->ReceiverFor(handler, "controller"), nullptr);
  host_->ReopenPeer(handler, "");
  // The very same frame is accepted after reopening. HandleFileData is called directly, so the
  // record is expected to be complete on return, with no wait.
  host_->HandleFileData(frame.data(), frame.size(), handler, "controller");
  EXPECT_EQ(RecordOf(*host_, id, true)->state, TransferState::Completed);
  // Frames through another handler than the peer's current one are dropped.
  int other = 0;
  EXPECT_EQ(host_->ReceiverFor(reinterpret_cast<PeerEventHandler*>(&other), "controller"), nullptr);
}

TEST_F(ManagerTest, FeedbackOfAnotherHandlerOrPeerIsIgnored) {
  // Holding the link keeps the host's real feedback away, so a change of state before Resume could
  // come only from the two records made by hand below.
  link_.Pause();
  const uint32_t id = file_transfer::NextTransferId();
  ASSERT_TRUE(controller_->QueueFiles(Source("f", Pattern(100, 5)).string(), "host", id));
  // With its one frame out, a matching record would complete the send.
  ASSERT_TRUE(WaitFor([&] { return link_.controller().DataFramesSent() > 0; }));
  // Says that all 100 of 100 bytes arrived and the file is complete, which is true of the size and
  // the id. The one thing wrong in each call is who delivers it.
  file_transfer::FeedbackRecord done;
  done.id = id;
  done.received = 100;
  done.total = 100;
  done.status = file_transfer::kFeedbackComplete;
  const auto bytes = file_transfer::EncodeFeedback(done);
  int other = 0;
  // First the right peer through a wrong handler, then the right handler for a wrong peer. Both
  // have to match before feedback counts.
  controller_->HandleFeedback(bytes.data(), bytes.size(), reinterpret_cast<PeerEventHandler*>(&other), "host");
  controller_->HandleFeedback(bytes.data(), bytes.size(), link_.controller().handler(), "someone");
  EXPECT_EQ(RecordOf(*controller_, id, false)->state, TransferState::Sending);
  // The genuine feedback now gets through, which shows that the ignored records did not harm the
  // send.
  link_.Resume();
  ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, id, false); }));
  EXPECT_EQ(RecordOf(*controller_, id, false)->state, TransferState::Completed);
}

TEST_F(ManagerTest, StopEndsEverySendAndReceiveAndRemovesPartialFiles) {
  const uint32_t id = file_transfer::NextTransferId();
  // Eight mebibytes keep the transfer going long enough for the poll below to see the host in the
  // Receiving state.
  ASSERT_TRUE(controller_->QueueFiles(Source("f", Pattern(8 * 1048576, 6)).string(), "host", id));
  ASSERT_TRUE(WaitFor([&] {
    auto record = RecordOf(*host_, id, true);
    return record && record->state == TransferState::Receiving;
  }));
  // Pausing first keeps the file from completing between the check above and the two stops.
  link_.Pause();
  host_->Stop();
  controller_->Stop();
  // Neither record is waited for: once Stop has returned, running transfers must already be final
  // and the partial file gone.
  EXPECT_EQ(RecordOf(*controller_, id, false)->state, TransferState::Failed);
  EXPECT_EQ(RecordOf(*host_, id, true)->state, TransferState::Failed);
  EXPECT_TRUE(Tree(dir_ / "host_desktop").empty());
  EXPECT_FALSE(controller_->QueueFiles(Source("g", "1").string(), "host"));
}

TEST_F(ManagerTest, RecordTablesAreBounded) {
  link_.controller().manager = nullptr;
  link_.host().manager = nullptr;
  controller_.reset();
  host_.reset();
  FileTransferManager::Options few;
  few.max_records = 16;
  Start(few, few);
  // 16 + 20 = 36 files go through tables of 16. Every one is accepted, so a full table makes room
  // for a new file and does not refuse it.
  const size_t files = few.max_records + 20;
  const fs::path source = Source("tiny", "t");
  uint32_t last = 0;
  for (size_t i = 0; i < files; ++i) {
    last = file_transfer::NextTransferId();
    ASSERT_TRUE(controller_->QueueFiles(source.string(), "host", last));
  }
  // Files go out one after another, so the end of the last one means the queue has been worked
  // through. The longer limit allows for all 36.
  ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, last, false); }, std::chrono::seconds(120)));
  ASSERT_TRUE(WaitFor([&] { return Ended(*host_, last, true); }));
  EXPECT_EQ(controller_->Records("").size(), few.max_records);
  EXPECT_EQ(host_->Records("").size(), few.max_records);
  // The newest record has to survive the trimming; the size check alone would also pass if the
  // wrong entries were dropped.
  EXPECT_EQ(RecordOf(*controller_, last, false)->state, TransferState::Completed);
}

// ---- Through the file browser of both sides ----

class BrowserTransferTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // Registration comes before opening, and its true marks the host as having a file browser. The
    // host does not open a window here, so a test in which the host starts a copy must do that
    // itself.
    controller_->RegisterPeerInfo(link_.controller().handler(), "host", true, HostPlatform::Linux);
    ASSERT_TRUE(controller_->OpenBrowserFor("host"));
  }
  // A copy started in the browser has one record standing for the whole request, told apart by its
  // batch part. The first match is enough because each test starts a single copy per peer.
  std::optional<TransferRecord> Request(FileTransferManager& manager, const std::string& peer) {
    for (const TransferRecord& record : manager.BrowserTasks(peer))
      if (record.batch) return record;
    return std::nullopt;
  }
  bool RequestEnded(FileTransferManager& manager, const std::string& peer) {
    auto request = Request(manager, peer);
    return request && file_transfer::IsFinal(request->state);
  }
  // A tree of folders and files of several sizes under `root`/name.
  std::map<std::string, std::string> MakeTree(const fs::path& root, const std::string& name) {
    // Keys are paths relative to the root and begin with the tree's name, so the same map serves
    // to check the copy under its new parent. The sizes are 5, 0, 2097229 and 70000 bytes, 2167234
    // in all.
    std::map<std::string, std::string> files = {
        {name + "/a.txt", "alpha"},
        {name + "/empty", ""},
        {name + "/sub/big.bin", Pattern(2 * 1048576 + 77, 9)},
        {name + "/sub/deeper/c.dat", Pattern(70000, 10)},
    };
    for (const auto& [relative, bytes] : files) {
      fs::create_directories((root / relative).parent_path());
      Write(root / relative, bytes);
    }
    // An empty folder has no file to carry it, so it is left out of the returned map and a test
    // has to check for it separately.
    fs::create_directories(root / name / "empty_folder");
    return files;
  }
};

TEST_F(BrowserTransferTest, ControllerDownloadsATreeFromTheHost) {
  const auto files = MakeTree(dir_ / "host_files", "project");
  fs::create_directories(dir_ / "downloads");
  // The last argument gives the direction: true copies from the peer to this side, so the source
  // path is one on the host and the target is local.
  ASSERT_TRUE(controller_->StartBrowserCopy("host", {(dir_ / "host_files" / "project").string()},
                                            (dir_ / "downloads").string(), true));
  ASSERT_TRUE(WaitFor([&] { return RequestEnded(*controller_, "host"); }));
  const TransferRecord request = *Request(*controller_, "host");
  EXPECT_EQ(request.state, TransferState::Completed) << request.batch->error;
  EXPECT_EQ(request.name, "project");
  EXPECT_TRUE(request.incoming);
  // Four files are counted; the folders, the empty one included, are not.
  EXPECT_EQ(request.batch->file_count, files.size());
  EXPECT_EQ(request.batch->done_files, files.size());
  uint64_t total = 0;
  for (const auto& [relative, bytes] : files) {
    EXPECT_EQ(Read(dir_ / "downloads" / relative), bytes) << relative;
    total += bytes.size();
  }
  EXPECT_EQ(request.total_bytes, total);
  EXPECT_EQ(request.transferred_bytes, total);
  EXPECT_TRUE(fs::is_directory(dir_ / "downloads" / "project" / "empty_folder"));
  // Files still under their temporary name would show here even though the finished ones read back
  // correctly.
  for (const std::string& name : Tree(dir_ / "downloads"))
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
  // The host's files were sent for the peer: not listed on their own there.
  for (const TransferRecord& record : host_->BrowserTasks("controller")) EXPECT_FALSE(record.listed);
}

TEST_F(BrowserTransferTest, ControllerUploadsATreeToTheHost) {
  const auto files = MakeTree(dir_ / "mine", "docs");
  fs::create_directories(dir_ / "host_target");
  ASSERT_TRUE(controller_->StartBrowserCopy("host", {(dir_ / "mine" / "docs").string()},
                                            (dir_ / "host_target").string(), false));
  ASSERT_TRUE(WaitFor([&] { return RequestEnded(*controller_, "host"); }));
  const TransferRecord request = *Request(*controller_, "host");
  EXPECT_EQ(request.state, TransferState::Completed) << request.batch->error;
  EXPECT_FALSE(request.incoming);
  EXPECT_EQ(request.batch->file_count, files.size());
  for (const auto& [relative, bytes] : files) {
    // The request record tells how the sending side ended, so the host's folder is polled for the
    // file before its content is read.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "host_target" / relative); })) << relative;
    EXPECT_EQ(Read(dir_ / "host_target" / relative), bytes) << relative;
  }
}

// With the controller's file transfer open, its host's own window sends
// files into the controller's folders.
TEST_F(BrowserTransferTest, TheHostSendsIntoTheControllerOnceItOpenedFileTransfer) {
  // The host needs its own registration and open window to start a copy. The other half, the
  // controller's open window, was set up by the fixture; without it the controller would turn the
  // host away.
  host_->RegisterPeerInfo(link_.host().handler(), "controller", true, HostPlatform::Linux);
  ASSERT_TRUE(host_->OpenBrowserFor("controller"));
  const auto files = MakeTree(dir_ / "host_files", "report");
  fs::create_directories(dir_ / "controller_target");
  ASSERT_TRUE(host_->StartBrowserCopy("controller", {(dir_ / "host_files" / "report").string()},
                                      (dir_ / "controller_target").string(), false));
  ASSERT_TRUE(WaitFor([&] { return RequestEnded(*host_, "controller"); }));
  const TransferRecord request = *Request(*host_, "controller");
  EXPECT_EQ(request.state, TransferState::Completed) << request.batch->error;
  for (const auto& [relative, bytes] : files) {
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "controller_target" / relative); })) << relative;
    EXPECT_EQ(Read(dir_ / "controller_target" / relative), bytes) << relative;
  }
}

TEST_F(BrowserTransferTest, ControllerListsTheHostsFolder) {
  fs::create_directories(dir_ / "listed");
  // Six hundred entries make a listing large enough to show that the final event holds the
  // complete folder and not just a first part.
  for (int i = 0; i < 600; ++i) Write(dir_ / "listed" / ("n" + std::to_string(i)), "");
  const uint32_t id = controller_->browser().List("host", (dir_ / "listed").string(), false);
  nlohmann::json result;
  // Events still marked as loading are passed over. The answer is copied into result because a
  // later pass of the poll may not be given the same event again.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& [event_id, event] : controller_->browser().TakeEvents("host"))
      if (event_id == id && !event.value("loading", false)) result = event;
    return !result.is_null();
  }));
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["entries"].size(), 600u);
}

// A controller answers what its host asks only while its browser is open,
// and never tells a host where its own screen's folders are.
TEST_F(ManagerTest, ControllerWithoutAnOpenBrowserRefusesTheHost) {
  // Both sides know each other for file exchange; the controller's window
  // for the host is closed.
  controller_->RegisterPeerInfo(link_.controller().handler(), "host", true, HostPlatform::Linux);
  // Handed to the host as if the controller had sent it, this message presents the controller as a
  // file browser peer, so the host's request goes out and the refusal comes from the controller
  // itself.
  const std::string presentation = R"({"type":"file_browser","op":"presentation","version":1,"id":1})";
  ASSERT_TRUE(host_->HandleBrowserMessage(reinterpret_cast<const uint8_t*>(presentation.data()),
                                          presentation.size(), link_.host().handler(), "controller"));
  const uint32_t id = host_->browser().List("controller", "/", false);
  nlohmann::json result;
  ASSERT_TRUE(WaitFor([&] {
    for (auto& [event_id, event] : host_->browser().TakeEvents("controller"))
      if (event_id == id) result = event;
    return !result.is_null();
  }));
  // The host receives an error it can show, not silence, so its request does not stay open.
  EXPECT_EQ(result["error"], "browser_not_open");
}

TEST_F(BrowserTransferTest, MessagesThatAreNotFileBrowserMessagesAreNotConsumed) {
  PeerEventHandler* handler = link_.host().handler();
  // Correct in every field but over 60001 bytes long because of the padding, so its size alone is
  // the reason it is left alone.
  const std::string padded = R"({"type":"file_browser","op":"presentation","version":1,"id":1,"pad":")" +
                             std::string(60001, 'x') + "\"}";
  // Host information is typed by number and names "supports_file_browser".
  const std::string rows[] = {"file_browser", R"({"type":"other","x":"file_browser"})", "not json file_browser",
                              R"({"type":20,"host_info":{"supports_file_browser":true}})", padded};
  for (const std::string& text : rows) {
    EXPECT_FALSE(host_->HandleBrowserMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size(), handler,
                                             "controller"))
        << text.substr(0, 40);
  }
  const std::string presentation = R"({"type":"file_browser","op":"presentation","version":1,"id":1})";
  // The counterpart to the rows: a proper message is consumed, and from then on the host counts
  // the controller as a peer it can exchange files with.
  EXPECT_TRUE(host_->HandleBrowserMessage(reinterpret_cast<const uint8_t*>(presentation.data()), presentation.size(),
                                          handler, "controller"));
  EXPECT_TRUE(host_->CanTransferWith("controller"));
}

TEST_F(BrowserTransferTest, DownloadCutOffByTheSessionEndShowsDisconnected) {
  fs::create_directories(dir_ / "host_files");
  // The first file is large so that the session can be cut while it is still arriving, with the
  // small one waiting behind it.
  Write(dir_ / "host_files" / "a.bin", Pattern(6 * 1048576, 11));
  Write(dir_ / "host_files" / "b.bin", Pattern(1000, 12));
  fs::create_directories(dir_ / "downloads");
  ASSERT_TRUE(controller_->StartBrowserCopy(
      "host", {(dir_ / "host_files" / "a.bin").string(), (dir_ / "host_files" / "b.bin").string()},
      (dir_ / "downloads").string(), true));
  // Waits for the plan as well as for the first bytes: before planning, the number of files in the
  // request is not settled and the count of 2 below could not be relied on.
  ASSERT_TRUE(WaitFor([&] {
    auto request = Request(*controller_, "host");
    return request && request->batch->planned && request->transferred_bytes > 0;
  }));
  // With the link held, the rest of a.bin cannot arrive while the peer is being cancelled.
  link_.Pause();
  controller_->CancelPeer(link_.controller().handler(), "host");
  ASSERT_TRUE(WaitFor([&] { return RequestEnded(*controller_, "host"); }));
  const TransferRecord request = *Request(*controller_, "host");
  EXPECT_EQ(request.name, "a.bin +1");
  EXPECT_EQ(request.state, TransferState::Failed);
  EXPECT_TRUE(request.batch->disconnected);
  // How far the copy got depends on timing, so at least one failure is required and the sum is
  // checked: finished and failed files together must make 2, with none lost or counted twice.
  EXPECT_GE(request.batch->failed_files, 1u);
  EXPECT_EQ(request.batch->file_count, 2u);
  EXPECT_EQ(request.batch->done_files + request.batch->failed_files, 2u);
  // Nothing half-received is left behind.
  for (const std::string& name : Tree(dir_ / "downloads")) {
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    EXPECT_EQ(name.find(".brennvale-"), std::string::npos) << name;
  }
  link_.Resume();
}

TEST_F(BrowserTransferTest, RequestNames) {
  fs::create_directories(dir_ / "downloads");
  // The name is formed when the request is made, before the host answers, so the link can stay
  // paused. The paths need not exist on this side.
  link_.Pause();
  ASSERT_TRUE(controller_->StartBrowserCopy("host", {"C:\\Users\\a\\b.txt", "/x"}, (dir_ / "downloads").string(),
                                            true));
  // The first path gives the name and the rest are counted. The backslash counts as a separator
  // although the peer was registered as Linux, so C:\Users\a\b.txt shortens to b.txt, and /x makes
  // the +1.
  EXPECT_EQ(Request(*controller_, "host")->name, "b.txt +1");
  EXPECT_FALSE(controller_->StartBrowserCopy("host", {}, "/tmp", true));
  link_.Resume();
}

// An older host prepares every batch of a download without a file count:
// the files of each batch, not only the first, are listed on their own.
TEST_F(ManagerTest, EveryItemsOnlyBatchOfADownloadIsListed) {
  using Access = FileTransferManagerTestAccess;
  fs::create_directories(dir_ / "downloads");
  const std::string transfer_id = Access::CreateRequest(*controller_, "host", {"/far/a", "/far/b"}, true);
  const std::vector<std::pair<uint32_t, std::string>> files = {{file_transfer::NextTransferId(), "first.txt"},
                                                               {file_transfer::NextTransferId(), "second.txt"}};
  for (const auto& [id, name] : files) {
    ASSERT_TRUE(controller_->ExpectFile("host", id, dir_ / "downloads"));
    // One item per event and no file_count: the manager cannot tell from it whether more batches
    // follow, so the request has to outlive each of them.
    const nlohmann::json item = {{"file_id", id}, {"name", name}, {"directory", ""}};
    Access::Event(*controller_, "host",
                  {{"op", "prepare"}, {"transfer_id", transfer_id}, {"items", nlohmann::json::array({item})}});
    EXPECT_TRUE(Access::HasRequest(*controller_, transfer_id)) << name;
  }
  for (const auto& [id, name] : files)
    ASSERT_TRUE(host_->QueueFiles(Source(name, name).string(), "controller", id, "", true)) << name;
  for (const auto& [id, name] : files) {
    ASSERT_TRUE(WaitFor([&] { return Ended(*controller_, id, true); })) << name;
    const TransferRecord received = *RecordOf(*controller_, id, true);
    EXPECT_EQ(received.state, TransferState::Completed) << name;
    // Without a count there is no request record to gather the files under, so each stands by
    // itself: listed, and with parent_id 0.
    EXPECT_TRUE(received.listed) << name;
    EXPECT_EQ(received.parent_id, 0u) << name;
    EXPECT_EQ(Read(dir_ / "downloads" / name), name);
  }
  // The closing notice is what ends the request. Until it arrives the transfer id stays known for
  // further batches.
  Access::Event(*controller_, "host",
                {{"op", "notice"}, {"transfer_id", transfer_id}, {"ok", true}, {"message", "queued"}});
  EXPECT_FALSE(Access::HasRequest(*controller_, transfer_id));
  for (const TransferRecord& record : controller_->BrowserTasks("host")) EXPECT_FALSE(record.batch) << record.name;
}

// Only a file id that fits the 32-bit id space and is not 0 names a file.
TEST_F(ManagerTest, PreparedItemWithoutAUsableFileIdMakesNoRecord) {
  using Access = FileTransferManagerTestAccess;
  const std::string transfer_id = Access::CreateRequest(*controller_, "host", {"/far/a"}, true);
  // The values sit at the edges of the range. Cut down to 32 bits, 4294967297 would turn into 1
  // and 4294967296 into 0, so the check must come before the conversion. A string and a null are
  // not numbers at all, and 4294967295 is the largest id that fits.
  const nlohmann::json ids[] = {4294967297ull, 4294967296ull, 0, -1, "5", nullptr, 4294967295ull};
  nlohmann::json items = nlohmann::json::array();
  for (const nlohmann::json& id : ids) items.push_back({{"file_id", id}, {"name", id.dump()}, {"size", 1}});
  // Unlike the batches of the test above, this event carries a file_count, so its files are
  // recorded under the request.
  Access::Event(*controller_, "host",
                {{"op", "prepare"}, {"transfer_id", transfer_id}, {"file_count", items.size()}, {"total_bytes", 7},
                 {"items", items}});
  std::set<uint32_t> recorded;
  // A parent_id other than 0 picks the files under the request and leaves out the record of the
  // request itself.
  for (const TransferRecord& record : controller_->Records(""))
    if (record.incoming && record.parent_id != 0) recorded.insert(record.remote_file_id);
  EXPECT_EQ(recorded, std::set<uint32_t>{4294967295u});
}

TEST_F(ManagerTest, NoBrowserMessageGoesToAPeerNotRegisteredForFiles) {
  // Refused because the peer has not been registered yet; the same call succeeds after the next
  // line.
  EXPECT_FALSE(controller_->SendJson("host", {{"type", "file_browser"}, {"op", "presentation"}}));
  // Registered, but with false for the file browser. Messages may then be sent to the peer, while
  // SupportsFileBrowser stays false.
  controller_->RegisterPeerInfo(link_.controller().handler(), "host", false, HostPlatform::Linux);
  EXPECT_TRUE(controller_->SendJson("host", {{"type", "file_browser"}, {"op", "presentation"}}));
  EXPECT_FALSE(controller_->SupportsFileBrowser("host"));
  // Opening the window for a peer without a file browser lets nothing in.
  EXPECT_TRUE(controller_->OpenBrowserFor("host"));
  const std::string request = R"({"type":"file_browser","op":"list","version":1,"id":5,"path":"/"})";
  // True means the message was consumed, not that it was granted: the refusal travels back as a
  // reply.
  EXPECT_TRUE(controller_->HandleBrowserMessage(reinterpret_cast<const uint8_t*>(request.data()), request.size(),
                                                link_.controller().handler(), "host"));
  // Two messages are expected in total, the presentation sent above and the reply, so the reply is
  // at index 1. It repeats the id 5 of the request so that the asker can match it.
  ASSERT_TRUE(WaitFor([&] { return link_.controller().Json().size() == 2; }));
  const auto reply = nlohmann::json::parse(link_.controller().Json()[1]);
  EXPECT_EQ(reply["error"], "browser_not_open");
  EXPECT_EQ(reply["id"], 5);
}

// A runtime whose peer "host" is reached through whichever handler is
// current; nothing it is sent goes anywhere.
class SwitchingPeers : public TransferPeers {
 public:
  PeerEventHandler* CurrentHandler(const std::string& peer) override { return peer == "host" ? current : nullptr; }
  // Usable as long as some handler is set, so swapping current moves the peer to another
  // connection without a gap.
  bool IsUsable(const std::string& peer) override { return peer == "host" && current != nullptr; }
  bool ControlsPeer(const std::string& peer) override { return peer == "host"; }
  int SendFrame(PeerEventHandler*, const std::string&, const std::string&, const uint8_t*, size_t) override {
    return 0;
  }

  // Owned by the test, which must set it before registering the peer through that handler.
  PeerEventHandler* current = nullptr;
};

// A file picked for a peer is sent only over the connection it was picked
// on: the token holds while the same connection is seen again, and changes
// once the peer's files go through another connection or its own was cut.
TEST(FileConnectionTokenTest, ChangesOnlyWhenThePeersFileConnectionIsReplaced) {
  SwitchingPeers peers;
  // Two distinct addresses are all that is needed to tell one handler from another here.
  int first = 0, second = 0;
  PeerEventHandler* const a = reinterpret_cast<PeerEventHandler*>(&first);
  PeerEventHandler* const b = reinterpret_cast<PeerEventHandler*>(&second);
  peers.current = a;
  FileTransferManager manager(peers);
  EXPECT_EQ(manager.ConnectionToken("host"), 0u) << "no file connection yet";
  manager.RegisterPeerInfo(a, "host", false, HostPlatform::Linux);
  const uint64_t picked = manager.ConnectionToken("host");
  ASSERT_NE(picked, 0u);

  // The steps run in order on the same manager, each starting from the state the last one left.
  // The flag compares with the token just before the step, not with the first one.
  const struct {
    const char* what;
    std::function<void()> step;
    bool replaced;
  } steps[] = {
      {"the host information again", [&] { manager.RegisterPeerInfo(a, "host", false, HostPlatform::Linux); }, false},
      {"the file manager opened", [&] { manager.OpenBrowserFor("host"); }, false},
      {"registered again", [&] { manager.RegisterPeer(a, "host"); }, false},
      {"connected again", [&] { manager.ReopenPeer(a, "host"); }, false},
      {"another connection cut", [&] { manager.CancelPeer(b, ""); }, false},
      {"a new connection",
       [&] {
         // The runtime is switched before the registration, so that b is already the current
         // handler when the manager is told about it.
         peers.current = b;
         manager.RegisterPeerInfo(b, "host", false, HostPlatform::Linux);
       },
       true},
      {"its connection cut", [&] { manager.CancelPeer(b, "host"); }, true},
      {"the same handler back",
       [&] {
         // The handler is the same as before the cut, yet the token has to differ: a connection
         // that was cut and came back counts as a new one.
         manager.ReopenPeer(b, "host");
         manager.RegisterPeer(b, "host");
       },
       true},
      {"every peer of the handler cut", [&] { manager.CancelPeer(b, ""); }, true},
      {"back through the file manager",
       [&] {
         manager.ReopenPeer(b, "");
         manager.OpenBrowserFor("host");
       },
       true},
  };
  // Keeps each nonzero token met so far. Comparing with the previous token alone would miss one
  // that returns after a cut.
  std::set<uint64_t> seen = {picked};
  uint64_t token = picked;
  for (const auto& s : steps) {
    s.step();
    const uint64_t now = manager.ConnectionToken("host");
    EXPECT_EQ(now != token, s.replaced) << s.what;
    if (s.replaced) {
      // Ties the two queries together in both directions: a token of 0 exactly when the peer
      // cannot be reached for files.
      EXPECT_EQ(now == 0, !manager.CanTransferWith("host")) << s.what << ": 0 only without a connection";
      if (now != 0) {
        EXPECT_TRUE(seen.insert(now).second) << s.what << ": never an earlier token";
      }
    }
    token = now;
  }
  // The peer is reachable again, but not over the connection of the pick.
  EXPECT_TRUE(manager.CanTransferWith("host"));
  EXPECT_NE(manager.ConnectionToken("host"), picked);
}

TEST(TransferIdsTest, CounterSkipsZeroWhenItWraps) {
  // The counter starts at the largest 32-bit value. That id is still handed out, and the next
  // increment wraps to 0, which names no file, so 1 follows.
  file_transfer::SetNextTransferIdForTesting(0xffffffff);
  EXPECT_EQ(file_transfer::NextTransferId(), 0xffffffffu);
  EXPECT_EQ(file_transfer::NextTransferId(), 1u);
  // The counter is shared by the whole process, so it is moved to 1048576 and later callers do not
  // carry on from the low numbers just after the wrap.
  file_transfer::SetNextTransferIdForTesting(1u << 20);
}

}  // namespace
}  // namespace brennvale
