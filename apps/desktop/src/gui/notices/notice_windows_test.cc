// The clipboard and transfer notices over memory-held windows, a scripted
// clipboard controller and transfer list, and a clock of the test's own.
#include "gui/notices/notice_windows.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gui/ui/notification_windows.h"
#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Answers come from the public fields, which a test may change between two passes. Actions are
// recorded in the vectors, so a test can check which ids reached the program and in which order.
class FakeEnvironment : public NoticeEnvironment {
 public:
  // Hands out a copy and keeps the notice, so later passes see the same one until it is
  // acknowledged or the test replaces it.
  std::optional<clipboard::ClipboardNotice> TakeClipboardNotice() override { return notice; }
  void AcknowledgeClipboardNotice(uint64_t id) override {
    acknowledged.push_back(id);
    // The id is compared so that acknowledging a notice that was replaced leaves the newer one in
    // place.
    if (notice && notice->id == id) notice.reset();
  }
  void CancelClipboardReceive(uint64_t id) override { cancelled_receives.push_back(id); }
  std::vector<TransferStatus> ListTransfers() override { return transfers; }
  bool SupportsFileBrowser(const std::string& peer) override { return browser_peers.count(peer) != 0; }
  bool CanTransferWith(const std::string& peer) override { return true; }
  bool CancelTransfer(uint32_t id) override {
    // Recorded before the answer, so refused requests are in the list too.
    cancel_requests.push_back(id);
    return accept_cancel;
  }
  std::vector<uint32_t> PendingHubTransfers() override { return hub_pending; }
  // Succeeds once per queued id, since the erase takes it out. hub_pending is left alone; a test
  // that needs both lists in step changes both.
  bool FinishQueuedHubTransfer(uint32_t id) override { return hub_queued.erase(id) != 0; }
  void OpenFileManager(const std::string& peer) override { opened.push_back(peer); }
  std::optional<bool> FileBrowserShown(const std::string& peer) override {
    // Three answers: no entry means the peer has no browser window, false a window that is hidden
    // or minimised, true one in view.
    if (auto it = browser_shown.find(peer); it != browser_shown.end()) return it->second;
    return std::nullopt;
  }
  bool FileBrowserShowsOutcome(const std::string&, uint32_t, uint32_t) override { return false; }
  // The count comes first because operator[] would insert an empty alias for a peer that has none.
  std::string DeviceAlias(const std::string& peer) override { return aliases.count(peer) ? aliases[peer] : ""; }
  int32_t Language() override { return 0; }
  bool HasVideoDriver() override { return true; }
  uint32_t DisplayUnderPointer() override { return 1; }
  uint32_t PrimaryDisplay() override { return 1; }
  std::optional<NoticeBounds> UsableBounds(uint32_t display) override {
    // Display 1 alone has bounds. The positions the tests expect are worked out from this 1920 x
    // 1080 area.
    if (display == 1) return NoticeBounds{0, 0, 1920, 1080};
    return std::nullopt;
  }
  uint32_t TransferDisplay(const std::string&) override { return transfer_display; }
  void ShowWithoutActivation(NoticeKind kind, ui::ComponentBackend& window, int, int) override {
    ++shows[kind == NoticeKind::kClipboard ? 0 : 1];
    // The window must really be shown here: ClipShown() and CardShown() read its visibility, not
    // the counter.
    window.Show();
  }

  std::optional<clipboard::ClipboardNotice> notice;
  std::vector<uint64_t> acknowledged, cancelled_receives;
  std::vector<TransferStatus> transfers;
  std::set<std::string> browser_peers;
  std::map<std::string, bool> browser_shown;
  std::map<std::string, std::string> aliases;
  std::vector<uint32_t> cancel_requests;
  bool accept_cancel = true;
  // The hub's unfinished file sends, and those of them not started yet.
  std::vector<uint32_t> hub_pending;
  std::set<uint32_t> hub_queued;
  std::vector<std::string> opened;
  uint32_t transfer_display = 1;
  int shows[2] = {0, 0};
};

class NoticeWindowsTest : public ::testing::Test {
 protected:
  // The clock lambda reads now_ at each call, so moving now_ is all it takes to let time pass for
  // the notices.
  NoticeWindowsTest()
      : notices_({transfers_, transfer_window_, clipboard_window_}, env_, &factory_, [this] { return now_; }) {}

  // Both times are the test's present, so the grace period and the display time count from this
  // call. The states used are 0 receiving, 1 completed, 2 failed and 3 cancelled.
  clipboard::ClipboardNotice FileNotice(uint64_t id, uint32_t state) {
    clipboard::ClipboardNotice n;
    n.id = id;
    n.state = state;
    n.file_name = "report.pdf";
    n.file_count = 3;
    n.files_done = 1;
    n.created = now_;
    n.updated = now_;
    return n;
  }
  // A quarter done (250 of 1000 bytes) unless completed, and with a rate only while sending, so
  // sums over several transfers are easy to work out by hand.
  static TransferStatus Transfer(uint32_t id, const std::string& name, uint32_t state) {
    TransferStatus s;
    s.transfer_id = id;
    s.name = name;
    s.peer_id = "123456789";
    s.state = state;
    s.bytes_total = 1000;
    s.bytes_done = state == TransferStatus::kCompleted ? 1000 : 250;
    s.rate_bps = state == TransferStatus::kSending ? 8000 : 0;
    return s;
  }
  // Clip() and Card() need a window that exists. The two checks below test the pointer first and
  // may be called before any notice has made one.
  ui::ClipboardNotificationWindow& Clip() { return *clipboard_window_.window; }
  ui::FileTransferNotificationWindow& Card() { return *transfer_window_.window; }
  bool ClipShown() { return clipboard_window_.window && Clip().window().is_visible(); }
  bool CardShown() { return transfer_window_.window && Card().window().is_visible(); }
  void Pass(SteadyClock::duration step) {
    // Time moves before the sync, so the pass runs at the end of the step. Pass(0ms) syncs without
    // letting time pass.
    now_ += step;
    notices_.Sync();
  }
  // Language 0 is also what the environment reports, so both sides look up the same table.
  static std::string Zh(const char* source) { return LookupTranslation(source, 0); }

  // Well after the clock's epoch, so the transfer window's initial next_sync already lies in the
  // past.
  SteadyClock::time_point now_ = SteadyClock::time_point() + 1000s;
  ui::MemoryBackendFactory factory_;
  FakeEnvironment env_;
  std::map<uint32_t, TransferNotice> transfers_;
  TransferNoticeWindow transfer_window_;
  ClipboardNoticeWindow clipboard_window_;
  // Declared last because it keeps references to the members above: they are built before it and
  // destroyed after it.
  NoticeWindows notices_;
};

// A text notice has state 2 and a text_detail. An empty peer stands for the general limit, a named
// peer for that device's own, and limit 0 for a failed send. The sizes lie above their limits:
// 5242880 bytes is 5 MiB against 4 MiB, 204800 is 200 KiB against 128 KiB.
TEST_F(NoticeWindowsTest, RefusedTextsTellWhyWithTheSizeAndThePeersAlias) {
  env_.aliases["987654321"] = "Studio Mac";
  struct Row {
    const char* name;
    std::string peer;
    uint64_t bytes, limit;
    std::string detail, progress;
  } rows[] = {
      {"over the 4 MiB limit", "", 5242880, 4194304, "文本超过 4 MiB 的同步上限。", "5242880 字节"},
      {"over a peer's 128 KiB", "987654321", 204800, 131072, "对端单次最多接收 128 KiB 文本。",
       "204800 字节 · Studio Mac"},
      {"a peer without alias", "111222333", 204800, 131072, "对端单次最多接收 128 KiB 文本。", "204800 字节"},
      {"sending failed", "987654321", 12, 0, "发送失败，请重新复制。", "12 字节 · Studio Mac"},
  };
  uint64_t id = 10;
  for (const Row& row : rows) {
    clipboard::ClipboardNotice n;
    // A fresh id per row (11 to 14) makes each a new notice that replaces the last while the
    // window is still up.
    n.id = ++id;
    n.state = 2;
    n.created = n.updated = now_;
    n.text_detail = clipboard::ClipboardNotice::TextDetail{row.peer, row.bytes, row.limit};
    env_.notice = n;
    Pass(16ms);
    ASSERT_TRUE(ClipShown()) << row.name;
    EXPECT_EQ(Clip().get_title_text(), "剪贴板文本未同步") << row.name;
    EXPECT_EQ(Clip().get_detail_text(), row.detail) << row.name;
    EXPECT_EQ(Clip().get_progress_text(), row.progress) << row.name;
    EXPECT_TRUE(Clip().get_warning()) << row.name;
    EXPECT_TRUE(Clip().get_failed()) << row.name;
    EXPECT_EQ(Clip().get_action_text(), Zh("关闭")) << row.name;
  }
  // Every notice went through the show that keeps the keyboard elsewhere.
  EXPECT_EQ(env_.shows[0], 4);
}

TEST_F(NoticeWindowsTest, ClipboardNoticeSitsInTheBottomRightCorner) {
  env_.notice = FileNotice(1, 1);
  Pass(16ms);
  ASSERT_TRUE(ClipShown());
  const ui::WindowGeometry g = Clip().window().geometry();
  EXPECT_EQ(g.width, 344);
  EXPECT_EQ(g.height, 112);
  // Works out to x 1560 and y 952. The lower edge is then 952 + 112 = 1064, which leaves the same
  // 16 pixels below as on the right.
  EXPECT_EQ(g.x, 1920 - 344 - 16);
  EXPECT_EQ(g.y, 1080 - 128);
}

TEST_F(NoticeWindowsTest, AQuickReceiveShowsOnlyItsOutcomeForThreeSeconds) {
  env_.notice = FileNotice(5, 0);
  Pass(100ms);
  EXPECT_FALSE(ClipShown()) << "no window in the first 250 ms";
  env_.notice->state = 1;
  // The three seconds run from this change. Counted from the creation 100 ms earlier, they would
  // be over before the 2984 ms pass below.
  env_.notice->updated = now_;
  env_.notice->files_done = 3;
  Pass(16ms);
  ASSERT_TRUE(ClipShown());
  EXPECT_EQ(Clip().get_title_text(), "剪贴板文件接收完成");
  EXPECT_EQ(Clip().get_progress(), 1.f);
  EXPECT_TRUE(Clip().get_completed());
  // 16 ms + 2984 ms is exactly 3000 ms after the change, and the limit itself still counts as
  // shown. The next millisecond hides the window and acknowledges the notice.
  Pass(2984ms);  // 3 s after the change
  EXPECT_TRUE(ClipShown());
  EXPECT_TRUE(env_.acknowledged.empty());
  Pass(1ms);
  EXPECT_FALSE(ClipShown());
  EXPECT_EQ(env_.acknowledged, std::vector<uint64_t>{5});
}

TEST_F(NoticeWindowsTest, ReceivingShowsCountsAndCancelActsOnTheCurrentNoticeOnly) {
  env_.notice = FileNotice(7, 0);
  // Longer than the 250 ms grace, so a receive that is still running gets its window.
  Pass(300ms);
  now_ += 300ms;
  Pass(16ms);
  ASSERT_TRUE(ClipShown());
  EXPECT_EQ(Clip().get_title_text(), "正在接收剪贴板文件");
  EXPECT_EQ(Clip().get_detail_text(), "report.pdf");
  EXPECT_EQ(Clip().get_progress_text(), "1 / 3 个文件 · 0 B / 0 B");
  // The byte total is 0 here, so the bar follows the files: 1 of 3.
  EXPECT_FLOAT_EQ(Clip().get_progress(), 1.f / 3);
  EXPECT_EQ(Clip().get_action_text(), LocalizeText("cancel", 0));
  Clip().invoke_action_clicked();
  EXPECT_EQ(env_.cancelled_receives, std::vector<uint64_t>{7});
  notices_.ClipboardAction(6);  // a notice that was replaced
  EXPECT_EQ(env_.cancelled_receives.size(), 1u);
  // Cancelling does not acknowledge: the notice stays with the controller, which has yet to report
  // the outcome.
  EXPECT_TRUE(env_.acknowledged.empty());
  // The toolkit hides the window on a close request: it cancels too, and
  // the window comes back while the receive runs.
  Clip().window().hide();
  Pass(16ms);
  EXPECT_EQ(env_.cancelled_receives, (std::vector<uint64_t>{7, 7}));
  EXPECT_TRUE(ClipShown());
}

TEST_F(NoticeWindowsTest, FailedClipboardNoticesStaySixSecondsCancelledThree) {
  struct Row {
    uint32_t state;
    SteadyClock::duration shown;
    const char* title;
  } rows[] = {{2, 6s, "剪贴板文件接收失败"}, {3, 3s, "已取消文件接收"}};
  uint64_t id = 20;
  for (const Row& row : rows) {
    env_.notice = FileNotice(++id, row.state);
    // No time passes, so the notice is shown at age zero: outcomes have no grace period. The next
    // pass then lands exactly on the row's limit, where the window must still be up.
    Pass(0ms);
    ASSERT_TRUE(ClipShown()) << row.title;
    EXPECT_EQ(Clip().get_title_text(), row.title);
    Pass(row.shown);
    EXPECT_TRUE(ClipShown()) << row.title;
    Pass(1ms);
    EXPECT_FALSE(ClipShown()) << row.title;
  }
}

TEST_F(NoticeWindowsTest, FilePasteFailureAsksToCheckFuse) {
  auto n = FileNotice(30, 2);
  // With this reason a failed notice gets its own title and advice in place of the usual receive
  // failure.
  n.reason = 1;
  env_.notice = n;
  Pass(16ms);
  EXPECT_EQ(Clip().get_title_text(), "文件粘贴暂不可用");
  EXPECT_EQ(Clip().get_detail_text(), "请检查 FUSE 安装和挂载权限。");
  EXPECT_EQ(Clip().get_progress_text(), "可使用文件传输窗口发送文件。");
  EXPECT_TRUE(Clip().get_warning());
}

TEST_F(NoticeWindowsTest, TransferSummaryCaptionCountsRateAndSize) {
  env_.transfers = {Transfer(1, "a.txt", TransferStatus::kSending), Transfer(2, "b.txt", TransferStatus::kSending)};
  env_.aliases["123456789"] = "Office";
  env_.browser_peers = {"123456789"};
  Pass(16ms);
  ASSERT_TRUE(CardShown());
  const ui::FileTransferEntry e = Card().get_transfer_items();
  EXPECT_EQ(e.name_text, "a.txt +1");
  EXPECT_EQ(e.status_text, "0 / 2 个文件");
  EXPECT_FLOAT_EQ(e.progress, 0.25f);
  EXPECT_EQ(e.rate_text, "16 kbps");
  EXPECT_EQ(e.size_text, "500 B / 1.95 KB");
  EXPECT_EQ(Card().get_device_name(), "Office");
  EXPECT_EQ(Card().get_title_text(), LocalizeText("file_transfer_progress", 0));
  EXPECT_TRUE(Card().get_in_progress());
  EXPECT_TRUE(Card().get_can_open_file_browser());
  EXPECT_FALSE(Card().get_can_cancel()) << "two transfers";
  // The handler is called although the button is off: it must itself refuse when more than one
  // transfer is listed.
  Card().invoke_cancel_transfer();
  EXPECT_TRUE(env_.cancel_requests.empty());
  Card().invoke_open_file_browser();
  EXPECT_EQ(env_.opened, std::vector<std::string>{"123456789"});
  const ui::WindowGeometry g = Card().window().geometry();
  EXPECT_EQ(g.width, 360);
  EXPECT_EQ(g.height, 132);
  EXPECT_EQ(g.x, 1920 - 16 - 360);
  EXPECT_EQ(g.y, 1080 - 16 - 132);
  EXPECT_EQ(env_.shows[1], 1);
}

TEST_F(NoticeWindowsTest, OneQueuedTransferCanBeCancelledUnlessTheManagerRefuses) {
  env_.transfers = {Transfer(4, "movie.mkv", TransferStatus::kQueued)};
  Pass(16ms);
  ASSERT_TRUE(CardShown());
  EXPECT_EQ(Card().get_transfer_items().status_text, LocalizeText("queued", 0));
  EXPECT_TRUE(Card().get_can_cancel());
  env_.accept_cancel = false;
  Card().invoke_cancel_transfer();
  EXPECT_EQ(transfers_.at(4).status.state, TransferStatus::kQueued) << "refused: still queued";
  env_.accept_cancel = true;
  Card().invoke_cancel_transfer();
  EXPECT_EQ(env_.cancel_requests, (std::vector<uint32_t>{4, 4}));
  // No pass has run since the click and the manager's list still says queued, so the notice
  // changed its own copy at once.
  EXPECT_EQ(transfers_.at(4).status.state, TransferStatus::kCancelRequested);
  EXPECT_EQ(transfers_.at(4).status.rate_bps, 0u);
}

// A hub send still waiting in the hub's queue: cancelling ends it there,
// and the manager is not asked.
TEST_F(NoticeWindowsTest, CancellingAHubSendThatHasNotStartedEndsItInTheQueue) {
  env_.transfers = {Transfer(4, "movie.mkv", TransferStatus::kQueued)};
  // hub_pending lists the send as unfinished; hub_queued is what lets FinishQueuedHubTransfer end
  // it.
  env_.hub_pending = {4};
  env_.hub_queued = {4};
  Pass(16ms);
  ASSERT_TRUE(CardShown());
  ASSERT_TRUE(Card().get_can_cancel());
  Card().invoke_cancel_transfer();
  EXPECT_TRUE(env_.hub_queued.empty());
  EXPECT_TRUE(env_.cancel_requests.empty()) << "not the manager's";
  // Final at once, unlike the manager's kCancelRequested, because nothing was running that had to
  // stop first.
  EXPECT_EQ(transfers_.at(4).status.state, TransferStatus::kCancelled);
  EXPECT_EQ(transfers_.at(4).status.rate_bps, 0u);
}

TEST_F(NoticeWindowsTest, ACompletedTransferLeavesFourSecondsAfterItWasSeenAFailedOneStays) {
  env_.transfers = {Transfer(1, "done.zip", TransferStatus::kCompleted)};
  // The four seconds start here, when the notice first sees the transfer completed.
  Pass(16ms);
  ASSERT_TRUE(CardShown());
  EXPECT_TRUE(Card().get_completed());
  EXPECT_EQ(Card().get_transfer_items().progress, 1.f);
  Pass(3999ms);
  EXPECT_TRUE(CardShown());
  // The pass at 3999 ms was a full one, so without this the pass 1 ms later would fall inside the
  // 150 ms interval and not rebuild.
  notices_.RefreshTransfers();
  Pass(1ms);
  EXPECT_FALSE(CardShown()) << "exactly 4 s";
  // The entry stays, marked dismissed, while the manager still lists the transfer; forgetting it
  // now would bring the card back on the next full pass.
  EXPECT_TRUE(transfers_.at(1).dismissed);

  env_.transfers = {Transfer(2, "broken.zip", TransferStatus::kFailed)};
  Pass(200ms);
  EXPECT_EQ(transfers_.count(1), 0u) << "a dismissed transfer the manager dropped is forgotten";
  ASSERT_TRUE(CardShown());
  EXPECT_EQ(Card().get_transfer_items().status_text, "0 / 1 个文件 · 1 " + LocalizeText("failed", 0));
  Pass(60s);
  EXPECT_TRUE(CardShown()) << "until dismissed";
  // Hides the card directly, without waiting for a pass. The pass after it must not show it again
  // although the manager still lists the failed transfer.
  Card().invoke_dismiss();
  EXPECT_FALSE(CardShown());
  Pass(1s);
  EXPECT_FALSE(CardShown());
  // A transfer that starts afterwards shows the window again.
  env_.transfers.push_back(Transfer(3, "next.bin", TransferStatus::kSending));
  Pass(1s);
  ASSERT_TRUE(CardShown());
  // No "+1" in the name: the dismissed transfer is still in the manager's list but no longer
  // counts in the summary.
  EXPECT_EQ(Card().get_transfer_items().name_text, "next.bin");
}

TEST_F(NoticeWindowsTest, ATransferThatVanishesUnfinishedShowsFailed) {
  env_.transfers = {Transfer(9, "gone.iso", TransferStatus::kSending)};
  // The notice must have seen the transfer once; only then can it tell that it vanished before
  // reaching a final state.
  Pass(16ms);
  env_.transfers.clear();
  // Longer than the 150 ms interval, so this pass reads the list again.
  Pass(200ms);
  ASSERT_TRUE(CardShown());
  EXPECT_TRUE(Card().get_failed());
  EXPECT_FALSE(Card().get_in_progress());
}

// While the hub's queue still works on a send, its leaving the manager's
// list is no failure; once the queue lets go of it too, it is.
TEST_F(NoticeWindowsTest, AHubSendStaysLiveWhileTheQueueHoldsIt) {
  env_.transfers = {Transfer(5, "photo.jpg", TransferStatus::kSending)};
  env_.hub_pending = {5};
  Pass(16ms);
  env_.transfers.clear();
  Pass(200ms);
  ASSERT_TRUE(CardShown());
  EXPECT_EQ(transfers_.at(5).status.state, TransferStatus::kSending);
  EXPECT_TRUE(Card().get_in_progress());
  EXPECT_FALSE(Card().get_failed());
  // Now neither the manager nor the hub knows the transfer, and the next full pass turns it into a
  // failure.
  env_.hub_pending.clear();
  Pass(200ms);
  EXPECT_EQ(transfers_.at(5).status.state, TransferStatus::kFailed);
  EXPECT_TRUE(Card().get_failed());
}

// The counts come from the task itself: 7 done, 2 failed and 1 cancelled make up its 10 files.
// Failed and cancelled can both be set, and either keeps the card from reading as completed.
TEST_F(NoticeWindowsTest, AFinishedFolderTaskCountsItsFiles) {
  TransferStatus task = Transfer(50, "photos", TransferStatus::kFailed);
  task.is_task = task.browser_operation = true;
  task.files_total = 10;
  task.files_done = 7;
  task.files_failed = 2;
  task.files_cancelled = 1;
  TransferStatus member = Transfer(51, "photos/1.jpg", TransferStatus::kCompleted);
  // A task id other than 0 makes this a member file, which gets no entry of its own; otherwise it
  // would be counted twice.
  member.task_id = 50;
  env_.transfers = {task, member};
  Pass(16ms);
  ASSERT_TRUE(CardShown());
  EXPECT_EQ(Card().get_transfer_items().status_text,
            "7 / 10 个文件 · 2 " + LocalizeText("failed", 0) + " · 1 " + LocalizeText("cancelled", 0));
  EXPECT_TRUE(Card().get_failed());
  EXPECT_TRUE(Card().get_cancelled());
  EXPECT_FALSE(Card().get_completed());
  EXPECT_FALSE(Card().get_can_cancel());
  EXPECT_EQ(transfers_.count(51), 0u) << "members are the task's";
}

TEST_F(NoticeWindowsTest, StacksAboveTheClipboardNoticeAndHidesBehindAVisibleBrowser) {
  env_.notice = FileNotice(1, 1);
  env_.transfers = {Transfer(1, "a.txt", TransferStatus::kSending)};
  Pass(16ms);
  ASSERT_TRUE(ClipShown());
  ASSERT_TRUE(CardShown());
  // The card's top is at 810 and its bottom at 942, which leaves 10 pixels above the clipboard
  // notice that starts at 952.
  EXPECT_EQ(Card().window().geometry().y, 1080 - 122 - 16 - 132);
  // Matches the peer of the transfer above. The card is only hidden, not dismissed, so it can
  // return once the browser is out of view.
  env_.browser_shown["123456789"] = true;
  Pass(200ms);
  EXPECT_FALSE(CardShown()) << "the browser lists the peer's transfers";
  env_.browser_shown["123456789"] = false;
  Pass(200ms);
  EXPECT_TRUE(CardShown()) << "a minimised browser does not";
}

TEST_F(NoticeWindowsTest, RebuildsAtMostEvery150Milliseconds) {
  env_.transfers = {Transfer(1, "a.txt", TransferStatus::kSending)};
  Pass(16ms);
  env_.transfers[0].name = "renamed.txt";
  // Within 150 ms of the first full pass, so the card keeps the old name although the list has
  // changed.
  Pass(100ms);
  EXPECT_EQ(Card().get_transfer_items().name_text, "a.txt");
  notices_.RefreshTransfers();
  Pass(1ms);
  EXPECT_EQ(Card().get_transfer_items().name_text, "renamed.txt");
}

}  // namespace
}  // namespace brennvale
