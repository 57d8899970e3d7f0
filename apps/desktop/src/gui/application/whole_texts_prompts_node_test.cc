// The main window's password prompts show every text whole: the prompt of a
// connection by device ID and the LAN prompt, each driven by the program's
// connect actions over recording stand-ins of the session runtime, through
// the refusals, back-offs and host keys they report, with the largest
// numbers the runtime hands over, the widest LAN address and fingerprints
// at their full length, in each of the twelve languages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "gui/application/testing/whole_texts.h"
#include "gui/application/testing/whole_texts_main_window.h"
#include "gui/main_window/connect_actions.h"
#include "gui/main_window/testing/connect_runtime.h"
#include "gui/ui/main_window.h"
#include "gui/ui/text_measure_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "lan/endpoints.h"

namespace brennvale {
namespace {

using ui::testing::ReviewedCut;

constexpr const char* kPeer = "999999999";
constexpr const char* kLanHost = "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff";
constexpr int32_t kLanPort = 65535;

// No cut may stay in the prompts.
constexpr std::span<const ReviewedCut> kReviewed;

class WholeTextsPromptsTest : public testing::WholeTextsSuite {
 protected:
  static void SetUpTestSuite() {
    testing::WholeTextsSuite::SetUpTestSuite();
    if (HasFatalFailure()) return;
    // A fingerprint of the widest lowercase hex digit, as the prompt shows it.
    fingerprint_ = testing::Widest(*measure_, "0123456789abcdef", 64, 14, 400);
    other_fingerprint_ = fingerprint_;
    other_fingerprint_.back() = other_fingerprint_.back() == '0' ? '1' : '0';
    main_ = testing::ShowMainWindowAtOrigin(false);
    ASSERT_NE(main_, nullptr);
    actions_ = std::make_unique<ConnectActions>(runtime_, views_);
    actions_->Bind(*main_, ConnectActions::kMainWindow);
  }
  static void TearDownTestSuite() {
    main_.reset();
    actions_.reset();
    testing::WholeTextsSuite::TearDownTestSuite();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override { ASSERT_NE(main_, nullptr); }

  // Each state in every language, as the connect actions fill the prompt.
  struct State {
    std::string what;
    std::string shot;
    std::function<void()> fill;
  };
  static std::string SurveyStates(const std::vector<State>& states) {
    std::string cut;
    for (const State& state : states) {
      cut += testing::SurveyMainWindow(
          *main_, state.what, "whole_texts_" + state.shot, kReviewed,
          [&](int32_t language) {
            runtime_.language = language;
            state.fill();
          },
          testing::DialogCard);
    }
    return cut;
  }

  static inline std::string fingerprint_, other_fingerprint_;
  static inline testing::RecordingConnectRuntime runtime_;
  static inline testing::RecordingConnectViewServices views_;
  static inline std::unique_ptr<ConnectActions> actions_;
  static inline std::shared_ptr<ui::MainWindow> main_;
};

// By device ID: the password asked for, refused at the last attempt the
// count can number, held back by the service for the longest back-off the
// runtime takes, and the failures that end the attempt without a prompt.
TEST_F(WholeTextsPromptsTest, TheDeviceIdPromptShowsItsErrorsAndNumbersWhole) {
  actions_->ConnectToDeviceId(kPeer, "");
  actions_->SyncCredentialError();
  ASSERT_TRUE(main_->get_password_prompt_visible());
  const std::shared_ptr<ConnectActions::RemoteSession> session = runtime_.sessions.at(kPeer);
  const auto credential = [&](const std::function<void(ConnectActions::RemoteSession::Credential&)>& edit) {
    std::lock_guard lock(session->credential.lock);
    edit(session->credential);
  };
  const uint32_t most = std::numeric_limits<uint32_t>::max();
  const std::string cut = SurveyStates({
      {"the device ID prompt asking", "id_prompt", [&] { actions_->SyncCredentialError(); }},
      {"the device ID prompt refused", "id_prompt_refused",
       [&] {
         credential([&](auto& c) { c.failure_count = most - 1; });
         runtime_.FailJoin(kPeer, 1);
         actions_->SyncCredentialError();
       }},
      {"the device ID prompt held back", "id_prompt_throttled",
       [&] {
         runtime_.FailJoin(kPeer, 4, static_cast<uint32_t>(std::numeric_limits<int32_t>::max()));
         actions_->SyncCredentialError();
       }},
      {"the device ID prompt unanswered", "id_prompt_unresponsive",
       [&] {
         credential([&](auto& c) {
           c.password_required = false;
           c.remote_unresponsive = true;
           c.cooldown_until = {};
         });
         actions_->SyncCredentialError();
       }},
      {"the device ID prompt refused by the service", "id_prompt_busy",
       [&] {
         credential([&](auto& c) {
           c.password_required = false;
           c.remote_unresponsive = false;
           c.failure_kind = 6;
         });
         actions_->SyncCredentialError();
       }},
  });
  actions_->CancelConnection();
  EXPECT_TRUE(cut.empty()) << cut;
}

// On the LAN: the widest address asked, locked out for the longest back-off,
// a first host key and a changed one at their full length, and the errors
// that name a port, a host name or a code.
TEST_F(WholeTextsPromptsTest, TheLanPromptShowsItsAddressKeysAndErrorsWhole) {
  main_->set_ip_direct_enabled(true);
  main_->set_ip_connection_mode(true);
  const std::string endpoint = lan::FormatEndpoint(kLanHost, kLanPort);
  const auto open = [&] {
    ASSERT_EQ(actions_->PrepareLanPrompt(ConnectActions::kMainWindow, endpoint, false), "");
    main_->set_lan_password_prompt_open(true);
  };
  // The dial the prompt's password started ends as the runtime reports.
  const auto dial_ends = [&](const std::string& reason, const std::string& host_key, const std::string& expected) {
    runtime_.lan_dial.reset();
    actions_->SubmitLanPassword(ConnectActions::kMainWindow, kLanHost, std::to_string(kLanPort), widest_.password,
                                false);
    ASSERT_TRUE(runtime_.lan_dial.has_value());
    runtime_.lan_dial->closed = true;
    runtime_.lan_dial->close_reason = reason;
    runtime_.lan_dial->host_key = host_key;
    runtime_.lan_dial->expected_key = expected;
    actions_->SyncLanDial();
  };
  std::vector<State> states = {
      {"the LAN prompt asking", "lan_prompt", open},
      {"the LAN prompt locked out", "lan_prompt_locked",
       [&] {
         runtime_.lan_retry_after[kLanHost + std::string(":") + std::to_string(kLanPort)] =
             static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
         open();
         runtime_.lan_retry_after.clear();
       }},
      {"the LAN prompt with a host key", "lan_prompt_key",
       [&] {
         open();
         dial_ends("HostKeyChanged", fingerprint_, "");
       }},
      {"the LAN prompt with a changed host key", "lan_prompt_changed_key",
       [&] {
         open();
         dial_ends("HostKeyChanged", fingerprint_, other_fingerprint_);
       }},
  };
  for (const char* reason : {"DirectPortUnreachable", "LocalNameTimeout", "LanPortInUse", "UnknownPeerFailure"}) {
    states.push_back({std::string("the LAN prompt failed with ") + reason, std::string("lan_prompt_") + reason,
                      [&, reason] {
                        open();
                        dial_ends(reason, "", "");
                      }});
  }
  const std::string cut = SurveyStates(states);
  actions_->CancelLanPassword(ConnectActions::kMainWindow);
  main_->set_lan_password_prompt_open(false);
  main_->set_ip_connection_mode(false);
  EXPECT_TRUE(cut.empty()) << cut;
}

}  // namespace
}  // namespace brennvale
