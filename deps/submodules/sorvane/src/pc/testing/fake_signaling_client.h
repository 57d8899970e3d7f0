/*
 * Acts as a signalling client that sends nothing and keeps what it was asked to do. Texts are
 * stored while the status is open, and tests read them back as parsed JSON. SetStatus lets a test
 * simulate a closed or reopened connection.
 */
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ws/signaling_client.h"

namespace sorvane::testing {

// Records what the peer connection asks of its signalling connection.
class FakeSignalingClient final : public SignalingClient {
 public:
  int Connect(const std::string&) override { return 0; }
  void Send(const std::string& text) override {
    std::lock_guard lock(mutex_);
    // In any other status the text is dropped, not queued, so reopening does not replay it.
    if (status_ == WsStatus::kOpen) sent_.push_back(text);
  }
  WsStatus GetStatus() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void Shutdown() override { ++shutdowns; }
  void ForceReconnect() override { ++force_reconnects; }
  void SetRetryAfter(int32_t seconds) override { retry_after.push_back(seconds); }
  void SetServerHeartbeat(int32_t seconds) override { heartbeat = seconds; }
  void RequestProbe() override { ++probes; }

  void SetStatus(WsStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  std::vector<nlohmann::json> Sent() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    // Throws if a stored text is not valid JSON, so a malformed message shows up in the test.
    for (const auto& s : sent_) out.push_back(nlohmann::json::parse(s));
    return out;
  }
  std::vector<nlohmann::json> SentOfType(const std::string& type) {
    std::vector<nlohmann::json> out;
    // Sent() locks by itself; locking here as well would deadlock, as std::mutex is not recursive.
    for (auto& m : Sent()) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  void ClearSent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

  int shutdowns = 0;
  int force_reconnects = 0;
  int probes = 0;
  int heartbeat = 0;
  std::vector<int32_t> retry_after;

 private:
  mutable std::mutex mutex_;
  WsStatus status_ = WsStatus::kOpen;
  std::vector<std::string> sent_;
};

}  // namespace sorvane::testing
