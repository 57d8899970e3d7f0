#include "runtime/automation_requests.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "runtime/gui_runtime.h"

namespace brennvale {

nlohmann::json runtime::DesktopAutomationHandler::Handle(const std::string&, const nlohmann::json&) {
  throw std::runtime_error("UNSUPPORTED_OPERATION");
}

namespace gui_detail {
namespace {

using json = nlohmann::json;

const char* InputState(InputOutcome outcome) {
  switch (outcome) {
    case InputOutcome::Applied:
      return "applied";
    case InputOutcome::Ignored:
      return "ignored";
    default:
      return "failed";
  }
}

}  // namespace

std::string AutomationErrorCode(const std::string& message) {
  if (message.empty() || message.size() > 64) return "UI_AUTOMATION_FAILED";
  for (const char c : message) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return "UI_AUTOMATION_FAILED";
  }
  return message;
}

void AutomationRequests::HandleAutomation(const std::string& peer_id, const json& request) {
  if (!request.is_object()) return;
  const auto version = request.find("version");
  if (version == request.end() || !version->is_number_integer() || *version != 1) return;
  const auto id = request.find("id");
  if (id == request.end() || !id->is_number_unsigned() || id->get<uint64_t>() == 0) return;
  std::shared_ptr<PeerEventHandler> handler = services_.find_handler(peer_id);
  if (!handler || !services_.data_allowed(*handler)) return;
  const AutomationRequestContext context{this, peer_id, id->get<uint64_t>(), handler};

  const auto method_member = request.find("method");
  const std::string method =
      method_member != request.end() && method_member->is_string() ? method_member->get<std::string>() : "";
  const auto arguments = request.find("arguments");
  const bool has_arguments = arguments != request.end();
  if (method == "capabilities") {
    SendAutomationResult(context, true,
                         {{"clipboard", true}, {"desktop", true}, {"files", true}, {"input_ack", true},
                          {"system", true}});
  } else if (method == "input") {
    RemoteAction action;
    if (!has_arguments || !ParseRemoteAction(action, arguments->dump())) {
      SendAutomationResult(context, false, "INVALID_ARGUMENT");
      return;
    }
    // The acknowledgement answers once the worker applied the action.
    const int queued = services_.enqueue(peer_id, action, [context](InputOutcome outcome) {
      context.runtime->SendAutomationResult(context, true, {{"state", InputState(outcome)}});
    });
    if (queued == 2 || queued == 3) SendAutomationResult(context, false, "INPUT_REJECTED");
  } else if (method == "desktop") {
    if (!has_arguments || !arguments->is_object()) {
      SendAutomationResult(context, false, "INVALID_ARGUMENT");
      return;
    }
    const Clock::time_point deadline = services_.clock() + kJobDeadline;
    if (!Queue([this, context, copy = *arguments, deadline] { RunDesktopJob(context, copy, deadline); })) {
      SendAutomationResult(context, false, "BUSY");
    }
  } else if (method == "system") {
    std::string operation;
    if (has_arguments && arguments->is_object()) {
      const auto member = arguments->find("operation");
      if (member != arguments->end() && member->is_string()) operation = member->get<std::string>();
    }
    if (operation != "status" && operation != "lock" && operation != "send_sas") {
      SendAutomationResult(context, false, "INVALID_ARGUMENT");
      return;
    }
    const Clock::time_point deadline = services_.clock() + kJobDeadline;
    if (!Queue([this, context, operation, deadline] { RunSystemJob(context, operation, deadline); })) {
      SendAutomationResult(context, false, "BUSY");
    }
  } else {
    SendAutomationResult(context, false, "UNSUPPORTED_OPERATION");
  }
}

bool AutomationRequests::Queue(std::function<void()> job) {
  std::lock_guard lock(automation_lock_);
  if (automation_closing_ || automation_jobs_.size() >= kMaxJobs) return false;
  automation_jobs_.push_back(std::move(job));
  return true;
}

void AutomationRequests::RunNextAutomationJob() {
  std::function<void()> job;
  {
    std::lock_guard lock(automation_lock_);
    if (automation_jobs_.empty() || automation_closing_) return;
    job = std::move(automation_jobs_.front());
    automation_jobs_.pop_front();
  }
  try {
    job();
  } catch (...) {
    // A job that failed in an unexpected way ends without an answer.
  }
}

void AutomationRequests::Close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(automation_lock_);
  automation_closing_ = true;
  dropped.swap(automation_jobs_);
}

size_t AutomationRequests::QueuedJobs() const {
  std::lock_guard lock(automation_lock_);
  return automation_jobs_.size();
}

bool AutomationRequests::JobMayRun(const AutomationRequestContext& context, Clock::time_point deadline) {
  if (services_.clock() > deadline) {
    SendAutomationResult(context, false, "REQUEST_EXPIRED");
    return false;
  }
  // A peer that reconnected, left or lost control gets nothing.
  if (services_.find_handler(context.peer_id) != context.handler) return false;
  return services_.is_active_controller(context.peer_id);
}

void AutomationRequests::RunDesktopJob(const AutomationRequestContext& context, const json& arguments,
                                       Clock::time_point deadline) {
  if (!JobMayRun(context, deadline)) return;
  json result;
  try {
    result = services_.desktop->Handle(context.peer_id, arguments);
  } catch (const std::exception& e) {
    SendAutomationResult(context, false, AutomationErrorCode(e.what()));
    return;
  }
  SendAutomationResult(context, true, result);
}

void AutomationRequests::RunSystemJob(const AutomationRequestContext& context, const std::string& operation,
                                      Clock::time_point deadline) {
  if (!JobMayRun(context, deadline)) return;
  if (operation == "status") {
    const int locked = services_.screen_lock->IsScreenLocked();
    const char* state = locked == 2 ? "locked" : locked == 1 ? "unlocked" : "unknown";
    SendAutomationResult(context, true, {{"lock_state", state}, {"send_sas_available", false}});
  } else if (operation == "lock") {
    SendAutomationResult(context, true, {{"accepted", services_.screen_lock->LockScreen()}});
  } else {
    SendAutomationResult(context, false, "UNSUPPORTED_OPERATION");
  }
}

void AutomationRequests::SendAutomationResult(const AutomationRequestContext& context, bool ok, const json& value) {
  const std::shared_ptr<PeerEventHandler> current = services_.find_handler(context.peer_id);
  if (!current || current != context.handler || !services_.data_allowed(*current)) return;
  json reply{{"type", "automation_result"}, {"version", 1}, {"id", context.request_id}, {"ok", ok}};
  reply[ok ? "result" : "error"] = value;
  services_.send(context.peer_id, reply.dump());
}

}  // namespace gui_detail
}  // namespace brennvale

// ---------------------------------------------------------------- the runtime's requests

namespace brennvale {

void GuiRuntime::MakeAutomationRequests(RuntimeServices& services) {
  steady_clock_ = services.steady_clock ? std::move(services.steady_clock) : [] { return SteadyClock::now(); };
  desktop_automation_ = services.desktop_automation ? std::move(services.desktop_automation)
                                                    : std::make_unique<runtime::DesktopAutomationHandler>();
  screen_lock_ = services.screen_lock ? std::move(services.screen_lock) : std::make_unique<runtime::ScreenLock>();
  gui_detail::AutomationServices automation;
  automation.find_handler = [this](const std::string& peer) { return FindPeerHandler(peer); };
  automation.data_allowed = [](const PeerEventHandler& handler) { return handler.IsDataAllowed(); };
  automation.is_active_controller = [this](const std::string& peer) { return IsActiveController(peer); };
  automation.send = [this](const std::string& peer, const std::string& text) {
    SendControllerData(peer, text.data(), text.size(), "control_data");
  };
  automation.enqueue = [this](const std::string& peer, const RemoteAction& action, runtime::InputCompletion done) {
    return input_queue_->Enqueue(peer, action, std::move(done));
  };
  automation.desktop = desktop_automation_.get();
  automation.screen_lock = screen_lock_.get();
  automation.clock = steady_clock_;
  automation_ = std::make_unique<gui_detail::AutomationRequests>(std::move(automation));
}

void GuiRuntime::HandleAutomation(const std::string& peer_id, const nlohmann::json& request) {
  automation_->HandleAutomation(peer_id, request);
}

void GuiRuntime::RunNextAutomationJob() { automation_->RunNextAutomationJob(); }

size_t GuiRuntime::QueuedAutomationJobs() const { return automation_->QueuedJobs(); }

void GuiRuntime::SetAutomationResultSink(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard lock(automation_sink_lock_);
  automation_sink_ = std::move(sink);
}

void GuiRuntime::ReportAutomationResult(const std::string& remote_id, const std::string& text) {
  std::lock_guard lock(automation_sink_lock_);
  if (automation_sink_) automation_sink_(remote_id, text);
}

}  // namespace brennvale
