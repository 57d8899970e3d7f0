#pragma once

// Recording stand-ins for what the main-window synchronisation calls of the
// session runtime and of the main window controller's settings steps, a
// window backend that counts every property write, and a signalling
// service's announcement catalog that answers the store's list requests.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "announcements/announcement_store.h"
#include "gui/main_window/main_window_sync.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale::testing {

class RecordingSyncRuntime : public MainWindowSyncRuntime {
 public:
  bool IsIdConnectionAllowed() const override { return id_allowed; }
  bool ServerPeerLoggedIn() const override { return logged_in; }
  std::string LocalDeviceId() const override { return device_id; }
  int SorvaneSendSignalMessage(const std::string& json) override {
    sent.push_back(nlohmann::json::parse(json));
    return send_result;
  }
  bool IsIpOnlyApplied() const override { return ip_only_applied; }
  bool HasFailedIdPeerClose() const override { return failed_close; }

  bool id_allowed = true;
  bool logged_in = true;
  std::string device_id = "123456789";
  int send_result = 0;
  bool ip_only_applied = false;
  bool failed_close = false;
  std::vector<nlohmann::json> sent;
};

class RecordingSettingsHost : public MainWindowSettingsHost {
 public:
  bool PersistSettingsFromUi(bool larvion_mode) override {
    calls.push_back(std::string("PersistSettingsFromUi ") + (larvion_mode ? "hub" : "main"));
    return persist ? persist(larvion_mode) : false;
  }
  void ApplySettingsFromConfig(bool changed) override {
    calls.push_back(std::string("ApplySettingsFromConfig ") + (changed ? "changed" : "unchanged"));
  }
  void SyncSettingsUi(bool larvion_mode) override {
    calls.push_back(std::string("SyncSettingsUi ") + (larvion_mode ? "hub" : "main"));
    if (sync_settings_ui) sync_settings_ui(larvion_mode);
  }
  void ApplyPreviewPreference() override { calls.push_back("ApplyPreviewPreference"); }
  void ClearSettingsMark() override { calls.push_back("ClearSettingsMark"); }

  // The save the controller would do; none saves nothing.
  std::function<bool(bool larvion_mode)> persist;
  std::function<void(bool larvion_mode)> sync_settings_ui;
  std::vector<std::string> calls;
};

// A memory window that also counts writes of an equal value, and reads.
class CountingBackend : public ui::MemoryBackend {
 public:
  using ui::MemoryBackend::MemoryBackend;
  ui::Value GetProperty(std::string_view global, std::string_view name) const override {
    ++reads_;
    return ui::MemoryBackend::GetProperty(global, name);
  }
  int Reads() const { return reads_; }
  void SetProperty(std::string_view global, std::string_view name, const ui::Value& value) override {
    ++writes_[std::string(global) + "." + std::string(name)];
    ui::MemoryBackend::SetProperty(global, name, value);
  }
  int Writes() const {
    int n = 0;
    for (const auto& [key, count] : writes_) n += count;
    return n;
  }
  int Writes(std::string_view name) const {
    const auto it = writes_.find("." + std::string(name));
    return it == writes_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, int> writes_;
  mutable int reads_ = 0;
};

class CountingBackendFactory : public ui::BackendFactory {
 public:
  std::unique_ptr<ui::ComponentBackend> Create(std::string_view component) override {
    return std::make_unique<CountingBackend>(std::string(component));
  }
};

inline CountingBackend& Counting(const ui::MainWindow& window) {
  return static_cast<CountingBackend&>(window.backend());
}

// The service's side of the announcement list: summaries, full pages and
// bodies of one catalog.
struct AnnouncementCatalog {
  int64_t catalog_revision = 1;
  std::vector<nlohmann::json> items;

  nlohmann::json Answer(const nlohmann::json& request) const {
    nlohmann::json reply = {{"type", "announcements"}, {"request_id", request["request_id"]}};
    if (request.contains("detail_id")) {
      reply["body_ready"] = true;
      return reply;
    }
    const bool summary = request["summary_only"].get<bool>();
    const size_t offset = request["offset"].get<size_t>();
    nlohmann::json page = nlohmann::json::array();
    for (size_t i = offset; i < items.size() && page.size() < (summary ? 200u : 20u); ++i) {
      page.push_back(summary ? nlohmann::json{{"id", items[i]["id"]}, {"revision", items[i]["revision"]}} : items[i]);
    }
    reply.update({{"offset", offset}, {"total", items.size()}, {"catalog_revision", catalog_revision},
                  {"summary_only", summary}, {"items", page}, {"limit", summary ? 200 : 20}});
    return reply;
  }
  // Answers every request the runtime sent, oldest first, and forgets them.
  void AnswerAll(RecordingSyncRuntime& runtime, AnnouncementStore& store) const {
    while (!runtime.sent.empty()) {
      const nlohmann::json request = runtime.sent.front();
      runtime.sent.erase(runtime.sent.begin());
      store.HandleAnnouncementsReply(Answer(request));
    }
  }
};

}  // namespace brennvale::testing
