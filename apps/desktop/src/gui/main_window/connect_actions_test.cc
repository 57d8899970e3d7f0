// Connecting by device ID against recording stand-ins of the session
// runtime and the stream views, with the generated main window held in
// memory: ID clean-up and refusals, the password choice and when it is
// kept, raising a connected session, the busy state and the password
// prompt's panel from opening to the host's answer; the stored connect
// mode and ending a device's connection.
#include "gui/main_window/connect_actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/main_window/testing/connect_runtime.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

using testing::RecordingConnectRuntime;
using testing::RecordingConnectViewServices;

constexpr char kId[] = "123456789";
// Each full-width digit takes three bytes in UTF-8, so these nine digits are 27 bytes long. A
// length check on the raw bytes would refuse them.
constexpr char kFullWidthId[] = "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"
                                "\xEF\xBC\x97\xEF\xBC\x98\xEF\xBC\x99";  // １２３４５６７８９
// This is U+3000, again three bytes, and outside the ASCII blanks that a plain space test would
// catch.
constexpr char kIdeographicSpace[] = "\xE3\x80\x80";

// Normalising drops blanks inside and around the digits and folds full-width digits to ASCII, but
// it leaves other characters in place. They then make the check fail instead of being silently
// repaired into a different ID.
TEST(ConnectActionsText, NormaliseAndCheckTypedIds) {
  struct Case {
    std::string typed;
    std::string normalised;
    bool valid;
  };
  // A std::string lets the mixed case cut by byte offset. Offsets 0, 9 and 18 each begin a group
  // of three digits, so no character is split.
  const std::string fw = kFullWidthId;
  // Two refusals look alike but fail differently: "+23456789" has the right length of nine and
  // fails on its sign, while the vertical tab stays in "12345678\v9" and makes it ten characters
  // long.
  const Case cases[] = {
      {"123 456 789", kId, true},
      {"123456789\n", kId, true},
      {"\t123456789\r\n", kId, true},
      {fw, kId, true},
      {fw.substr(0, 9) + " " + fw.substr(9, 9) + kIdeographicSpace + fw.substr(18), kId, true},
      {"12345678", "12345678", false},
      {"1234567890", "1234567890", false},
      {"123-456-789", "123-456-789", false},
      {"12345678\v9", "12345678\v9", false},
      {"+23456789", "+23456789", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(NormalizeDeviceIdInput(c.typed), c.normalised);
    // Validity is checked on the normalised text, the order a caller has to keep: "123 456 789" is
    // accepted only once its blanks are gone.
    EXPECT_EQ(IsDeviceId(NormalizeDeviceIdInput(c.typed)), c.valid);
  }
}

TEST(ConnectActionsText, TrimAndDisplayForm) {
  // Trimming works on the ends alone, so the blank between a and b stays. It also removes the
  // vertical tab and form feed; normalising an ID keeps a vertical tab.
  EXPECT_EQ(TrimWhitespace(" \t a b \r\n\v\f"), "a b");
  EXPECT_EQ(TrimWhitespace(" \n "), "");
  EXPECT_EQ(TrimWhitespace(""), "");
  struct Case {
    std::string typed;
    std::string shown;
  };
  // The display form keeps the digits, groups them in threes and stops after the ninth, so
  // thirteen typed digits still show as "123 456 789". No blank follows an unfinished or just
  // completed group, and text without digits gives an empty string.
  const Case cases[] = {
      {kFullWidthId, "123 456 789"}, {"123-456-789", "123 456 789"}, {"12345", "123 45"},
      {"1234567", "123 456 7"},      {"1234567890123", "123 456 789"}, {"12", "12"},
      {"abc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDeviceIdInput(c.typed), c.shown) << c.typed;
}

// Both windows are bound to one ConnectActions, so its prompt state is shared and a prompt can
// move from one window to the other. Each test gets a new fixture, with no sessions or log entries
// left from another test.
class ConnectActionsTest : public ::testing::Test {
 protected:
  ConnectActionsTest() {
    main_ = ui::MainWindow::create(factory_);
    larvion_ = ui::MainWindow::create(factory_);
    // The mode is set before the window is bound, so the binding already meets the hub window in
    // its final role.
    larvion_->set_larvion_mode(true);
    actions_.Bind(*main_, ConnectActions::kMainWindow);
    actions_.Bind(*larvion_, ConnectActions::kLarvionWindow);
  }

  // No prompt, a free connect button, nothing waited for.
  void ExpectIdle() const {
    EXPECT_FALSE(main_->get_password_prompt_visible());
    EXPECT_FALSE(main_->get_id_connecting());
    // The flag is the actions' own record of an open prompt, apart from the window's properties.
    // Both are checked because a hidden panel alone would not show that the record was cleared.
    EXPECT_FALSE(actions_.prompt().prompt_flag);
  }
  std::shared_ptr<gui_detail::RemoteSession> Session() { return runtime_.sessions.at(kId); }
  std::string ErrorText() const { return main_->get_connect_error_text(); }
  std::string PromptText(const ui::MainWindow& window) const { return window.get_password_prompt_error_text(); }

  ui::MemoryBackendFactory factory_;
  RecordingConnectRuntime runtime_;
  RecordingConnectViewServices views_;
  // Built from runtime_ and views_, so it must stay declared below them; members are initialised
  // in declaration order and destroyed in reverse.
  ConnectActions actions_{runtime_, views_};
  std::shared_ptr<ui::MainWindow> main_;
  std::shared_ptr<ui::MainWindow> larvion_;
};

TEST_F(ConnectActionsTest, RefusalsShowTheirTextAndConnectNothing) {
  const std::string invalid = LookupTranslation("请输入有效的 9 位设备 ID", 1);
  // An empty translation would make the comparisons below pass against a window that shows
  // nothing.
  ASSERT_FALSE(invalid.empty());
  for (const char* typed : {"12345678", "1234567890", "123-456-789", ""}) {
    SCOPED_TRACE(typed);
    // Cleared for each case, so a text left by the case before cannot stand in for a new refusal.
    main_->set_connect_error_text("");
    main_->invoke_connect_to_device(typed);
    EXPECT_EQ(ErrorText(), invalid);
  }
  EXPECT_TRUE(runtime_.connects.empty());
  EXPECT_FALSE(main_->get_id_connecting());

  // IP direct only: even a valid ID is refused, and the hub's prompt device is cleared.
  runtime_.id_allowed = false;
  // Filled with an ID other than the requested one, which makes the clearing visible and shows
  // that it does not depend on a match.
  actions_.prompt().prompt_device = "987654321";
  main_->invoke_connect_to_device(kId);
  EXPECT_EQ(ErrorText(), LocalizeText("ip_only_id_disabled", 1));
  EXPECT_FALSE(ErrorText().empty());
  EXPECT_TRUE(actions_.prompt().prompt_device.empty());
  EXPECT_TRUE(runtime_.connects.empty());

  // A later valid request clears the text.
  runtime_.id_allowed = true;
  main_->invoke_connect_to_device("123 456 789");
  EXPECT_EQ(ErrorText(), "");
  ASSERT_EQ(runtime_.connects.size(), 1u);
  // The runtime receives the normalised ID, not the spaced text that was typed.
  EXPECT_EQ(runtime_.connects[0].remote_id, kId);
}

// A typed password wins over a remembered one, and text made of blanks counts as nothing typed.
// The keep flag follows whether a password was already remembered, not where the sent one came
// from: "111111" typed over "654321" is sent with keep set, while "ab c1" with nothing remembered
// is not kept.
TEST_F(ConnectActionsTest, PasswordChoiceAndWhenItIsKept) {
  struct Case {
    const char* name;
    std::string typed;
    std::string remembered;
    std::string sent;
    bool keep;
  };
  const Case cases[] = {
      {"typed, nothing remembered", "  ab c1 \n", "", "ab c1", false},
      {"nothing typed, remembered", "", "654321", "654321", true},
      {"blanks typed, remembered", " \t ", "654321", "654321", true},
      {"typed over a remembered one", "111111", "654321", "111111", true},
      {"nothing at all", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.connects.clear();
    runtime_.sessions.clear();
    runtime_.remembered.clear();
    // Without a remembered password the entry is left out altogether, rather than stored as an
    // empty string.
    if (!c.remembered.empty()) runtime_.remembered[kId] = c.remembered;
    // An empty case goes through the callback that carries no password, so both ways into the
    // connect are covered.
    if (c.typed.empty()) {
      main_->invoke_connect_to_device("123456789");
    } else {
      main_->invoke_connect_to_device_with_password("123456789", c.typed);
    }
    ASSERT_EQ(runtime_.connects.size(), 1u);
    const RecordingConnectRuntime::Connect& sent = runtime_.connects[0];
    EXPECT_EQ(sent.password, c.sent);
    EXPECT_EQ(sent.keep_password, c.keep);
    // A connect from the form leaves the probe in place; a password submitted from the prompt
    // skips it, as the prompt test shows.
    EXPECT_FALSE(sent.skip_probe);
    EXPECT_FALSE(sent.larvion_mode);
  }
}

TEST_F(ConnectActionsTest, ConnectedSessionIsRaisedNotOpenedAgain) {
  struct Case {
    const char* name;
    std::optional<int> pending;
    bool raised;
  };
  const Case cases[] = {{"no view", std::nullopt, false}, {"view ready", 0, true}, {"view being made", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.sessions.clear();
    views_.views.clear();
    views_.raised.clear();
    auto session = std::make_shared<gui_detail::RemoteSession>();
    session->remote_id = kId;
    session->connected = true;
    // As the gallery's sessions start: no window, no video for one.
    session->window_wanted = false;
    session->video_wanted = false;
    session->larvion_mode = true;
    runtime_.sessions[kId] = session;
    if (c.pending) views_.views[kId] = *c.pending;
    // Raised through the recent-device callback, so that entry is covered too. The reuse of a
    // connected session is not tied to the typed ID form.
    main_->invoke_connect_recent_device(kId);
    EXPECT_TRUE(runtime_.connects.empty());
    // Both wishes are turned on in all three cases, even where nothing can be raised yet. Checking
    // only the raised case would miss a session left without its window or video.
    EXPECT_TRUE(session->window_wanted.load());
    EXPECT_TRUE(session->video_wanted.load());
    EXPECT_EQ(views_.raised.size(), c.raised ? 1u : 0u);
    EXPECT_FALSE(main_->get_id_connecting());
  }
  // A session not connected yet is handed to the runtime again.
  Session()->connected = false;
  // The session of the last loop case is still filed, so it is the connected flag, not the
  // presence of a session, that decides between raising and connecting.
  main_->invoke_connect_to_device(kId);
  EXPECT_EQ(runtime_.connects.size(), 1u);
}

TEST_F(ConnectActionsTest, PromptFromFirstAskToConnected) {
  main_->invoke_connect_to_device(kId);
  EXPECT_TRUE(main_->get_id_connecting());
  // The connect only marks the window busy; the panel opens on this tick, and the busy flag goes
  // down because the user now has to act.
  actions_.SyncCredentialError();
  // No password: the host's password is asked for at once.
  EXPECT_TRUE(main_->get_password_prompt_visible());
  EXPECT_TRUE(main_->get_password_prompt_required());
  EXPECT_FALSE(main_->get_password_prompt_has_error());
  EXPECT_FALSE(main_->get_id_connecting());
  EXPECT_EQ(PromptText(*main_), LocalizeText("input_password", 1));
  EXPECT_FALSE(larvion_->get_password_prompt_visible());

  // A wrong password: busy while it is checked, then the error text.
  main_->invoke_submit_connection_password(" 1111 ", false);
  ASSERT_EQ(runtime_.connects.size(), 2u);
  EXPECT_EQ(runtime_.connects[1].password, "1111");
  EXPECT_TRUE(runtime_.connects[1].skip_probe);
  EXPECT_FALSE(runtime_.connects[1].keep_password);
  EXPECT_FALSE(main_->get_password_prompt_required());
  EXPECT_TRUE(main_->get_password_prompt_verifying());
  EXPECT_TRUE(main_->get_id_connecting());
  EXPECT_TRUE(main_->get_password_prompt_visible());
  runtime_.FailJoin(kId, 1);
  actions_.SyncCredentialError();
  EXPECT_TRUE(main_->get_password_prompt_required());
  EXPECT_FALSE(main_->get_password_prompt_verifying());
  EXPECT_TRUE(main_->get_password_prompt_has_error());
  EXPECT_FALSE(main_->get_id_connecting());
  EXPECT_EQ(PromptText(*main_), "Incorrect password (attempt #1)\nCheck password and server settings");
  // A second failure without a new submission still raises the count to #2, so the number follows
  // the failures reported for the session and not the clicks on the button.
  runtime_.FailJoin(kId, 1);
  actions_.SyncCredentialError();
  EXPECT_EQ(PromptText(*main_), "Incorrect password (attempt #2)\nCheck password and server settings");

  // The right one, to be remembered.
  main_->invoke_submit_connection_password("123456", true);
  ASSERT_EQ(runtime_.connects.size(), 3u);
  EXPECT_EQ(runtime_.connects[2].password, "123456");
  EXPECT_TRUE(runtime_.connects[2].keep_password);
  EXPECT_TRUE(Session()->keep_password.load());
  // Plays the host's acceptance by hand; until the next tick the window knows nothing of it.
  Session()->status = 1;
  Session()->connected = true;
  actions_.SyncCredentialError();
  ExpectIdle();
}

TEST_F(ConnectActionsTest, BadSubmissionsShowTheFieldError) {
  // A session has to exist first, because a submission without one is ignored before it could show
  // an error.
  main_->invoke_connect_to_device(kId);
  actions_.SyncCredentialError();
  struct Case {
    std::string typed;
    int32_t language;
    std::string text;
  };
  // Blanks are trimmed to nothing and seven characters exceed the limit of six, so both ends of
  // the 1-6 range are covered. Language 7 gets the English text and language 0 the Chinese one.
  const Case cases[] = {
      {"", 1, "Please enter a valid 1-6 character password"},
      {"   ", 1, "Please enter a valid 1-6 character password"},
      {"1234567", 7, "Please enter a valid 1-6 character password"},
      {"1234567", 0, "请输入 1～6 位有效连接密码"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    runtime_.language = c.language;
    // Lowered again so that each submission has to raise the error itself.
    main_->set_password_prompt_has_error(false);
    main_->invoke_submit_connection_password(c.typed, true);
    EXPECT_TRUE(main_->get_password_prompt_has_error());
    EXPECT_EQ(PromptText(*main_), c.text);
  }
  // The one connect is the request that opened the prompt, so no refused password reached the
  // runtime. The remember choice passed with them is not stored on the session either.
  EXPECT_EQ(runtime_.connects.size(), 1u);
  EXPECT_FALSE(Session()->keep_password.load());
}

TEST_F(ConnectActionsTest, SubmitWithoutSessionDoesNothing) {
  // The password itself would be accepted, so it is the lack of a session that stops it, and no
  // field error appears for that.
  main_->invoke_submit_connection_password("123456", true);
  EXPECT_TRUE(runtime_.connects.empty());
  EXPECT_FALSE(main_->get_password_prompt_has_error());
}

TEST_F(ConnectActionsTest, FieldIsPrefilledOncePerAppearance) {
  runtime_.remembered[kId] = "abc";
  main_->invoke_connect_to_device(kId);
  // A wrong password brings up the field, which is filled at that moment from the remembered
  // password with the remember box ticked.
  runtime_.FailJoin(kId, 1);
  actions_.SyncCredentialError();
  EXPECT_EQ(std::string(main_->get_password_prompt_password()), "abc");
  EXPECT_TRUE(main_->get_password_prompt_remember());
  // What the user types is not overwritten by the next tick.
  main_->set_password_prompt_password("xy");
  main_->set_password_prompt_remember(false);
  actions_.SyncCredentialError();
  EXPECT_EQ(std::string(main_->get_password_prompt_password()), "xy");
  EXPECT_FALSE(main_->get_password_prompt_remember());

  // Moving to the hub hides it here and prefills the hub's field.
  actions_.prompt().prompt_device = kId;
  actions_.SyncCredentialError();
  EXPECT_FALSE(main_->get_password_prompt_visible());
  EXPECT_TRUE(larvion_->get_password_prompt_visible());
  // The hub's field is filled from the remembered password, not with the "xy" typed in the main
  // window. An appearance on another window counts as a new one.
  EXPECT_EQ(std::string(larvion_->get_password_prompt_password()), "abc");
  // Connected: closed on both windows, and the hub's prompt device is cleared.
  Session()->connected = true;
  actions_.SyncCredentialError();
  EXPECT_FALSE(main_->get_password_prompt_visible());
  EXPECT_FALSE(larvion_->get_password_prompt_visible());
  EXPECT_TRUE(actions_.prompt().prompt_device.empty());
}

TEST_F(ConnectActionsTest, StatusTextsWithoutTheField) {
  runtime_.language = 0;
  // A password is sent along, so the session does not begin by asking for one and the status texts
  // can show without the field.
  main_->invoke_connect_to_device_with_password(kId, "123456");
  const auto session = Session();
  struct Case {
    const char* name;
    int32_t status;
    bool unresponsive, undelivered, delivered;
    uint8_t kind;
    std::string text;
    bool error, busy;
  };
  // Error and busy are set independently: an unresponsive host shows an error while the attempt
  // still runs, whereas the two cases with status 4 show an error and free the button. The same
  // kind 7 gives three different texts, chosen by status and the two join flags.
  const Case cases[] = {
      {"unresponsive", 0, true, false, false, 3, LocalizeText("join_unresponsive", 0), true, true},
      {"checking", 0, false, true, false, 7, LocalizeText("join_checking", 0), false, true},
      {"received", 2, false, false, true, 7, LocalizeText("join_received", 0), false, true},
      {"busy service", 4, false, false, false, 5, LocalizeText("connection_service_busy", 0), true, false},
      {"signed out", 4, false, false, false, 6, LocalizeText("connection_not_authenticated", 0), true, false},
      {"connecting", 0, false, false, false, 7, LocalizeText("p2p_connecting", 0), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->status = c.status;
    {
      // The credential fields are written together under their lock, and the block ends before the
      // tick, so the lock is free again when the tick runs.
      std::lock_guard lock(session->credential.lock);
      session->credential.password_required = false;
      session->credential.remote_unresponsive = c.unresponsive;
      session->credential.join_undelivered = c.undelivered;
      session->credential.join_delivered = c.delivered;
      session->credential.failure_kind = c.kind;
    }
    actions_.SyncCredentialError();
    EXPECT_TRUE(main_->get_password_prompt_visible());
    EXPECT_FALSE(main_->get_password_prompt_required());
    // Two empty texts would compare equal in the next check, so an empty one has to fail here.
    EXPECT_FALSE(PromptText(*main_).empty());
    EXPECT_EQ(PromptText(*main_), c.text);
    EXPECT_EQ(main_->get_password_prompt_has_error(), c.error);
    EXPECT_EQ(main_->get_id_connecting(), c.busy);
  }
}

TEST_F(ConnectActionsTest, ThrottledJoinCountsItsCooldownDown) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // A second ConnectActions with a clock the test moves by hand. The lambda refers to now, which
  // must therefore be declared first, and the Bind below points the main window's callbacks at
  // this object instead of the fixture's.
  ConnectActions actions(runtime_, views_, [&] { return now; });
  actions.Bind(*main_, ConnectActions::kMainWindow);
  runtime_.language = 0;
  main_->invoke_connect_to_device_with_password(kId, "123456");
  // Starts a cooldown of 20 seconds counted from the test's current time.
  runtime_.FailJoin(kId, 4, 20, now);
  const std::string head = "服务端验证过于频繁（冷却约 20 秒），请稍后重试";
  // Builds the expected line by putting the seconds in place of the two characters "%d" in the
  // translated text.
  auto retry = [](int seconds) {
    std::string text = LocalizeText("connection_retry_after", 0);
    return text.replace(text.find("%d"), 2, std::to_string(seconds));
  };
  actions.SyncCredentialError();
  EXPECT_TRUE(main_->get_password_prompt_required());
  EXPECT_TRUE(main_->get_password_prompt_has_error());
  EXPECT_EQ(PromptText(*main_), head + "\n" + retry(20));
  // After 1.5 seconds 18.5 are left, which shows as 19. Rounding down would show 18 and announce
  // the retry too early.
  now += std::chrono::milliseconds(1500);
  actions.SyncCredentialError();
  EXPECT_EQ(PromptText(*main_), head + "\n" + retry(19)) << "whole seconds, rounded up";
  // Now 20.5 seconds have passed, so the retry line is gone. The first line still names 20, since
  // it gives the length of the cooldown and not what is left of it.
  now += std::chrono::seconds(19);
  actions.SyncCredentialError();
  EXPECT_EQ(PromptText(*main_), head);
  // English, and without a retry time from the service.
  runtime_.language = 1;
  // A cooldown of 0 means no retry time is known: the text then names no seconds and has no second
  // line.
  runtime_.FailJoin(kId, 4, 0, now);
  actions.SyncCredentialError();
  EXPECT_EQ(PromptText(*main_), "Server rate limit active, please retry later");
}

// Each device keeps its own cooldown: another device's countdown never
// shows on its panel, and its own first throttle starts one.
TEST_F(ConnectActionsTest, EachDeviceCountsItsOwnCooldown) {
  constexpr char kOther[] = "987654321";
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  ConnectActions actions(runtime_, views_, [&] { return now; });
  actions.Bind(*main_, ConnectActions::kMainWindow);
  auto retry = [](int seconds) {
    std::string text = LocalizeText("connection_retry_after", 1);
    return text.replace(text.find("%d"), 2, std::to_string(seconds));
  };
  // Times add up from step to step. The first device is throttled at 0 for 20 seconds, the other
  // one connects at 5 and shows no line, and at 10 the first has 10 seconds left although its
  // prompt was cancelled in between. At 35 that cooldown is over and the other device starts its
  // own 20.
  const struct Step {
    const char* what;
    const char* device;
    int later_s;
    std::optional<uint32_t> throttle_s;  // the service refuses the join for that long
    int retry_s;  // the retry line's seconds; 0: no line
  } steps[] = {
      {"the first device is throttled", kId, 0, 20, 20},
      {"the other device meanwhile", kOther, 5, std::nullopt, 0},
      {"back to the first device", kId, 5, std::nullopt, 10},
      {"the other device's first throttle", kOther, 25, 20, 20},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    now += std::chrono::seconds(step.later_s);
    // Ends the attempt of the step before, so each step connects anew. The first step has no
    // prompt to cancel.
    if (actions.prompt().prompt_flag) main_->invoke_cancel_password_prompt();
    main_->invoke_connect_to_device_with_password(step.device, "123456");
    if (step.throttle_s) runtime_.FailJoin(step.device, 4, *step.throttle_s, now);
    actions.SyncCredentialError();
    ASSERT_TRUE(main_->get_password_prompt_visible());
    const std::string text = PromptText(*main_);
    // The retry line is whatever follows the first line break; a text without a break has no retry
    // line and is compared as empty.
    const size_t line = text.find('\n');
    EXPECT_EQ(line == std::string::npos ? std::string() : text.substr(line + 1),
              step.retry_s ? retry(step.retry_s) : std::string())
        << text;
  }
}

TEST_F(ConnectActionsTest, CancelAndDismiss) {
  // The session is waiting for a password here, which is not a failure, so closing the panel must
  // leave the session alone.
  main_->invoke_connect_to_device(kId);
  actions_.SyncCredentialError();
  // Dismissal closes only an attempt that ended in failure.
  main_->invoke_close_password_prompt();
  EXPECT_TRUE(views_.closed.empty());
  EXPECT_FALSE(main_->get_id_connecting());
  Session()->status = 4;
  main_->invoke_close_password_prompt();
  // The dismissal closes the device's views, resets the form and hides the panel at once, without
  // waiting for a tick.
  EXPECT_EQ(views_.closed, std::vector<std::string>{kId});
  EXPECT_EQ(views_.form_resets, 1);
  EXPECT_FALSE(main_->get_password_prompt_visible());

  runtime_.sessions.clear();
  main_->invoke_connect_to_device(kId);
  actions_.SyncCredentialError();
  // Cancelling needs no failure: this new session is still waiting for its password and is ended
  // all the same. The counts go to two because the dismissal above already added one to each.
  main_->invoke_cancel_password_prompt();
  EXPECT_EQ(views_.closed.size(), 2u);
  EXPECT_EQ(views_.form_resets, 2);
  ExpectIdle();
}

TEST_F(ConnectActionsTest, BusyWhilePresenceProbeRuns) {
  // The connect now starts with a probe and creates no session yet, so the busy state has to come
  // from the probe and must survive a tick that finds no session.
  runtime_.probe_first = true;
  main_->invoke_connect_to_device_with_password(kId, "123456");
  EXPECT_TRUE(main_->get_id_connecting());
  actions_.SyncCredentialError();
  EXPECT_TRUE(main_->get_id_connecting());
  EXPECT_TRUE(actions_.prompt().prompt_flag);
  // The probe ended without a session (the device is offline): the
  // runtime's text shows under the form, once.
  runtime_.probe_active = false;
  runtime_.error = "Gerät offline";
  actions_.SyncCredentialError();
  ExpectIdle();
  EXPECT_EQ(ErrorText(), "Gerät offline");
  // The tick takes the error out of the runtime. If it stayed there, the next tick would write it
  // again under a form the user has cleared.
  EXPECT_EQ(runtime_.error, std::nullopt);
  main_->set_connect_error_text("");
  actions_.SyncCredentialError();
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(ConnectActionsTest, ReconnectWaitsForTheOldSessionsCleanup) {
  main_->invoke_connect_to_device(kId);
  actions_.SyncCredentialError();
  ASSERT_TRUE(main_->get_password_prompt_visible());
  // Connecting again after a failure: the runtime closes the old session and
  // replays the connect once its clean-up is done.
  Session()->status = 4;
  Session()->closing = true;
  // As long as the device is listed here its clean-up is running, and the prompt flag and busy
  // state must hold although the old session has failed and is closing.
  runtime_.cleanups.insert(kId);
  main_->invoke_connect_to_device(kId);
  actions_.SyncCredentialError();
  EXPECT_TRUE(actions_.prompt().prompt_flag);
  EXPECT_TRUE(main_->get_id_connecting());
  runtime_.cleanups.clear();
  runtime_.sessions.erase(kId);
  // Plays the runtime's replay directly, without the window's callback. The tick must pick up the
  // new session by itself and ask for its password.
  runtime_.ConnectTo(kId, "", false, true, false);
  actions_.SyncCredentialError();
  EXPECT_TRUE(main_->get_password_prompt_visible());
  EXPECT_TRUE(main_->get_password_prompt_required());
}

TEST_F(ConnectActionsTest, NothingIsWrittenWhileNothingIsShown) {
  for (int i = 0; i < 3; ++i) actions_.SyncCredentialError();
  // With no prompt open the busy flag belongs to whoever set it last, so a tick that finds nothing
  // to show must not lower it.
  main_->set_id_connecting(true);  // the value another writer left
  actions_.SyncCredentialError();
  EXPECT_TRUE(main_->get_id_connecting());
  main_->invoke_connect_to_device(kId);
  actions_.SyncCredentialError();
  // The session vanishes under an open prompt, and the next tick has to hide the panel and free
  // the button once.
  runtime_.sessions.clear();
  actions_.SyncCredentialError();
  EXPECT_FALSE(main_->get_password_prompt_visible());
  EXPECT_FALSE(main_->get_id_connecting());
  // Hidden once; later ticks leave the window alone again.
  main_->set_id_connecting(true);
  actions_.SyncCredentialError();
  EXPECT_TRUE(main_->get_id_connecting());
}

// A switch is stored under the number the window sends. When the store is refused, only the window
// that switched shows the notice.
TEST_F(ConnectActionsTest, TheConnectionModeIsStoredUnlessIpOnlyIsForced) {
  const std::string notice = "Could not save the connection mode; the next start may not restore it.";
  struct Case {
    const char* name;
    bool id_allowed;
    int mode;
    int store_result;
    bool from_larvion;
    std::vector<int32_t> stores;
    std::string notice;
  };
  // The last case would also refuse the store with -1, so an attempt to store despite the forced
  // IP mode would show up both in the log and as a notice.
  const std::vector<Case> cases = {
      {"IP mode stored", true, 1, 0, false, {1}, ""},
      {"ID mode stored", true, 0, 0, true, {0}, ""},
      {"store refused on the main window", true, 1, -1, false, {1}, notice},
      {"store refused on the Larvion window", true, 0, -1, true, {0}, notice},
      {"IP-direct-only forced", false, 0, -1, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.id_allowed = c.id_allowed;
    runtime_.mode_store_result = c.store_result;
    runtime_.mode_stores.clear();
    // Both windows are cleared, so a notice from an earlier case cannot be mistaken for one on the
    // wrong window.
    main_->set_notice_text("");
    larvion_->set_notice_text("");
    ui::MainWindow& raising = c.from_larvion ? *larvion_ : *main_;
    ui::MainWindow& other = c.from_larvion ? *main_ : *larvion_;
    raising.invoke_connection_mode_changed(c.mode);
    EXPECT_EQ(runtime_.mode_stores, c.stores);
    EXPECT_EQ(std::string(raising.get_notice_text()), c.notice);
    EXPECT_EQ(std::string(other.get_notice_text()), "") << "only the window that switched";
  }
}

TEST_F(ConnectActionsTest, DisconnectEndsAConnectedSessionOrTheLanPeers) {
  // Files one session with the given status and closing flag. A peer name, when given, is recorded
  // for the session's ID, so several sessions can belong to one LAN peer.
  const auto add = [&](const std::string& id, int32_t status, bool closing, const std::string& lan_peer) {
    auto session = std::make_shared<gui_detail::RemoteSession>();
    session->remote_id = id;
    session->status = status;
    session->closing = closing;
    runtime_.sessions[id] = session;
    if (!lan_peer.empty()) runtime_.lan_peers[id] = lan_peer;
  };
  struct Case {
    const char* name;
    std::string key;
    bool lan_service;
    std::vector<std::string> closed;
  };
  // A plain device ID needs a session with status 1 that is not closing. A "lan-peer:" key finds
  // the peer's session that is not closing, even while it still connects: peer-a skips lan/1 and
  // ends lan/2, and peer-b ends lan/3. With the LAN service off the prefix has no meaning and the
  // whole key is looked up as an ID.
  const std::vector<Case> cases = {
      {"connected session", kId, true, {kId}},
      {"session still connecting", "111111111", true, {}},
      {"closing session", "222222222", true, {}},
      {"unknown device", "333333333", true, {}},
      {"LAN peer, the first session not closing", "lan-peer:peer-a", true, {"lan/2"}},
      {"LAN peer of a connecting session", "lan-peer:peer-b", true, {"lan/3"}},
      {"unknown LAN peer", "lan-peer:peer-c", true, {}},
      {"LAN peer without LAN service: the whole key is a device ID", "lan-peer:peer-a", false, {}},
      {"LAN key filed as a device ID without LAN service", "lan-peer:filed", false, {"lan-peer:filed"}},
  };
  int synced = 0;
  // Counts how often the device list is asked to follow; a key that ends nothing must not trigger
  // it.
  actions_.SetDeviceListSync([&] { ++synced; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.sessions.clear();
    runtime_.lan_peers.clear();
    add(kId, 1, false, "");
    add("111111111", 0, false, "");
    add("222222222", 1, true, "");
    add("lan/1", 1, true, "peer-a");
    add("lan/2", 1, false, "peer-a");
    add("lan/3", 0, false, "peer-b");
    add("lan-peer:filed", 1, false, "");
    runtime_.lan_service = c.lan_service;
    views_.closed.clear();
    synced = 0;
    main_->invoke_disconnect_remote_session(c.key);
    EXPECT_EQ(views_.closed, c.closed);
    EXPECT_EQ(synced, c.closed.empty() ? 0 : 1) << "the device list follows a disconnect";
  }
  // The Larvion window's disconnect is the same.
  views_.closed.clear();
  // Works on the sessions the last case filed. The LAN service is still off then, which makes no
  // difference to a plain device ID.
  larvion_->invoke_disconnect_remote_session(kId);
  EXPECT_EQ(views_.closed, std::vector<std::string>{kId});
}

TEST_F(ConnectActionsTest, FormatCallbackAnswers) {
  // The callback returns its text to the window, which can pass what was typed as it is:
  // full-width digits come back as grouped ASCII ones.
  const std::string shown = main_->invoke_format_device_id(kFullWidthId);
  EXPECT_EQ(shown, "123 456 789");
}

}  // namespace
}  // namespace brennvale
