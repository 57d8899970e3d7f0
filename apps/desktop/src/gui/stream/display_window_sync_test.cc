// Detached display windows kept in memory, on a fake clock.
#include "gui/stream/display_window_sync.h"

#include <gtest/gtest.h>

#include "gui/stream/testing/recording_native_cursors.h"
#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"
#include "runtime/remote_session.h"
#include <nlohmann/json.hpp>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DisplayWindowSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_.supports_display_windows = true;
    in_.connected = true;
    in_.display_count = 3;
    in_.shown_display = 1;
    in_.stream_window_restored = true;
    in_.supports_display_input = true;
    context_.send_request = [this](const std::vector<int32_t>& d) {
      requests_.push_back(d);
      return send_ok_;
    };
    context_.close_window = [this](DisplayWindowEntry&) { ++closed_; };
    context_.clear_frame_holders = [this] { ++holder_clears_; };
    context_.native_cursors = &cursors_;
    for (int32_t d : {0, 2}) Add(d);
  }
  void Add(int32_t d) {
    DisplayWindowEntry e;
    e.window = ui::DisplayWindow::create(factory_);
    e.window->show();
    e.frame = std::make_shared<gui_detail::DisplayWindowFrame>("Display" + std::to_string(d + 1), nullptr, notifier_);
    {
      std::lock_guard lock(e.frame->mutex);
      e.frame->last_frame_time = now_;
    }
    e.native_view = NativeView(100 + d);
    state_.display_windows[d] = e;
  }
  void Sync() { SyncDisplayWindows(state_, in_, context_, now_); }

  ui::MemoryBackendFactory factory_;
  DisplayWindowsState state_;
  DisplayWindowsInputs in_;
  DisplayWindowsContext context_;
  testing::RecordingNativeCursors cursors_;
  gui_detail::DisplayWindowFrame::Notifier notifier_ = std::make_shared<std::function<void()>>([this] { ++wakes_; });
  Clock::time_point now_ = Clock::time_point{} + 100s;
  std::vector<std::vector<int32_t>> requests_;
  bool send_ok_ = true;
  int closed_ = 0, holder_clears_ = 0, wakes_ = 0;
};

TEST_F(DisplayWindowSyncTest, RequestsConvergeAndAFailedSendWaits) {
  send_ok_ = false;
  Sync();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0], (std::vector<int32_t>{0, 2}));
  now_ += 100ms;
  Sync();
  EXPECT_EQ(requests_.size(), 1u);  // not before 250 ms
  now_ += 150ms;
  send_ok_ = true;
  Sync();
  EXPECT_EQ(requests_.size(), 2u);
  Sync();
  EXPECT_EQ(requests_.size(), 2u);  // unchanged: not resent
}

TEST_F(DisplayWindowSyncTest, HostWithoutDisplayInputGetsTheShownDisplayInPlace) {
  in_.supports_display_input = false;
  Sync();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0], (std::vector<int32_t>{0, 1, 2}));
}

TEST_F(DisplayWindowSyncTest, MinimisingDropsTheDisplayAndRestoringRepaints) {
  Sync();
  state_.display_windows[2].window->window().set_minimized(true);
  Sync();
  EXPECT_EQ(requests_.back(), std::vector<int32_t>{0});
  EXPECT_FALSE(state_.display_windows[2].frame->accepting);
  EXPECT_EQ(state_.display_windows.size(), 2u);
  const int wakes = wakes_;
  state_.display_windows[2].window->window().set_minimized(false);
  Sync();
  EXPECT_EQ(requests_.back(), (std::vector<int32_t>{0, 2}));
  EXPECT_TRUE(state_.display_windows[2].frame->accepting);
  EXPECT_GT(wakes_, wakes);
}

TEST_F(DisplayWindowSyncTest, NoFrameForFourSecondsShowsTheReceivingText) {
  Sync();
  EXPECT_EQ(state_.display_windows[0].window->get_status_text(), "");
  now_ += 4001ms;
  Sync();
  EXPECT_EQ(state_.display_windows[0].window->get_status_text(), LocalizeText("receiving_screen", 1));
}

// Keys go only to a picture the user can see, of a session that may be controlled.
TEST_F(DisplayWindowSyncTest, InputGoesThroughOnlyWhileAFrameShowsAndControlIsAllowed) {
  struct Row {
    const char* name;
    bool control;
    bool view_only;
    const char* status;
    int frame_width;
    bool active;
  } rows[] = {
      {"a frame of a controllable session", true, false, "", 64, true},
      {"no frame presented yet", true, false, "", 0, false},
      {"a status shown instead", true, false, "Receiving", 64, false},
      {"view only", true, true, "", 64, false},
      {"no control", false, false, "", 64, false},
      {"a frame again", true, false, "", 64, true},
  };
  const std::shared_ptr<ui::DisplayWindow> window = state_.display_windows[0].window;
  for (const Row& row : rows) {
    in_.control = row.control;
    in_.view_only = row.view_only;
    window->set_status_text(row.status);
    window->set_remote_frame_width(row.frame_width);
    Sync();
    EXPECT_EQ(window->get_input_active(), row.active) << row.name;
  }
}

TEST_F(DisplayWindowSyncTest, LosingSupportClosesEveryWindowAndSendsNothing) {
  Sync();
  const size_t sent = requests_.size();
  in_.supports_display_windows = false;
  Sync();
  EXPECT_TRUE(state_.display_windows.empty());
  EXPECT_EQ(closed_, 2);
  EXPECT_TRUE(state_.requested_displays.empty());
  EXPECT_EQ(requests_.size(), sent);
  EXPECT_GE(holder_clears_, 1);
}

TEST_F(DisplayWindowSyncTest, TheShownDisplayOrAHiddenWindowIsClosed) {
  in_.shown_display = 2;
  Sync();
  EXPECT_EQ(state_.display_windows.count(2), 0u);
  state_.display_windows[0].window->hide();
  Sync();
  EXPECT_TRUE(state_.display_windows.empty());
  EXPECT_EQ(closed_, 2);
}

TEST_F(DisplayWindowSyncTest, InputSelectionFollowsTheKeyboardTarget) {
  in_.supports_display_input = false;
  std::vector<std::vector<int32_t>> flushed;
  context_.flush_selection = [&](const std::vector<int32_t>& q) { flushed.push_back(q); };
  state_.selector.Select(1);
  state_.selector.queued.clear();
  in_.keyboard_target_here = true;
  in_.keyboard_target_display = 2;
  Sync();
  EXPECT_EQ(state_.selector.selection, 2);
  EXPECT_EQ(flushed.back(), std::vector<int32_t>{2});
  in_.view_only = true;
  Sync();
  EXPECT_EQ(state_.selector.selection, 1);
  EXPECT_TRUE(flushed.back().empty());  // view-only: nothing goes out
}

// A display window taking the keyboard switches a host without per-display
// input: the switch goes out once, the pass's selection follows it, and a
// failed or impossible send leaves the selection as it was.
TEST_F(DisplayWindowSyncTest, SelectingTheInputDisplaySwitchesTheHostOnce) {
  std::vector<std::string> sent;
  int32_t result = 0;
  Clock::time_point now = now_;
  DisplaySwitchSequencer sequencer(
      [&](SorvanePeer*, const std::string& text) {
        sent.push_back(text);
        return result;
      },
      [&] { return now; });
  int dummy = 0;
  SorvanePeer* peer = reinterpret_cast<SorvanePeer*>(&dummy);

  EXPECT_FALSE(SelectInputDisplay(sequencer, nullptr, state_.selector, 2));
  EXPECT_FALSE(SelectInputDisplay(sequencer, peer, state_.selector, -1));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(state_.selector.selection, -1);

  ASSERT_TRUE(SelectInputDisplay(sequencer, peer, state_.selector, 2));
  ASSERT_EQ(sent.size(), 1u);
  const nlohmann::json message = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(message["method"], "input");
  EXPECT_EQ(message["arguments"], nlohmann::json({{"display_id", 2}, {"type", 4}}));
  EXPECT_EQ(state_.selector.selection, 2);
  EXPECT_TRUE(state_.selector.queued.empty());
  // The same display again while the switch is unanswered: nothing resent.
  EXPECT_TRUE(SelectInputDisplay(sequencer, peer, state_.selector, 2));
  EXPECT_EQ(sent.size(), 1u);
  // Unanswered for longer than the switch may take: sent again.
  now += DisplaySwitchSequencer::kSwitchTimeout + 1ms;
  EXPECT_TRUE(SelectInputDisplay(sequencer, peer, state_.selector, 2));
  EXPECT_EQ(sent.size(), 2u);

  result = -1;
  EXPECT_FALSE(SelectInputDisplay(sequencer, peer, state_.selector, 0));
  EXPECT_EQ(state_.selector.selection, 2);
}

// The last display window gone, a host without per-display input keeps its
// input display until it has applied the switch; only then does input go out
// on its own streams again. A refused switch keeps the selection.
TEST_F(DisplayWindowSyncTest, TheSelectionEndsWithTheLastWindowOnceTheHostAppliedTheSwitch) {
  const struct {
    const char* name;
    bool applied;
  } rows[] = {{"applied", true}, {"refused", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    state_ = {};
    for (int32_t d : {0, 2}) Add(d);
    std::vector<std::string> sent;
    DisplaySwitchSequencer sequencer(
        [&](SorvanePeer*, const std::string& text) {
          sent.push_back(text);
          return 0;
        },
        [this] { return now_; });
    int dummy = 0;
    SorvanePeer* peer = reinterpret_cast<SorvanePeer*>(&dummy);
    context_.flush_selection = [&](const std::vector<int32_t>& queued) {
      for (const int32_t display : queued) sequencer.SelectDisplay(peer, display);
      sequencer.Flush(peer);
    };
    context_.reset_selection = [&] { sequencer.Reset(); };
    context_.selection_acknowledged = [&] { return sequencer.pending() == 0; };
    in_.supports_display_input = false;
    in_.keyboard_target_here = true;
    in_.keyboard_target_display = 2;

    // Display window 2 takes the keyboard.
    ASSERT_TRUE(SelectInputDisplay(sequencer, peer, state_.selector, 2));
    sequencer.Acknowledge(nlohmann::json::parse(sent.back())["id"].get<uint64_t>(), true);
    Sync();
    EXPECT_EQ(state_.selector.selection, 2);

    // Both windows closed: the keyboard went back and input follows the
    // shown display, switched to but not answered yet.
    for (auto& entry : state_.display_windows) entry.second.window->hide();
    in_.keyboard_target_here = false;
    in_.keyboard_target_display = -1;
    Sync();
    EXPECT_TRUE(state_.display_windows.empty());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(sent.back())["arguments"]["display_id"], 1);
    Sync();
    EXPECT_EQ(state_.selector.selection, 1);
    EXPECT_EQ(sequencer.last_display(), 1);

    sequencer.Acknowledge(nlohmann::json::parse(sent.back())["id"].get<uint64_t>(), row.applied);
    Sync();
    EXPECT_EQ(state_.selector.selection, row.applied ? -1 : 1);
    EXPECT_EQ(sequencer.last_display(), row.applied ? -1 : 1);
    EXPECT_EQ(sent.size(), 2u);
  }
}

}  // namespace
}  // namespace brennvale

namespace brennvale {
namespace {

// Bound to a session of its own: the host's displays and capabilities go
// in, the request goes out on the control stream, and the pass's holders
// are the session's.
TEST(DisplayWindowBindingTest, ALiveSessionFeedsThePassAndReceivesItsRequest) {
  gui_detail::RemoteSession session;
  session.supports_display_windows = true;
  session.connected = true;
  session.selected_display = 0;
  session.display_windows_reset = true;
  {
    std::lock_guard lock(session.host_info_lock);
    session.remote_displays.resize(2);
  }
  DisplayWindowsInputs in = ReadDisplayWindowsInputs(session, true, 1);
  EXPECT_TRUE(in.supports_display_windows && in.connected && in.display_set_changed);
  EXPECT_FALSE(in.has_peer);
  EXPECT_EQ(in.display_count, 2u);
  // The change is taken once.
  EXPECT_FALSE(ReadDisplayWindowsInputs(session, true, 1).display_set_changed);

  std::vector<std::pair<std::string, std::string>> sent;
  bool deliver = true;
  const DisplayWindowsContext c = BindDisplayWindowsContext(
      session,
      [&](const std::string& text, const std::string& label) {
        sent.emplace_back(text, label);
        return deliver;
      },
      nullptr, nullptr, nullptr);
  EXPECT_TRUE(c.send_request({1, 0}));
  deliver = false;
  EXPECT_FALSE(c.send_request({}));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second, "control_data");
  const nlohmann::json request = nlohmann::json::parse(sent[0].first);
  EXPECT_EQ(request["displays"], nlohmann::json::array({0, 1}));
  EXPECT_EQ(request["separate_cursor"], true);
  EXPECT_EQ(nlohmann::json::parse(sent[1].first)["displays"], nlohmann::json::array());

  const auto notifier = std::make_shared<std::function<void()>>([] {});
  const auto first = session.display_frames.Acquire(1, notifier);
  EXPECT_EQ(session.display_frames.Acquire(1, notifier), first);
  c.drop_frame_holder(1);
  EXPECT_NE(session.display_frames.Acquire(1, notifier), first);
  EXPECT_TRUE(session.display_frames.Active());
  c.clear_frame_holders();
  EXPECT_FALSE(session.display_frames.Active());
  // No peer: the selection stays queued on the caller's side.
  c.flush_selection({1});
}

// The session's display switch goes back to idle with the pass's selection
// when the session is no longer connected (a reconnect must switch the new
// connection's host again). With no display window left it waits for the
// host's answer, which an unsent switch never gets.
TEST(DisplayWindowBindingTest, TheSessionsDisplaySwitchEndsWithTheSelection) {
  struct Case {
    const char* name;
    bool connected;
    bool reset;
  } cases[] = {{"disconnected", false, true}, {"no display windows left, switch unanswered", true, false}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    gui_detail::RemoteSession session;
    const DisplayWindowsContext c = BindDisplayWindowsContext(
        session, [](const std::string&, const std::string&) { return true; }, nullptr, nullptr, nullptr);
    EXPECT_TRUE(c.selection_acknowledged());
    // Without a peer the switch cannot be sent, but it is the one selected.
    session.sequencer.SelectDisplay(nullptr, 1);
    ASSERT_EQ(session.sequencer.last_display(), 1);
    EXPECT_FALSE(c.selection_acknowledged());
    DisplayWindowsState state;
    state.selector.Select(1);
    state.selector.queued.clear();
    DisplayWindowsInputs in;
    in.supports_display_windows = true;
    in.connected = row.connected;
    in.display_count = 2;
    in.shown_display = 1;
    SyncDisplayWindows(state, in, c, Clock::now());
    EXPECT_EQ(state.selector.selection, row.reset ? -1 : 1);
    EXPECT_EQ(session.sequencer.last_display(), row.reset ? -1 : 1);
    EXPECT_EQ(c.selection_acknowledged(), row.reset);
  }
}

}  // namespace
}  // namespace brennvale
