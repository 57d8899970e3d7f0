// The connect page's IP mode against the recording runtime, with the
// generated main windows held in memory: the answers of the address
// connect and of the LAN prompt's preparation, the password submit and its
// host key, cancelling, and the prompt following the dial to its end.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/main_window/connect_actions.h"
#include "gui/main_window/testing/connect_runtime.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale {
namespace {

using testing::RecordingConnectRuntime;
using testing::RecordingConnectViewServices;

// A 64-character key. The tests pass it to EndDial as the key the host presented, then expect it
// in the prompt's fingerprint and in the accepted_key of the next dial.
const std::string kHostKey(64, 'c');

// Two windows share one ConnectActions and one runtime, so a dial begun in either can make the
// other busy. The tests call the windows' invoke_ methods, read what the recording runtime was
// asked to do, write the dial's outcome into the runtime by hand, and then call SyncLanDial to
// carry that outcome to the windows. gtest builds a new fixture for each test, so state only
// carries over between the rows of a table inside one test.
class ConnectActionsLanTest : public ::testing::Test {
 protected:
  ConnectActionsLanTest() {
    main_ = ui::MainWindow::create(factory_);
    larvion_ = ui::MainWindow::create(factory_);
    // Dials from this window are expected to carry larvion_mode. The main window is left as
    // created, and its dials are expected not to.
    larvion_->set_larvion_mode(true);
    actions_.Bind(*main_, ConnectActions::kMainWindow);
    actions_.Bind(*larvion_, ConnectActions::kLarvionWindow);
    // The markup's LAN connect, recorded.
    Backend(*main_).SetHandler("", "connect_lan_endpoint", [this](std::span<const ui::Value> args) {
      lan_endpoint_calls_.push_back(ui::As<std::string>(args[0]) + "|" + ui::As<std::string>(args[1]));
      return ui::Value{};
    });
  }
  // The cast is to a reference, so a window built on another kind of backend throws std::bad_cast
  // here instead of yielding a null pointer.
  static ui::MemoryBackend& Backend(ui::MainWindow& window) {
    return dynamic_cast<ui::MemoryBackend&>(window.backend());
  }
  // The dial the runtime made last ends as the LAN manager reports it.
  void EndDial(const std::string& reason, const std::string& host_key = "") {
    // Without a dial there is nothing to end, and the writes below would go through an empty
    // value. ASSERT returns from this helper only, not from the calling test.
    ASSERT_TRUE(runtime_.lan_dial);
    // Only the runtime's record of the dial changes here. The windows show nothing of it until the
    // test calls SyncLanDial.
    runtime_.lan_dial->closed = true;
    runtime_.lan_dial->close_reason = reason;
    runtime_.lan_dial->host_key = host_key;
  }

  ui::MemoryBackendFactory factory_;
  RecordingConnectRuntime runtime_;
  RecordingConnectViewServices views_;
  ConnectActions actions_{runtime_, views_};
  std::shared_ptr<ui::MainWindow> main_;
  std::shared_ptr<ui::MainWindow> larvion_;
  std::vector<std::string> lan_endpoint_calls_;
};

TEST_F(ConnectActionsLanTest, AddressConnectAnswersAndDials) {
  // One connect from the main window: the input, the state it meets, the text it must answer and
  // the dial it must make. An empty answer means the dial was started.
  struct Case {
    const char* name;
    std::string address;
    std::string password;
    std::string answer;
    // The dial made: host, port, password; none when host is empty.
    std::string host;
    // Stays 0 in refused rows, where it is never compared because the loop moves on once it has
    // seen that no dial was made.
    int32_t port = 0;
    std::string sent;
    bool other_prompt_open = false;
    bool dial_pending = false;
    bool ready = true;
    std::string lan_error;
  };
  const Case cases[] = {
      {"private without password", "192.168.1.20", "", "", "192.168.1.20", 52888, "", false, false, true, ""},
      {"surrounding blanks and a port", " \t10.0.0.2:6000\n", "", "", "10.0.0.2", 6000, "", false, false, true, ""},
      {"private IPv6 with a zone", "[fe80::1%4]:9000", "", "", "fe80::1%4", 9000, "", false, false, true, ""},
      {"public needs a password", "203.0.113.5", "", "NEED_PASSWORD", "", 0, "", false, false, true, ""},
      {"a blank password is none", "203.0.113.5", "  ", "NEED_PASSWORD", "", 0, "", false, false, true, ""},
      {"a host name needs one too", "studio-mac.local", "", "NEED_PASSWORD", "", 0, "", false, false, true, ""},
      {"public with a password", "203.0.113.5", " abc123 ", "", "203.0.113.5", 52888, "abc123", false, false, true,
       ""},
      {"loopback is no LAN endpoint", "127.0.0.1", "", "Invalid LAN endpoint", "", 0, "", false, false, true, ""},
      {"not an address", "studio mac", "abc123", "Invalid LAN endpoint", "", 0, "", false, false, true, ""},
      {"empty", "", "", "Invalid LAN endpoint", "", 0, "", false, false, true, ""},
      {"bad port", "10.0.0.2:70000", "", "Invalid LAN port", "", 0, "", false, false, true, ""},
      {"other window's prompt", "192.168.1.20", "", "Busy", "", 0, "", true, false, true, ""},
      {"a dial is pending", "192.168.1.20", "", "Busy", "", 0, "", false, true, true, ""},
      {"service down with its text", "192.168.1.20", "", "LAN listener failed", "", 0, "", false, false, false,
       "LAN listener failed"},
      {"service starting", "192.168.1.20", "", "Busy", "", 0, "", false, false, false, ""},
      {"busy comes before the address check", "nonsense!", "", "Busy", "", 0, "", false, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows run on the same windows and runtime, so whatever an earlier row may have changed is
    // set again before the connect.
    runtime_.lan_connects.clear();
    runtime_.lan_ready = c.ready;
    runtime_.lan_error = c.lan_error;
    runtime_.lan_dial.reset();
    // A pending dial has two halves, the runtime's dial and the window's pending flag set further
    // down. Both are set so that the row meets the state a real dial would leave.
    if (c.dial_pending) runtime_.lan_dial = ConnectRuntime::LanDialState{"lan/earlier", false, false, "", "", ""};
    // A leftover that is not empty, so the empty accepted_key expected below shows that an old key
    // was kept out of the dial, not merely that there was none.
    runtime_.accepted_key = "stale";
    larvion_->set_lan_password_prompt_open(c.other_prompt_open);
    main_->set_lan_dial_pending(c.dial_pending);

    EXPECT_EQ(std::string(main_->invoke_connect_remote(c.address, c.password)), c.answer);
    // A refused connect must reach neither the runtime nor the pending flag. The flag is compared
    // with the row's own value because it is already true in the rows that start with a dial
    // pending.
    if (c.host.empty()) {
      EXPECT_TRUE(runtime_.lan_connects.empty());
      EXPECT_EQ(main_->get_lan_dial_pending(), c.dial_pending);
      continue;
    }
    ASSERT_EQ(runtime_.lan_connects.size(), 1u);
    const RecordingConnectRuntime::LanConnect& made = runtime_.lan_connects[0];
    EXPECT_EQ(made.host, c.host);
    EXPECT_EQ(made.port, c.port);
    EXPECT_EQ(made.password, c.sent);
    // The address connect has no "remember" argument, so keeping follows from the password itself:
    // "abc123" is sent to be kept, and an empty one is not.
    EXPECT_EQ(made.keep_password, !c.sent.empty());
    EXPECT_FALSE(made.larvion_mode);
    EXPECT_EQ(made.accepted_key, "") << "an earlier accepted key is not used for a new address";
    EXPECT_TRUE(main_->get_lan_dial_pending());
  }
}

// An open prompt blocks the other window, as the table above shows for the main window, but not
// the window that owns it. The pending flag is set only on the window that dialled, while the
// other one is still answered "Busy".
TEST_F(ConnectActionsLanTest, TheLarvionWindowDialsAsItselfAndIsNotBusyWithItsOwnPrompt) {
  larvion_->set_lan_password_prompt_open(true);
  EXPECT_EQ(std::string(larvion_->invoke_connect_remote("192.168.1.20", "abc123")), "");
  ASSERT_EQ(runtime_.lan_connects.size(), 1u);
  EXPECT_TRUE(runtime_.lan_connects[0].larvion_mode);
  EXPECT_TRUE(larvion_->get_lan_dial_pending());
  EXPECT_FALSE(main_->get_lan_dial_pending());
  // The main window's own connect waits for that dial.
  EXPECT_EQ(std::string(main_->invoke_connect_lan("192.168.1.21", false)), "Busy");
}

TEST_F(ConnectActionsLanTest, AFailingDialAnswersItsText) {
  // Makes the runtime refuse the dial as it is requested, so the reason comes back as the
  // connect's answer and no later sync is involved.
  runtime_.dial_error = "LAN connection limit reached";
  EXPECT_EQ(std::string(main_->invoke_connect_remote("192.168.1.20", "abc123")), "LAN connection limit reached");
  EXPECT_FALSE(main_->get_lan_dial_pending());
}

// Preparing checks the address and fills the prompt without dialling. A refused address must leave
// the endpoint, host and port fields as they were.
TEST_F(ConnectActionsLanTest, PreparingThePromptFillsItsFields) {
  struct Case {
    std::string address;
    std::string answer;
    std::string endpoint_text;
    std::string host;
    std::string port;
  };
  // The endpoint text keeps the brackets an IPv6 address needs before a port, while the host field
  // drops them: "[fd00::5]:7000" gives "fd00::5" and "7000". Names are lowercased and lose their
  // final dot. "host:" has a colon with no port after it, which is an error and does not fall back
  // to 52888.
  const Case cases[] = {
      {"192.168.1.20", "", "192.168.1.20:52888", "192.168.1.20", "52888"},
      {"[fd00::5]:7000", "", "[fd00::5]:7000", "fd00::5", "7000"},
      {"Studio-Mac.local.", "", "studio-mac.local:52888", "studio-mac.local", "52888"},
      {"studio mac", "Invalid LAN endpoint", "", "", ""},
      {"host:", "Invalid LAN port", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The three fields a success fills start empty, so a refused row shows that nothing was
    // written. The three fields a success clears start with old values, so a good row shows that
    // they were really reset.
    main_->set_lan_prompt_endpoint_text("");
    main_->set_lan_prompt_host("");
    main_->set_lan_prompt_port("");
    main_->set_lan_prompt_fingerprint("left over");
    main_->set_lan_prompt_lockout_seconds(9);
    main_->set_lan_connect_error("InvalidCredentials");
    EXPECT_EQ(std::string(main_->invoke_connect_lan(c.address, true)), c.answer);
    EXPECT_EQ(std::string(main_->get_lan_prompt_endpoint_text()), c.endpoint_text);
    EXPECT_EQ(std::string(main_->get_lan_prompt_host()), c.host);
    EXPECT_EQ(std::string(main_->get_lan_prompt_port()), c.port);
    if (c.answer.empty()) {
      EXPECT_EQ(std::string(main_->get_lan_prompt_fingerprint()), "");
      EXPECT_EQ(main_->get_lan_prompt_lockout_seconds(), 0);
      EXPECT_EQ(std::string(main_->get_lan_connect_error()), "");
    }
  }
  EXPECT_TRUE(runtime_.lan_connects.empty()) << "the prompt dials only once the password is submitted";

  // With the prompt open in the Larvion window the main window is busy. The Larvion window is not
  // held up by its own prompt, so its call further down gets as far as the service check and
  // answers with the listener's error.
  larvion_->set_lan_password_prompt_open(true);
  EXPECT_EQ(std::string(main_->invoke_connect_lan("192.168.1.20", false)), "Busy");
  runtime_.lan_ready = false;
  runtime_.lan_error = "LAN listener failed";
  EXPECT_EQ(std::string(larvion_->invoke_connect_lan("192.168.1.20", false)), "LAN listener failed");
}

TEST_F(ConnectActionsLanTest, TheOpenPromptCountsTheEndpointsBackOffDown) {
  // The runtime keeps the wait in seconds under the endpoint's "host:port" text, so the prompt's
  // host and port fields must combine into this same key for the wait to be found.
  runtime_.lan_retry_after["192.168.1.20:6000"] = 30;
  ASSERT_EQ(std::string(main_->invoke_connect_lan("192.168.1.20:6000", false)), "");
  EXPECT_EQ(main_->get_lan_prompt_lockout_seconds(), 30) << "known when the prompt opens";
  main_->set_lan_password_prompt_open(true);
  // The runtime's value drops by one second, but the window still shows 30 until the sync reads it
  // again.
  runtime_.lan_retry_after["192.168.1.20:6000"] = 29;
  actions_.SyncLanPromptLockout();
  EXPECT_EQ(main_->get_lan_prompt_lockout_seconds(), 29);
  runtime_.lan_retry_after.clear();
  actions_.SyncLanPromptLockout();
  EXPECT_EQ(main_->get_lan_prompt_lockout_seconds(), 0) << "the back-off ended";

  // A wait is stored again so that the zeros expected below come from the unreadable port and the
  // closed prompt, not from a missing entry.
  runtime_.lan_retry_after["192.168.1.20:6000"] = 12;
  main_->set_lan_prompt_port("not a port");
  actions_.SyncLanPromptLockout();
  EXPECT_EQ(main_->get_lan_prompt_lockout_seconds(), 0) << "an unreadable port";
  main_->set_lan_prompt_port("6000");
  main_->set_lan_password_prompt_open(false);
  // The port is valid again and the 12 second wait still stands, so only the closed prompt can
  // bring this 5 down to 0.
  main_->set_lan_prompt_lockout_seconds(5);
  actions_.SyncLanPromptLockout();
  EXPECT_EQ(main_->get_lan_prompt_lockout_seconds(), 0) << "a closed prompt";
}

TEST_F(ConnectActionsLanTest, AKeptPasswordFillsThePromptAndGoesOnlyToItsHostIdentity) {
  // Differs from kHostKey, so the dial's key can be traced to the remembered entry alone.
  const std::string kept_key(64, 'k');
  runtime_.remembered_lan["192.168.1.20:6000"] = {"abc123", kept_key};
  // With false as the second argument the prompt is prepared without the kept password; the same
  // call with true, further down, fills it in and ticks "remember".
  ASSERT_EQ(std::string(main_->invoke_connect_lan("192.168.1.20:6000", false)), "");
  EXPECT_EQ(std::string(main_->get_lan_prompt_password()), "") << "not asked for the kept password";
  EXPECT_FALSE(main_->get_lan_prompt_remember());

  ASSERT_EQ(std::string(main_->invoke_connect_lan("192.168.1.20:6000", true)), "");
  EXPECT_EQ(std::string(main_->get_lan_prompt_password()), "abc123");
  EXPECT_TRUE(main_->get_lan_prompt_remember());
  // The submit passes no key. The identity stored with the password has to be remembered from the
  // preparation and added to the dial.
  main_->invoke_submit_lan_password("192.168.1.20", "6000", "abc123", true);
  ASSERT_EQ(runtime_.lan_connects.size(), 1u);
  EXPECT_EQ(runtime_.lan_connects[0].accepted_key, kept_key) << "the dial pins the identity the password was kept for";
  EXPECT_EQ(runtime_.lan_connects[0].password, "abc123");

  // The submitted dial is still pending and would make the next preparation answer "Busy".
  runtime_.lan_dial.reset();
  // Emptied by hand, so the checks below show that an endpoint with no remembered entry gets
  // nothing filled in.
  main_->set_lan_prompt_password("");
  main_->set_lan_prompt_remember(false);
  ASSERT_EQ(std::string(main_->invoke_connect_lan("192.168.1.21", true)), "");
  EXPECT_EQ(std::string(main_->get_lan_prompt_password()), "") << "nothing kept for another endpoint";
  EXPECT_FALSE(main_->get_lan_prompt_remember());
}

TEST_F(ConnectActionsLanTest, SubmittingThePasswordDialsWithTheKeyThePromptShows) {
  ASSERT_EQ(std::string(main_->invoke_connect_lan("192.168.1.20:6000", false)), "");
  main_->invoke_submit_lan_password("192.168.1.20", "6000", "abc123", true);
  ASSERT_EQ(runtime_.lan_connects.size(), 1u);
  EXPECT_EQ(runtime_.lan_connects[0].host, "192.168.1.20");
  EXPECT_EQ(runtime_.lan_connects[0].port, 6000);
  EXPECT_EQ(runtime_.lan_connects[0].password, "abc123");
  EXPECT_TRUE(runtime_.lan_connects[0].keep_password);
  EXPECT_EQ(runtime_.lan_connects[0].accepted_key, "");
  EXPECT_TRUE(main_->get_lan_dial_pending());
  EXPECT_EQ(std::string(main_->get_lan_connect_error()), "");

  // First contact: the host presents its key, the prompt shows it with the
  // password kept, and submitting again accepts that key.
  main_->set_lan_password_prompt_open(true);
  // Emptied so that the "abc123" expected after the sync can only come from what was submitted for
  // the dial, not from text still standing in the field.
  main_->set_lan_prompt_password("");
  // The refusal carries a key, so the sync shows it as the fingerprint and leaves the error text
  // empty: this asks the user to accept a key and does not report a failure.
  EndDial("HostKeyChanged", kHostKey);
  actions_.SyncLanDial();
  EXPECT_FALSE(main_->get_lan_dial_pending());
  EXPECT_TRUE(main_->get_lan_password_prompt_open());
  EXPECT_EQ(std::string(main_->get_lan_prompt_fingerprint()), kHostKey);
  EXPECT_EQ(std::string(main_->get_lan_prompt_password()), "abc123");
  EXPECT_TRUE(main_->get_lan_prompt_remember());
  EXPECT_EQ(std::string(main_->get_lan_prompt_endpoint_text()), "192.168.1.20:6000");
  EXPECT_EQ(std::string(main_->get_lan_connect_error()), "");

  // The same endpoint and password again, this time under the key on display. Only "remember"
  // differs, and the dial must take this submit's value over the true of the first one.
  main_->invoke_submit_lan_password("192.168.1.20", "6000", "abc123", false);
  ASSERT_EQ(runtime_.lan_connects.size(), 2u);
  EXPECT_EQ(runtime_.lan_connects[1].accepted_key, kHostKey);
  EXPECT_FALSE(runtime_.lan_connects[1].keep_password);
  EXPECT_EQ(std::string(main_->get_lan_prompt_fingerprint()), "") << "the key is accepted";
  EXPECT_TRUE(main_->get_lan_dial_pending());

  // The host takes the password: the prompt closes.
  runtime_.lan_dial->connected = true;
  actions_.SyncLanDial();
  EXPECT_FALSE(main_->get_lan_dial_pending());
  EXPECT_FALSE(main_->get_lan_password_prompt_open());
  EXPECT_EQ(std::string(main_->get_lan_prompt_password()), "");
  // -1 means that no window owns a dial any more.
  EXPECT_EQ(actions_.lan().window, -1);
}

// The key accepted in the prompt is not pinned until a password is taken:
// a retry of the same endpoint after a refused password dials under it
// again, another endpoint or a freshly prepared prompt does not.
TEST_F(ConnectActionsLanTest, ARetryAfterARefusedPasswordKeepsTheAcceptedKey) {
  // Each row plays the same first two dials, one that brings the host's key and one refused for
  // its password, and differs only in how the third is made.
  struct Case {
    const char* name;
    const char* retry_host;
    bool prepare_again;
    std::string expected_key;
  };
  const std::vector<Case> cases = {
      {"same endpoint", "192.168.1.20", false, kHostKey},
      {"another host", "192.168.1.21", false, ""},
      {"prompt prepared again", "192.168.1.20", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before ends with its third dial still pending, which would make this row's
    // preparation answer "Busy".
    runtime_.lan_dial.reset();
    runtime_.lan_connects.clear();
    ASSERT_EQ(std::string(main_->invoke_connect_lan("192.168.1.20:6000", false)), "");
    main_->invoke_submit_lan_password("192.168.1.20", "6000", "abc123", false);
    EndDial("HostKeyChanged", kHostKey);
    actions_.SyncLanDial();
    // Submitting while the fingerprint is shown accepts the key, so this second dial must already
    // carry it.
    main_->invoke_submit_lan_password("192.168.1.20", "6000", "wrong1", false);
    ASSERT_EQ(runtime_.lan_connects.size(), 2u);
    EXPECT_EQ(runtime_.lan_connects[1].accepted_key, kHostKey);
    EndDial("InvalidCredentials");
    actions_.SyncLanDial();
    EXPECT_EQ(std::string(main_->get_lan_connect_error()), "InvalidCredentials");
    // The fingerprint is empty again at this point, so a key in the third dial has to come from
    // what was accepted earlier and not from the prompt's field.
    EXPECT_EQ(std::string(main_->get_lan_prompt_fingerprint()), "");

    // Preparing the prompt starts afresh even for the same endpoint, so the key accepted before it
    // must be forgotten.
    if (c.prepare_again) {
      ASSERT_EQ(std::string(main_->invoke_connect_lan("192.168.1.20:6000", false)), "");
    }
    // The port stays 6000 in all rows, so a changed host alone is enough to drop the accepted key.
    main_->invoke_submit_lan_password(c.retry_host, "6000", "abc123", false);
    ASSERT_EQ(runtime_.lan_connects.size(), 3u);
    EXPECT_EQ(runtime_.lan_connects[2].accepted_key, c.expected_key);
    EXPECT_TRUE(main_->get_lan_dial_pending());
    EXPECT_EQ(std::string(main_->get_lan_connect_error()), "");
  }
}

// This dial came from the address connect, with no prompt prepared. The sync therefore has to open
// the prompt and fill its host and port from the dial, including the default 52888 that the
// address left out.
TEST_F(ConnectActionsLanTest, ARefusedDialShowsItsReasonInThePrompt) {
  ASSERT_EQ(std::string(larvion_->invoke_connect_remote("10.0.0.2", "abc123")), "");
  EndDial("InvalidCredentials");
  actions_.SyncLanDial();
  EXPECT_TRUE(larvion_->get_lan_password_prompt_open());
  EXPECT_FALSE(main_->get_lan_password_prompt_open()) << "only the window that dialled";
  EXPECT_EQ(std::string(larvion_->get_lan_connect_error()), "InvalidCredentials");
  EXPECT_EQ(std::string(larvion_->get_lan_prompt_fingerprint()), "");
  EXPECT_EQ(std::string(larvion_->get_lan_prompt_host()), "10.0.0.2");
  EXPECT_EQ(std::string(larvion_->get_lan_prompt_port()), "52888");
  EXPECT_EQ(actions_.lan().error, "InvalidCredentials");

  // Shown once: the user may close the prompt without it opening again.
  larvion_->set_lan_password_prompt_open(false);
  // The runtime still holds the same closed dial, so this sync would open the prompt again if the
  // ending had not been marked as handled.
  actions_.SyncLanDial();
  EXPECT_FALSE(larvion_->get_lan_password_prompt_open());
}

// A dial that failed to connect is named by the code the prompt words,
// without the transport's detail; only a code that begins with it is cut.
TEST_F(ConnectActionsLanTest, AFailedConnectionIsShownByItsCodeAlone) {
  struct Case {
    std::string reason;
    std::string shown;
  };
  // The first row is cut at the colon, leaving "ConnectionFailed". The last contains the code but
  // does not begin with it, so it is shown whole.
  const Case cases[] = {
      {"ConnectionFailed: Connection refused", "ConnectionFailed"},
      {"ConnectionFailed", "ConnectionFailed"},
      {"xConnectionFailed", "xConnectionFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_EQ(std::string(main_->invoke_connect_remote("10.0.0.2", "abc123")), "");
    EndDial(c.reason);
    actions_.SyncLanDial();
    EXPECT_TRUE(main_->get_lan_password_prompt_open());
    EXPECT_EQ(std::string(main_->get_lan_connect_error()), c.shown);
    EXPECT_EQ(actions_.lan().error, c.shown);

    // The prompt's retry refused at once is named the same way.
    runtime_.dial_error = c.reason;
    // The refusal comes back during the submit itself, without SyncLanDial, so the shortening has
    // to happen on this path too.
    main_->invoke_submit_lan_password("10.0.0.2", "52888", "abc123", false);
    // Cleared before the next row, whose connect must be able to start a dial.
    runtime_.dial_error.clear();
    EXPECT_EQ(std::string(main_->get_lan_connect_error()), c.shown);
    EXPECT_EQ(actions_.lan().error, c.shown);
  }
}

TEST_F(ConnectActionsLanTest, SubmitErrorsAreShownAndDialNothing) {
  struct Case {
    std::string port;
    std::string dial_error;
    std::string shown;
  };
  // Port 0 and a port that is not a number are refused before the runtime is asked. In the last
  // row the endpoint is good and the runtime itself refuses.
  const Case cases[] = {
      {"0", "", "Invalid LAN port"},
      {"port", "", "Invalid LAN port"},
      {"52888", "LAN password is not ready", "LAN password is not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port + " " + c.dial_error);
    runtime_.dial_error = c.dial_error;
    runtime_.lan_connects.clear();
    main_->invoke_submit_lan_password("192.168.1.20", c.port, "abc123", false);
    EXPECT_EQ(std::string(main_->get_lan_connect_error()), c.shown);
    EXPECT_FALSE(main_->get_lan_dial_pending());
    // The recording runtime notes a request even when it refuses it, so the last row counts one
    // connect and the bad ports count none. In no row is a dial left pending.
    EXPECT_EQ(runtime_.lan_connects.size(), c.dial_error.empty() ? 0u : 1u);
  }
}

TEST_F(ConnectActionsLanTest, CancellingDropsThePendingDial) {
  // Cancelling without a dial must not reach the runtime, so its cancel counter stays at 0.
  main_->invoke_cancel_lan_password();
  EXPECT_EQ(runtime_.lan_cancels, 0) << "nothing pending";

  ASSERT_EQ(std::string(main_->invoke_connect_remote("192.168.1.20", "abc123")), "");
  // An error text is put in while the dial is pending, to show that cancelling clears it along
  // with the dial.
  main_->set_lan_connect_error("ConnectionTimeout");
  main_->invoke_cancel_lan_password();
  EXPECT_EQ(runtime_.lan_cancels, 1);
  EXPECT_FALSE(main_->get_lan_dial_pending());
  EXPECT_EQ(std::string(main_->get_lan_connect_error()), "");
  EXPECT_EQ(actions_.lan().window, -1);
  EXPECT_EQ(runtime_.accepted_key, "");
  // Nothing follows the dropped dial, and the next connect is not busy.
  actions_.SyncLanDial();
  // The sync after a cancel must treat the dial as gone. It must not open the prompt the way it
  // does for a dial that was refused.
  EXPECT_FALSE(main_->get_lan_password_prompt_open());
  EXPECT_EQ(std::string(main_->invoke_connect_remote("192.168.1.20", "abc123")), "");
}

TEST_F(ConnectActionsLanTest, TheConnectButtonInIpModeDialsTheAddress) {
  // This flag decides what the connect button does with its text: dial it as an address, or
  // connect to it as a device ID.
  main_->set_ip_connection_mode(true);
  main_->set_connect_error_text("old");
  main_->invoke_connect_to_device_with_password("192.168.1.20", "abc123");
  ASSERT_EQ(runtime_.lan_connects.size(), 1u);
  EXPECT_EQ(runtime_.lan_connects[0].password, "abc123");
  EXPECT_EQ(std::string(main_->get_connect_error_text()), "");
  EXPECT_TRUE(runtime_.connects.empty()) << "no device-ID connect";
  EXPECT_TRUE(lan_endpoint_calls_.empty());

  // A host that needs a password, and an address refused: the window's own
  // LAN connect takes over, to open its prompt or word the refusal.
  runtime_.lan_dial.reset();
  // This address would be answered with NEED_PASSWORD and the next with "Invalid LAN endpoint".
  // Neither dials, and both are passed on to the markup's connect_lan_endpoint, which the fixture
  // records.
  main_->invoke_connect_to_device("203.0.113.5");
  main_->invoke_connect_to_device("studio mac");
  EXPECT_EQ(lan_endpoint_calls_, (std::vector<std::string>{"203.0.113.5|", "studio mac|"}));
  // Still the one dial from the first click, so neither of the two handed-over addresses reached
  // the runtime.
  EXPECT_EQ(runtime_.lan_connects.size(), 1u);

  // In ID mode the same button connects by ID.
  main_->set_ip_connection_mode(false);
  main_->invoke_connect_to_device("123 456 789");
  ASSERT_EQ(runtime_.connects.size(), 1u);
  // The blanks that group the digits are dropped: "123 456 789" connects to "123456789".
  EXPECT_EQ(runtime_.connects[0].remote_id, "123456789");
}

// A recent LAN connection's card dials its endpoint over the LAN, in either
// mode of the page; a live session of it is raised instead; an ID card still
// connects by ID.
TEST_F(ConnectActionsLanTest, ARecentLanEntryDialsItsEndpointAgain) {
  // LAN entries are stored under "lan-" followed by 64 characters, and the card passes this key
  // where an ID card passes its device ID.
  const std::string key = "lan-" + std::string(64, 'a');
  runtime_.recent_lan[key] = {"192.168.1.20", 6000};
  runtime_.recent_lan["lan-" + std::string(64, 'b')] = {"fe80::1%4", 52888};
  main_->invoke_connect_recent_device(key);
  ASSERT_EQ(runtime_.lan_connects.size(), 1u);
  EXPECT_EQ(runtime_.lan_connects[0].host, "192.168.1.20");
  EXPECT_EQ(runtime_.lan_connects[0].port, 6000);
  // The card supplies no password, so the dial goes out with an empty one.
  EXPECT_EQ(runtime_.lan_connects[0].password, "");
  EXPECT_TRUE(runtime_.connects.empty()) << "no device-ID connect";
  EXPECT_EQ(std::string(main_->get_connect_error_text()), "");

  runtime_.lan_dial.reset();
  main_->invoke_connect_recent_device("lan-" + std::string(64, 'b'));
  ASSERT_EQ(runtime_.lan_connects.size(), 2u);
  EXPECT_EQ(runtime_.lan_connects[1].host, "fe80::1%4") << "an IPv6 endpoint survives the round through its text";

  // Already connected: the stream window comes up, nothing is dialled.
  runtime_.lan_dial.reset();
  auto live = std::make_shared<ConnectRuntime::RemoteSession>();
  // The session's own ID differs from the key it is stored under, so the check on raised shows
  // that the window is looked up by remote_id and not by the card's key.
  live->remote_id = "lan/live";
  live->connected = true;
  runtime_.sessions[key] = live;
  views_.views["lan/live"] = 0;
  main_->invoke_connect_recent_device(key);
  // The count stays at the two earlier dials although the runtime has no dial pending, so it is
  // the live session that prevents a third.
  EXPECT_EQ(runtime_.lan_connects.size(), 2u);
  EXPECT_EQ(views_.raised, std::vector<std::string>{"lan/live"});

  main_->invoke_connect_recent_device("123456789");
  ASSERT_EQ(runtime_.connects.size(), 1u);
  EXPECT_EQ(runtime_.connects[0].remote_id, "123456789");
}

}  // namespace
}  // namespace brennvale
