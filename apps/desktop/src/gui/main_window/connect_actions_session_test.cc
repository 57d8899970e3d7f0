// Two session runtimes in a private network, logged in to our signalling
// server: the controller's connect actions connect to the host by its ID,
// the password prompt opens, a wrong password comes back refused by the
// service with the prompt's error text, and the right one connects; the
// saved connection keeps the password only when the user asked for it; the
// host's controllers panel ends that session. Then the same over the LAN
// direct connection, a refused password retried in its prompt included.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gui/main_window/application_main_window_sync.h"
#include "gui/main_window/connect_actions.h"
#include "gui/main_window/controller_list.h"
#include "gui/main_window/testing/connect_runtime.h"
#include "gui/main_window/testing/connect_session_rig.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/memory_backend.h"
#include "lan/session_manager.h"

namespace brennvale {
namespace {

// Two runtimes in the rig and the connect actions on a main window kept in
// memory; each tick of the rig runs the actions' share.
class ConnectSessionFixture : public ::testing::Test {
 protected:
  void Start(bool lan, bool records_on_disk = false) {
    if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (records_on_disk) rig_.KeepControllerRecordsOnDisk();
    const std::string error = rig_.Start(
        [this, lan] {
          if (!actions_) return;
          if (lan) {
            actions_->SyncLanDial();
            actions_->SyncLanPromptLockout();
          } else {
            actions_->SyncCredentialError();
          }
        },
        lan);
    ASSERT_EQ(error, "");
    BindController();
  }
  // The connect actions on a fresh main window over the rig's controller.
  void BindController() {
    connect_runtime_ = std::make_unique<GuiRuntimeConnect>(rig_.controller(), nullptr);
    actions_ = std::make_unique<ConnectActions>(*connect_runtime_, views_);
    main_ = ui::MainWindow::create(factory_);
    actions_->Bind(*main_, ConnectActions::kMainWindow);
  }
  // The controller's program quits and starts again in the same home.
  void RestartController() {
    actions_.reset();
    connect_runtime_.reset();
    ASSERT_EQ(rig_.RestartController(), "");
    BindController();
  }
  // The rig's last ticks run without the actions.
  void TearDown() override { actions_.reset(); }

  testing::RecordingConnectViewServices views_;
  testing::ConnectSessionRig rig_;
  std::unique_ptr<GuiRuntimeConnect> connect_runtime_;
  std::unique_ptr<ConnectActions> actions_;
  ui::MemoryBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> main_;
};

class ConnectActionsSessionTest : public ConnectSessionFixture {
 protected:
  void SetUp() override { Start(false); }

  std::string PromptText() const { return main_->get_password_prompt_error_text(); }
  // Connects with a wrong password, then the right one with `remember`,
  // until the controller has saved the connection.
  void ConnectWrongThenRight(bool remember) {
    main_->invoke_connect_to_device("123 456 789");
    EXPECT_EQ(std::string(main_->get_connect_error_text()), "");
    EXPECT_TRUE(main_->get_id_connecting());
    // The service says the host is online; the session then waits for a password.
    ASSERT_TRUE(rig_.TickUntil([&] { return main_->get_password_prompt_required(); })) << rig_.ServerOutput();
    EXPECT_TRUE(main_->get_password_prompt_visible());
    EXPECT_FALSE(main_->get_password_prompt_has_error());

    main_->invoke_submit_connection_password("wrong1", true);
    ASSERT_TRUE(rig_.TickUntil([&] { return main_->get_password_prompt_has_error(); })) << rig_.ServerOutput();
    EXPECT_TRUE(main_->get_password_prompt_required());
    EXPECT_EQ(PromptText(), "Incorrect password (attempt #1)\nCheck password and server settings");

    main_->invoke_submit_connection_password("hostpw", remember);
    const auto session = rig_.controller().FindRemoteSession("123456789");
    ASSERT_TRUE(session);
    ASSERT_TRUE(rig_.TickUntil([&] { return session->connected.load(); }, std::chrono::seconds(60)))
        << rig_.ServerOutput();
    ASSERT_TRUE(rig_.TickUntil([&] { return !main_->get_password_prompt_visible(); }));
    EXPECT_FALSE(main_->get_id_connecting());
    EXPECT_TRUE(rig_.TickUntil([&] { return !rig_.host().ActiveControllers().empty(); }))
        << "the host sees the controller";
    ASSERT_TRUE(rig_.TickUntil([&] { return !rig_.controller_store().Saves().empty(); })) << "the connection is saved";
  }
  std::string SavedPassword() const { return rig_.controller_store().Saves().back().second; }
};

TEST_F(ConnectActionsSessionTest, TheRightPasswordIsKeptWhenAskedTo) {
  ConnectWrongThenRight(true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(rig_.controller_store().Saves().back().first, "123456789");
  EXPECT_EQ(SavedPassword(), "hostpw");
}

TEST_F(ConnectActionsSessionTest, ThePasswordIsNotKeptUnlessAskedTo) {
  ConnectWrongThenRight(false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(SavedPassword(), "");
}

// The host's controllers panel, bound as the application binds it: a row's
// disconnect ends that controller's session with this host.
TEST_F(ConnectActionsSessionTest, TheHostsPanelDisconnectsTheControllerItLists) {
  ConnectWrongThenRight(false);
  ASSERT_FALSE(HasFatalFailure());
  const auto session = rig_.controller().FindRemoteSession("123456789");
  ASSERT_TRUE(session);

  const std::shared_ptr<ui::MainWindow> host_window = ui::MainWindow::create(factory_);
  auto rows = std::make_shared<ui::VectorModel<ui::ControllerEntry>>();
  GuiRuntimeControllers controllers(rig_.host());
  ControllerList list(controllers, *host_window, rows);
  list.BindCallbacks();
  // The host's own connect page is bound too: its disconnect is not what ends this.
  GuiRuntimeConnect host_connect(rig_.host(), nullptr);
  testing::RecordingConnectViewServices host_views;
  ConnectActions host_actions(host_connect, host_views);
  host_actions.Bind(*host_window, ConnectActions::kMainWindow);
  ASSERT_TRUE(rig_.TickUntil([&] {
    list.Sync();
    return rows->RowCount() == 1;
  }));
  const std::string listed = rows->row_data(0)->id;

  host_window->invoke_disconnect_controller(listed);
  EXPECT_TRUE(rig_.TickUntil([&] { return rig_.host().ActiveControllers().empty(); }))
      << "the host ends " << listed;
  EXPECT_TRUE(rig_.TickUntil([&] { return !session->connected.load(); })) << "the controller sees it end";
  EXPECT_TRUE(host_views.closed.empty());
}

// The same runtimes with the LAN direct connection: the address typed in IP
// mode is dialled, the host's key comes back into the LAN password prompt,
// and the password submitted there under the accepted key connects without
// the signalling service carrying the session.
class ConnectActionsLanSessionTest : public ConnectSessionFixture {
 protected:
  void SetUp() override { Start(true); }

  // The dial's session is connected, under the host key the user accepted,
  // and the host lists the controller.
  void ExpectConnectedUnder(const std::string& host_key) {
  const std::shared_ptr<lan::Session>& dial = rig_.controller().LanDial();
  ASSERT_TRUE(dial);
  const auto session = rig_.controller().FindRemoteSession(dial->key);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->connected.load());
  EXPECT_EQ(dial->pinned_fingerprint, host_key);
  EXPECT_TRUE(rig_.TickUntil([&] { return !rig_.host().ActiveControllers().empty(); }))
      << "the host sees the controller";
  }

  // The host's LAN password once it is made (the runtime takes it from its
  // LAN service to show it), and a wrong one beside it.
  void TakeHostPassword(std::string* password, std::string* wrong) {
    ASSERT_TRUE(rig_.TickUntil([&] {
      *password = rig_.host().LanPassword();
      return !password->empty();
    })) << "the host's LAN password is made";
    *wrong = *password == "wrong1" ? "wrong2" : "wrong1";
  }

  // In IP mode, the address typed with a wrong password: the first contact
  // brings the prompt up with the host's key.
  void OpenPromptWith(const std::string& wrong) {
    main_->set_ip_connection_mode(true);
    main_->invoke_connect_to_device_with_password(testing::ConnectSessionRig::kHostAddress, wrong);
    ASSERT_TRUE(rig_.TickUntil([&] { return main_->get_lan_password_prompt_open(); }));
  }

  // Submits what the prompt holds, as its confirm button does.
  void SubmitPrompt(const std::string& password) {
    main_->invoke_submit_lan_password(main_->get_lan_prompt_host(), main_->get_lan_prompt_port(), password, false);
    EXPECT_TRUE(main_->get_lan_dial_pending());
    EXPECT_EQ(std::string(main_->get_lan_connect_error()), "");
  }
};

TEST_F(ConnectActionsLanSessionTest, AFirstContactShowsTheHostKeyAndThePasswordUnderItConnects) {
  std::string password, wrong;
  ASSERT_NO_FATAL_FAILURE(TakeHostPassword(&password, &wrong));

  main_->set_ip_connection_mode(true);
  main_->invoke_connect_to_device_with_password(testing::ConnectSessionRig::kHostAddress, password);
  EXPECT_EQ(std::string(main_->get_connect_error_text()), "");
  EXPECT_TRUE(main_->get_lan_dial_pending());

  // Nothing is pinned: the dial sends no password and brings the key back.
  ASSERT_TRUE(rig_.TickUntil([&] { return main_->get_lan_password_prompt_open(); }));
  const std::string host_key = main_->get_lan_prompt_fingerprint();
  EXPECT_EQ(host_key.size(), 64u) << main_->get_lan_connect_error();
  EXPECT_FALSE(main_->get_lan_dial_pending());
  EXPECT_EQ(std::string(main_->get_lan_prompt_host()), testing::ConnectSessionRig::kHostAddress);
  EXPECT_EQ(std::string(main_->get_lan_prompt_port()), "52888");
  EXPECT_EQ(std::string(main_->get_lan_prompt_password()), password);
  EXPECT_TRUE(rig_.host().ActiveControllers().empty());

  SubmitPrompt(password);
  ASSERT_TRUE(rig_.TickUntil([&] { return !main_->get_lan_password_prompt_open(); }, std::chrono::seconds(60)))
      << main_->get_lan_connect_error() << " pending=" << main_->get_lan_dial_pending() << " closed="
      << (rig_.controller().LanDial() && rig_.controller().LanDial()->closed.load()) << " state="
      << (rig_.controller().LanDial() ? static_cast<int>(rig_.controller().LanDial()->state) : -1) << " "
      << rig_.controller().LanServiceForTest()->DescribeState();
  EXPECT_FALSE(main_->get_lan_dial_pending());
  EXPECT_EQ(std::string(main_->get_lan_connect_error()), "");
  ASSERT_NO_FATAL_FAILURE(ExpectConnectedUnder(host_key));

  // The host's controllers panel ends a LAN controller too.
  const std::vector<std::string> listed = rig_.host().ActiveControllers();
  ASSERT_EQ(listed.size(), 1u);
  rig_.host().CloseServerController(listed.front());
  EXPECT_TRUE(rig_.TickUntil([&] { return rig_.host().ActiveControllers().empty(); })) << "the host ends it";
  const auto session = rig_.controller().FindRemoteSession(rig_.controller().LanDial()->key);
  EXPECT_TRUE(rig_.TickUntil([&] { return !session || !session->connected.load(); })) << "the controller sees it end";
}

// A wrong password is refused into the prompt, and the right one submitted
// there next connects under the key the user accepted first.
TEST_F(ConnectActionsLanSessionTest, AWrongPasswordIsRefusedInThePromptAndTheRightOneThenConnects) {
  std::string password, wrong;
  ASSERT_NO_FATAL_FAILURE(TakeHostPassword(&password, &wrong));
  ASSERT_NO_FATAL_FAILURE(OpenPromptWith(wrong));
  const std::string host_key = main_->get_lan_prompt_fingerprint();
  ASSERT_EQ(host_key.size(), 64u) << main_->get_lan_connect_error();

  // The prompt stays open while the dial runs and shows the refusal.
  SubmitPrompt(wrong);
  ASSERT_TRUE(rig_.TickUntil([&] { return !main_->get_lan_dial_pending(); }));
  EXPECT_TRUE(main_->get_lan_password_prompt_open());
  EXPECT_EQ(std::string(main_->get_lan_connect_error()), "InvalidCredentials");
  EXPECT_EQ(std::string(main_->get_lan_prompt_fingerprint()), "") << "the key was accepted already";
  EXPECT_EQ(std::string(main_->get_lan_prompt_password()), wrong);
  EXPECT_TRUE(rig_.host().ActiveControllers().empty());

  SubmitPrompt(password);
  ASSERT_TRUE(rig_.TickUntil([&] { return !main_->get_lan_password_prompt_open(); }, std::chrono::seconds(60)))
      << main_->get_lan_connect_error() << " pending=" << main_->get_lan_dial_pending() << " state="
      << (rig_.controller().LanDial() ? static_cast<int>(rig_.controller().LanDial()->state) : -1) << " reason="
      << (rig_.controller().LanDial() ? rig_.controller().LanDial()->close_reason : std::string());
  EXPECT_EQ(std::string(main_->get_lan_connect_error()), "");
  ASSERT_NO_FATAL_FAILURE(ExpectConnectedUnder(host_key));

  // A device known by its LAN peer is disconnected through that peer's session.
  const std::shared_ptr<lan::Session>& dial = rig_.controller().LanDial();
  main_->invoke_disconnect_remote_session("lan-peer:someone-else");
  EXPECT_TRUE(views_.closed.empty());
  main_->invoke_disconnect_remote_session("lan-peer:" + dial->remote_peer_id);
  EXPECT_EQ(views_.closed, std::vector<std::string>{dial->key});
}

// Wrong passwords, again and again, make the host back off; the open prompt
// then counts the host's seconds down instead of dialling.
TEST_F(ConnectActionsLanSessionTest, RepeatedWrongPasswordsLockThePromptForTheHostsBackOff) {
  std::string password, wrong;
  ASSERT_NO_FATAL_FAILURE(TakeHostPassword(&password, &wrong));
  ASSERT_NO_FATAL_FAILURE(OpenPromptWith(wrong));

  std::vector<std::string> answers;
  for (int attempt = 0; attempt < 10 && main_->get_lan_prompt_lockout_seconds() == 0; ++attempt) {
    main_->invoke_submit_lan_password(main_->get_lan_prompt_host(), main_->get_lan_prompt_port(), wrong, false);
    ASSERT_TRUE(rig_.TickUntil([&] { return !main_->get_lan_dial_pending(); }));
    rig_.Tick();
    answers.push_back(main_->get_lan_connect_error());
  }
  const int seconds = main_->get_lan_prompt_lockout_seconds();
  ASSERT_GT(seconds, 0) << ::testing::PrintToString(answers);
  EXPECT_LE(seconds, 900);
  EXPECT_EQ(answers.front(), "InvalidCredentials");
  EXPECT_TRUE(main_->get_lan_password_prompt_open());
  EXPECT_TRUE(rig_.host().ActiveControllers().empty());

  // Closing the prompt stops the count.
  main_->set_lan_password_prompt_open(false);
  rig_.Tick();
  EXPECT_EQ(main_->get_lan_prompt_lockout_seconds(), 0);
}

// The controller remembers the host's key in the record of the connection:
// restarted in the same home it connects without a first-contact prompt;
// the host given a new key is refused, the key shown in the prompt and the
// password not sent.
class ConnectActionsLanRecordsTest : public ConnectActionsLanSessionTest {
 protected:
  void SetUp() override { Start(true, /*records_on_disk=*/true); }

  // The host key the controller's record of the host's endpoint keeps.
  std::string RecordedHostKey() {
    std::vector<runtime::RecentRecord> records;
    rig_.controller_records().LoadRecords(records);
    for (const runtime::RecentRecord& record : records) {
      if (record.address == testing::ConnectSessionRig::kHostAddress && record.port == 52888) {
        return record.spki_sha256;
      }
    }
    return {};
  }
  // IP mode, the address with the password typed, as the user connects.
  void TypeAndConnect(const std::string& password) {
    main_->set_ip_connection_mode(true);
    main_->invoke_connect_to_device_with_password(testing::ConnectSessionRig::kHostAddress, password);
    EXPECT_EQ(std::string(main_->get_connect_error_text()), "");
  }
};

TEST_F(ConnectActionsLanRecordsTest, ARestartedControllerKnowsTheHostAndRefusesItsNewKey) {
  std::string password, wrong;
  ASSERT_NO_FATAL_FAILURE(TakeHostPassword(&password, &wrong));
  // First contact: the key comes back into the prompt and is accepted there.
  TypeAndConnect(password);
  ASSERT_TRUE(rig_.TickUntil([&] { return main_->get_lan_password_prompt_open(); }));
  const std::string host_key = main_->get_lan_prompt_fingerprint();
  ASSERT_EQ(host_key.size(), 64u) << main_->get_lan_connect_error();
  EXPECT_EQ(std::string(main_->get_lan_host_key_change_text()), "") << "a first contact, no key known before";
  SubmitPrompt(password);
  ASSERT_TRUE(rig_.TickUntil([&] { return !main_->get_lan_password_prompt_open(); }, std::chrono::seconds(60)));
  ASSERT_NO_FATAL_FAILURE(ExpectConnectedUnder(host_key));
  ASSERT_TRUE(rig_.TickUntil([&] { return RecordedHostKey() == host_key; })) << "the record keeps the key";

  // Restarted: the record knows the host, so no prompt comes up.
  ASSERT_NO_FATAL_FAILURE(RestartController());
  ASSERT_TRUE(rig_.TickUntil([&] { return rig_.host().ActiveControllers().empty(); })) << "the old session ended";
  TypeAndConnect(password);
  bool prompted = false;
  ASSERT_TRUE(rig_.TickUntil([&] {
    prompted = prompted || main_->get_lan_password_prompt_open();
    const std::shared_ptr<lan::Session>& dial = rig_.controller().LanDial();
    if (!dial) return false;
    const auto session = rig_.controller().FindRemoteSession(dial->key);
    return dial->closed.load() || (session && session->connected.load());
  }, std::chrono::seconds(60)));
  EXPECT_FALSE(prompted) << "no first-contact prompt for a known host";
  ASSERT_NO_FATAL_FAILURE(ExpectConnectedUnder(host_key));

  // The host reinstalled: a new key (and password). The dial under the
  // recorded key is refused before any password goes out, and the prompt
  // shows the key the host presents now.
  ASSERT_EQ(rig_.RestartHost(/*new_key=*/true), "");
  std::string new_password, unused;
  ASSERT_NO_FATAL_FAILURE(TakeHostPassword(&new_password, &unused));
  ASSERT_TRUE(rig_.TickUntil([&] {
    const std::shared_ptr<lan::Session>& dial = rig_.controller().LanDial();
    return !dial || dial->closed.load();
  })) << "the session with the old host ended";
  TypeAndConnect(new_password);
  ASSERT_TRUE(rig_.TickUntil([&] { return main_->get_lan_password_prompt_open(); }, std::chrono::seconds(60)));
  const std::shared_ptr<lan::Session>& refused = rig_.controller().LanDial();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->close_reason, "HostKeyChanged");
  const std::string new_key = main_->get_lan_prompt_fingerprint();
  EXPECT_EQ(new_key.size(), 64u);
  EXPECT_NE(new_key, host_key);
  // The changed-key text: the key known before, an arrow down, the new one.
  EXPECT_EQ(std::string(main_->get_lan_host_key_change_text()), host_key + "\n\u2193\n" + new_key);
  EXPECT_EQ(std::string(main_->get_lan_connect_error()), "") << "the prompt shows the key, not an error";
  EXPECT_FALSE(main_->get_lan_dial_pending());
  EXPECT_TRUE(rig_.host().ActiveControllers().empty());
  EXPECT_EQ(RecordedHostKey(), host_key) << "nothing is pinned until the user accepts the new key";
}

}  // namespace
}  // namespace brennvale
