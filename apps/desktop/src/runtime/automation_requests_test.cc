// Automation requests on a fake clock: the envelope checks, the immediate
// answers, the input acknowledgement, the bounded job queue drained one job
// per tick, expiry, error codes and replies only to the asking connection.

#include "runtime/automation_requests.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include "runtime/gui_runtime.h"
#include "runtime/testing/recording_services.h"

namespace brennvale {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using gui_detail::AutomationRequests;

class AutomationRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_unique<GuiRuntime>();
    handler_ = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
    handlers_["C-1"] = handler_;
    gui_detail::AutomationServices services;
    services.find_handler = [this](const std::string& peer) {
      auto it = handlers_.find(peer);
      return it == handlers_.end() ? nullptr : it->second;
    };
    services.data_allowed = [](const PeerEventHandler& handler) { return handler.IsDataAllowed(); };
    services.is_active_controller = [this](const std::string& peer) { return active_.count(peer) != 0; };
    services.send = [this](const std::string& peer, const std::string& text) { sent_.push_back(peer + " " + text); };
    services.enqueue = [this](const std::string& peer, const RemoteAction& action, runtime::InputCompletion done) {
      enqueued_.push_back(peer + " type=" + std::to_string(action.type));
      if (enqueue_result_ == 0) completions_.push_back(std::move(done));
      return enqueue_result_;
    };
    services.desktop = &desktop_;
    services.screen_lock = &lock_;
    services.clock = [this] { return now_; };
    requests_ = std::make_unique<AutomationRequests>(std::move(services));
  }

  void Request(const json& request, const std::string& peer = "C-1") { requests_->HandleAutomation(peer, request); }

  static json Make(uint64_t id, const std::string& method, json arguments = nullptr) {
    json request{{"type", "automation"}, {"version", 1}, {"id", id}, {"method", method}};
    if (!arguments.is_null()) request["arguments"] = std::move(arguments);
    return request;
  }

  // The replies sent so far, taken.
  std::vector<std::string> Sent() { return std::exchange(sent_, {}); }

  static std::string Error(uint64_t id, const std::string& code) {
    return "C-1 " + json{{"type", "automation_result"}, {"version", 1}, {"id", id}, {"ok", false}, {"error", code}}
                        .dump();
  }
  static std::string Ok(uint64_t id, const json& result) {
    return "C-1 " +
           json{{"type", "automation_result"}, {"version", 1}, {"id", id}, {"ok", true}, {"result", result}}.dump();
  }

  std::unique_ptr<GuiRuntime> runtime_;
  std::shared_ptr<PeerEventHandler> handler_;
  std::map<std::string, std::shared_ptr<PeerEventHandler>> handlers_;
  std::set<std::string> active_{"C-1"};
  std::vector<std::string> sent_;
  std::vector<std::string> enqueued_;
  std::vector<runtime::InputCompletion> completions_;
  int enqueue_result_ = 0;
  testing::RecordingDesktopAutomation desktop_;
  testing::RecordingScreenLock lock_;
  AutomationRequests::Clock::time_point now_ = AutomationRequests::Clock::time_point(1000s);
  std::unique_ptr<AutomationRequests> requests_;
};

TEST_F(AutomationRequestsTest, MalformedEnvelopesAndUnknownPeersGetNoReply) {
  const json capabilities = Make(1, "capabilities");
  auto with = [&](const char* key, json value) {
    json request = capabilities;
    if (value.is_null()) {
      request.erase(key);
    } else {
      request[key] = std::move(value);
    }
    return request;
  };
  const struct {
    const char* what;
    json request;
    std::string peer;
  } cases[] = {
      {"not an object", json::array({1, 2}), "C-1"},
      {"version 2", with("version", 2), "C-1"},
      {"version missing", with("version", nullptr), "C-1"},
      {"version as text", with("version", "1"), "C-1"},
      {"id 0", with("id", 0), "C-1"},
      {"id negative", with("id", -4), "C-1"},
      {"id fractional", with("id", 1.5), "C-1"},
      {"id missing", with("id", nullptr), "C-1"},
      {"id as text", with("id", "7"), "C-1"},
      {"unknown peer", capabilities, "C-9"},
  };
  for (const auto& c : cases) {
    Request(c.request, c.peer);
    EXPECT_TRUE(Sent().empty()) << c.what;
  }
  // A handler that does not allow data drops the request too.
  auto lan = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
  lan->is_lan = true;
  handlers_["C-1"] = lan;
  Request(capabilities);
  EXPECT_TRUE(Sent().empty());
  // Positive control: the same request from the served peer is answered.
  handlers_["C-1"] = handler_;
  Request(capabilities);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(AutomationRequestsTest, ImmediateAnswers) {
  const json flags{{"clipboard", true}, {"desktop", true}, {"files", true}, {"input_ack", true}, {"system", true}};
  const struct {
    json request;
    std::string reply;
  } cases[] = {
      {Make(3, "capabilities"), Ok(3, flags)},
      {Make(4, "reboot"), Error(4, "UNSUPPORTED_OPERATION")},
      {[] {
         json r = Make(5, "x");
         r.erase("method");
         return r;
       }(),
       Error(5, "UNSUPPORTED_OPERATION")},
      {[] {
         json r = Make(6, "x");
         r["method"] = 12;
         return r;
       }(),
       Error(6, "UNSUPPORTED_OPERATION")},
      {Make(7, "desktop"), Error(7, "INVALID_ARGUMENT")},
      {Make(8, "desktop", json::array()), Error(8, "INVALID_ARGUMENT")},
      {Make(9, "system", {{"operation", "reboot"}}), Error(9, "INVALID_ARGUMENT")},
      {Make(10, "system", {{"operation", 1}}), Error(10, "INVALID_ARGUMENT")},
      {Make(11, "system"), Error(11, "INVALID_ARGUMENT")},
      {Make(12, "input"), Error(12, "INVALID_ARGUMENT")},
      {Make(13, "input", {{"type", 99}}), Error(13, "INVALID_ARGUMENT")},
      {Make(14, "input", "text"), Error(14, "INVALID_ARGUMENT")},
  };
  for (const auto& c : cases) {
    Request(c.request);
    EXPECT_EQ(Sent(), std::vector<std::string>{c.reply}) << c.request.dump();
  }
  EXPECT_EQ(requests_->QueuedJobs(), 0u);
  EXPECT_TRUE(enqueued_.empty());
}

TEST_F(AutomationRequestsTest, InputIsAnsweredWhenTheWorkerAppliedIt) {
  const json mouse{{"type", 13}, {"text", "a"}};
  Request(Make(20, "input", mouse));
  Request(Make(21, "input", mouse));
  Request(Make(22, "input", mouse));
  ASSERT_EQ(completions_.size(), 3u);
  EXPECT_EQ(enqueued_.front(), "C-1 type=13");
  EXPECT_TRUE(Sent().empty()) << "nothing until the worker reports";
  completions_[0](InputOutcome::Applied);
  completions_[1](InputOutcome::Ignored);
  completions_[2](InputOutcome::Failed);
  EXPECT_EQ(Sent(), (std::vector<std::string>{Ok(20, {{"state", "applied"}}), Ok(21, {{"state", "ignored"}}),
                                               Ok(22, {{"state", "failed"}})}));
  for (const int refused : {2, 3}) {
    enqueue_result_ = refused;
    Request(Make(23, "input", mouse));
    EXPECT_EQ(Sent(), std::vector<std::string>{Error(23, "INPUT_REJECTED")}) << refused;
  }
}

TEST_F(AutomationRequestsTest, JobsRunOnePerTickInArrivalOrder) {
  Request(Make(30, "desktop", {{"operation", "windows"}}));
  Request(Make(31, "system", {{"operation", "status"}}));
  Request(Make(32, "system", {{"operation", "lock"}}));
  Request(Make(33, "system", {{"operation", "status"}}));
  Request(Make(34, "system", {{"operation", "send_sas"}}));
  EXPECT_TRUE(Sent().empty()) << "queued jobs answer on the tick";
  const std::vector<std::string> expected{
      Ok(30, {{"echo", {{"operation", "windows"}}}}),
      Ok(31, {{"lock_state", "unlocked"}, {"send_sas_available", false}}),
      Ok(32, {{"accepted", true}}),
      Ok(33, {{"lock_state", "locked"}, {"send_sas_available", false}}),
      Error(34, "UNSUPPORTED_OPERATION"),
  };
  for (const std::string& reply : expected) {
    requests_->RunNextAutomationJob();
    EXPECT_EQ(Sent(), std::vector<std::string>{reply});
  }
  requests_->RunNextAutomationJob();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(desktop_.log.Lines(), std::vector<std::string>{R"(desktop C-1 {"operation":"windows"})"});
}

TEST_F(AutomationRequestsTest, TheQueueHoldsThirtyTwoJobs) {
  for (uint64_t id = 1; id <= AutomationRequests::kMaxJobs; ++id) Request(Make(id, "desktop", json::object()));
  EXPECT_TRUE(Sent().empty());
  Request(Make(33, "desktop", json::object()));
  Request(Make(34, "system", {{"operation", "status"}}));
  EXPECT_EQ(Sent(), (std::vector<std::string>{Error(33, "BUSY"), Error(34, "BUSY")}));
  Request(Make(35, "capabilities"));
  EXPECT_EQ(Sent().size(), 1u) << "capabilities never wait";
  requests_->RunNextAutomationJob();
  EXPECT_EQ(Sent(), std::vector<std::string>{Ok(1, {{"echo", json::object()}})});
  Request(Make(36, "desktop", json::object()));
  EXPECT_TRUE(Sent().empty()) << "a slot freed by the tick is taken";
  EXPECT_EQ(requests_->QueuedJobs(), AutomationRequests::kMaxJobs);
}

TEST_F(AutomationRequestsTest, JobsExpireAndFollowTheirConnection) {
  const json arguments{{"operation", "windows"}};
  struct Case {
    const char* what;
    std::chrono::milliseconds wait;
    std::function<void()> change;
    std::vector<std::string> replies;
    bool executed;
  };
  const std::vector<Case> cases{
      {"within the deadline", 2000ms, [] {}, {Ok(40, {{"echo", arguments}})}, true},
      {"past the deadline", 2001ms, [] {}, {Error(40, "REQUEST_EXPIRED")}, false},
      {"expired, even if no longer active", 2500ms, [this] { active_.clear(); }, {Error(40, "REQUEST_EXPIRED")},
       false},
      {"no longer an active controller", 0ms, [this] { active_.clear(); }, {}, false},
      {"the peer reconnected",
       0ms,
       [this] { handlers_["C-1"] = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr); },
       {},
       false},
      {"the peer left", 0ms, [this] { handlers_.erase("C-1"); }, {}, false},
  };
  for (const Case& c : cases) {
    handlers_["C-1"] = handler_;
    active_ = {"C-1"};
    const size_t before = desktop_.log.Lines().size();
    Request(Make(40, "desktop", arguments));
    now_ += c.wait;
    c.change();
    requests_->RunNextAutomationJob();
    EXPECT_EQ(Sent(), c.replies) << c.what;
    EXPECT_EQ(desktop_.log.Lines().size() - before, c.executed ? 1u : 0u) << c.what;
  }
}

TEST_F(AutomationRequestsTest, DesktopFailuresBecomeErrorCodes) {
  const struct {
    std::string message;
    std::string code;
  } cases[] = {
      {"STALE_UI_SNAPSHOT", "STALE_UI_SNAPSHOT"},
      {"SECURE_ELEMENT", "SECURE_ELEMENT"},
      {std::string(64, 'A'), std::string(64, 'A')},
      {std::string(65, 'A'), "UI_AUTOMATION_FAILED"},
      {"stale snapshot", "UI_AUTOMATION_FAILED"},
      {"ERROR 2", "UI_AUTOMATION_FAILED"},
      {"Bad_Code", "UI_AUTOMATION_FAILED"},
  };
  for (const auto& c : cases) {
    desktop_.fail_with = c.message;
    Request(Make(50, "desktop", json::object()));
    requests_->RunNextAutomationJob();
    EXPECT_EQ(Sent(), std::vector<std::string>{Error(50, c.code)}) << c.message;
  }
  EXPECT_EQ(gui_detail::AutomationErrorCode(""), "UI_AUTOMATION_FAILED");
}

// A job whose handler throws something that is not a standard exception
// ends without an answer and leaves the queue working.
class ThrowingDesktop : public runtime::DesktopAutomationHandler {
 public:
  json Handle(const std::string&, const json&) override { throw 42; }
};

TEST_F(AutomationRequestsTest, OtherExceptionsEndTheJobQuietly) {
  ThrowingDesktop throwing;
  gui_detail::AutomationServices services;
  services.find_handler = [this](const std::string&) { return handler_; };
  services.data_allowed = [](const PeerEventHandler&) { return true; };
  services.is_active_controller = [](const std::string&) { return true; };
  services.send = [this](const std::string& peer, const std::string& text) { sent_.push_back(peer + " " + text); };
  services.enqueue = [](const std::string&, const RemoteAction&, runtime::InputCompletion) { return 2; };
  services.desktop = &throwing;
  services.screen_lock = &lock_;
  services.clock = [this] { return now_; };
  AutomationRequests requests(std::move(services));
  requests.HandleAutomation("C-1", Make(60, "desktop", json::object()));
  requests.HandleAutomation("C-1", Make(61, "system", {{"operation", "status"}}));
  requests.RunNextAutomationJob();
  EXPECT_TRUE(Sent().empty());
  requests.RunNextAutomationJob();
  EXPECT_EQ(Sent(), std::vector<std::string>{Ok(61, {{"lock_state", "unlocked"}, {"send_sas_available", false}})});
}

TEST_F(AutomationRequestsTest, ClosingDropsQueuedJobsUnanswered) {
  Request(Make(70, "desktop", json::object()));
  Request(Make(71, "system", {{"operation", "lock"}}));
  requests_->Close();
  EXPECT_EQ(requests_->QueuedJobs(), 0u);
  requests_->RunNextAutomationJob();
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(lock_.log.Lines().empty());
  Request(Make(72, "desktop", json::object()));
  EXPECT_EQ(Sent(), std::vector<std::string>{Error(72, "BUSY")});
}

}  // namespace
}  // namespace brennvale
