#include "gui/gallery/hub_requests.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "runtime/remote_session.h"
#include "trust/secret_wipe.h"

namespace brennvale {
namespace {

using Request = PendingGalleryAction;

bool IsLanKey(const std::string& key) { return key.rfind("lan-", 0) == 0; }

int64_t Nanoseconds(std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// A peer exists and the session is not closing.
bool Live(const gui_detail::RemoteSession& session) { return session.peer.load() && !session.closing.load(); }

}  // namespace

void WipePassword(std::optional<std::string>& password) {
  if (password) trust::Wipe(*password);
  password.reset();
}

HubRequestQueue::~HubRequestQueue() {
  for (Request& request : requests_) WipePassword(request.password);
}

void HubRequestQueue::AddFile(const std::string& key, const std::string& path, uint32_t transfer_id) {
  file_jobs_[transfer_id] = {key, path};
  Request request;
  request.key = key;
  request.action = "file";
  request.argument = path;
  request.transfer_id = transfer_id;
  requests_.push_back(std::move(request));
}

void HubRequestQueue::Finish(Request& request) {
  request.state = Request::kFinished;
  WipePassword(request.password);
  if (request.action == "file") file_jobs_.erase(request.transfer_id);
}

void HubRequestQueue::Finish(const std::string& key) {
  for (Request& request : requests_) {
    if (request.key == key) Finish(request);
  }
}

bool HubRequestQueue::FinishQueuedFile(uint32_t transfer_id) {
  for (Request& request : requests_) {
    if (request.action == "file" && request.transfer_id == transfer_id && request.state == Request::kQueued) {
      Finish(request);
      return true;
    }
  }
  return false;
}

void HubRequestQueue::RetireAwaitingPassword(const std::string& key) {
  for (Request& request : requests_) {
    if (request.key == key && request.action == "connect" && request.state == Request::kAwaitingPassword)
      Finish(request);
  }
}

void HubRequestQueue::Clear() {
  for (Request& request : requests_) WipePassword(request.password);
  requests_.clear();
  file_jobs_.clear();
  connect_target.clear();
  ForgetPasswordPrompt();
}

void HubRequestQueue::Work(std::chrono::steady_clock::time_point now,
                           const std::map<std::string, std::string>& lan_endpoints) {
  const int64_t now_ns = Nanoseconds(now);
  size_t running = static_cast<size_t>(std::count_if(
      requests_.begin(), requests_.end(), [](const Request& r) { return r.state == Request::kRunning; }));
  bool lan_chosen = false;
  std::string lan_endpoint;
  std::string lan_password;
  bool lan_remember = false;

  for (Request& request : requests_) {
    const bool connect = request.action == "connect";
    if (connect && !IsLanKey(request.key) && !runtime_.IsIdConnectionAllowed() && request.state != Request::kFinished) {
      if (runtime_.IpDirectOnly()) {
        Finish(request);
        runtime_.ShowIdConnectionsOff();
        continue;
      }
      if (request.state == Request::kQueued) continue;
      FollowUp(request, now_ns);
      continue;
    }
    if (request.state == Request::kQueued) {
      if (running >= kMaxRunning) continue;
      if (connect && IsLanKey(request.key)) {
        if (std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(request.key)) {
          runtime_.AdoptHubSession(session);
          Finish(request);
          continue;
        }
        if (lan_chosen || runtime_.LanConnectBusy()) continue;
        if (runtime_.IsLanReady()) {
          if (const auto endpoint = lan_endpoints.find(request.key); endpoint != lan_endpoints.end()) {
            lan_chosen = true;
            lan_endpoint = endpoint->second;
            if (request.password) lan_password = std::move(*request.password);
            lan_remember = request.password_flag;
          }
        } else {
          runtime_.ShowLanNotReady();
        }
        Finish(request);
        continue;
      }
      if (connect && runtime_.PeerBeingDestroyed(request.key)) continue;
      request.started = now_ns;
      request.state = Request::kRunning;
      ++running;
      std::shared_ptr<gui_detail::RemoteSession> session = runtime_.FindRemoteSession(request.key);
      if (connect) {
        if (session && !session->closing.load()) runtime_.AdoptHubSession(session);
        if (!runtime_.SignalingConnected()) {
          Finish(request);
          continue;
        }
        const bool connected = session && Live(*session) && session->status.load() == 1;
        const bool connecting = session && Live(*session) && (session->status.load() == 0 || session->status.load() == 2);
        if (!connected && !(connecting && !request.password)) {
          std::string password;
          bool supplied = false;
          if (request.password) {
            password = *request.password;
            supplied = request.password_flag;
          } else {
            password = runtime_.RememberedPassword(request.key);
            supplied = !password.empty();
          }
          runtime_.ConnectTo(request.key, password, supplied);
          trust::Wipe(password);
          WipePassword(request.password);
          session = runtime_.FindRemoteSession(request.key);
          if (session && session->closing.load()) {
            // The old session is still going away: tried again later.
            request.state = Request::kQueued;
            --running;
            continue;
          }
        }
      } else {
        if (!session || !Live(*session) || session->status.load() != 1 ||
            !runtime_.QueueFile(session, request.argument, request.transfer_id)) {
          Finish(request);
          continue;
        }
      }
      request.session = session;
    }
    if (request.state == Request::kRunning || request.state == Request::kAwaitingPassword) FollowUp(request, now_ns);
  }

  std::erase_if(requests_, [](const Request& r) { return r.state == Request::kFinished; });
  if (lan_chosen) {
    runtime_.ConnectLanEndpoint(lan_endpoint, lan_password, lan_remember);
    trust::Wipe(lan_password);
  }
}

void HubRequestQueue::FollowUp(Request& request, int64_t now) {
  std::shared_ptr<gui_detail::RemoteSession> session = request.session.lock();
  bool password_needed = false;
  if (session) {
    std::lock_guard lock(session->credential.lock);
    password_needed = session->credential.password_required;
  }
  if (session && connect_target == request.key && password_needed) {
    password_prompt_device = request.key;
    connect_target.clear();
    password_prompt_wanted = true;
  }
  if (!session || session->closing.load()) {
    Finish(request);
    return;
  }
  if (request.action == "connect") {
    const int32_t status = session->status.load();
    if (status == 1 && session->connected.load()) {
      Finish(request);
    } else if (password_needed) {
      request.state = Request::kAwaitingPassword;
    } else if (status != 0 && status != 2) {
      Finish(request);
    } else if (request.state == Request::kAwaitingPassword) {
      request.state = Request::kRunning;
      request.started = now;
    } else if (now - request.started > std::chrono::nanoseconds(kStallLimit).count()) {
      // No progress for too long: the attempt and its session end.
      const std::string key = request.key;
      Finish(request);
      runtime_.CloseSession(key);
    }
    return;
  }
  if (request.action == "file" && session->status.load() == 1) {
    const std::optional<uint32_t> state = runtime_.TransferState(session, request.transfer_id);
    if (!state || *state == 2 || *state == 3 || *state == 6) Finish(request);
    return;
  }
  Finish(request);
}

}  // namespace brennvale
