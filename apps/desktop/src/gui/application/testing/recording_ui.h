#pragma once

// Recording stand-ins for the start-up and shutdown tests: the window
// wiring the later handlers provide (UiHandlers), the status item
// (MacSystemTray), and a window factory whose in-memory windows note their
// creation, showing, hiding, full screen, model bindings and release.
// Everything writes into one shared log, so a test compares whole orders.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gui/application/gui_application.h"
#include "gui/application/ui_state.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale::testing {

class RecordingLog {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool Contains(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
      if (e == entry) return true;
    return false;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Each hide attempt takes the next answer; with none left it answers
// `otherwise`.
class RecordingMacSystemTray : public MacSystemTray {
 public:
  RecordingMacSystemTray(std::shared_ptr<RecordingLog> log, std::deque<bool> answers, bool otherwise)
      : log_(std::move(log)), answers_(std::move(answers)), otherwise_(otherwise) {}
  ~RecordingMacSystemTray() override { log_->Add("tray released"); }
  bool HideToStatusItem() override {
    bool hidden = otherwise_;
    if (!answers_.empty()) {
      hidden = answers_.front();
      answers_.pop_front();
    }
    log_->Add(hidden ? "HideToStatusItem hid" : "HideToStatusItem failed");
    return hidden;
  }
  void RemoveStatusItem() override { log_->Add("RemoveStatusItem"); }

 private:
  std::shared_ptr<RecordingLog> log_;
  std::deque<bool> answers_;
  bool otherwise_;
};

class RecordingUiHandlers : public GuiApplication::UiHandlers {
 public:
  explicit RecordingUiHandlers(std::shared_ptr<RecordingLog> log) : log_(std::move(log)) {}

  // Makes a status item that answers hide attempts this way; without one
  // the desktop has no tray.
  void GiveStatusItem(std::deque<bool> answers, bool otherwise) {
    tray_answers_ = std::move(answers);
    tray_otherwise_ = otherwise;
    has_tray_ = true;
  }
  // Runs after the status item is made, with the UI state in place.
  std::function<void(GuiApplication&)> after_tray;

  void LoadHistoryWorkspace(GuiApplication&) override { log_->Add("LoadHistoryWorkspace"); }
  void SyncSettingsUi(GuiApplication&, int window) override { log_->Add("SyncSettingsUi " + std::to_string(window)); }
  void BindMainWindowCallbacks(GuiApplication&, int window) override {
    log_->Add("BindMainWindowCallbacks " + std::to_string(window));
  }
  std::unique_ptr<MacSystemTray> InitializeSystemTray(GuiApplication& app) override {
    log_->Add("InitializeSystemTray");
    if (after_tray) after_tray(app);
    if (!has_tray_) return nullptr;
    return std::make_unique<RecordingMacSystemTray>(log_, tray_answers_, tray_otherwise_);
  }
  void SyncDeviceList(GuiApplication&) override { log_->Add("SyncDeviceList"); }
  void PlaceMainWindow(GuiApplication&, bool first, int window) override {
    log_->Add(std::string("PlaceMainWindow ") + (first ? "first " : "again ") + std::to_string(window));
  }
  void DropPendingFileDialogs(GuiApplication&) override { log_->Add("DropPendingFileDialogs"); }
  void SaveWindowGeometry(GuiApplication&) override { log_->Add("SaveWindowGeometry"); }

 private:
  std::shared_ptr<RecordingLog> log_;
  bool has_tray_ = false;
  std::deque<bool> tray_answers_;
  bool tray_otherwise_ = false;
};

// An in-memory window numbered in creation order ("window 0", "window 1",
// ...) that logs what the start-up and shutdown do to it, and each language
// pass by one text of each pass: "window 0 settings page in 6", "window 0
// stream texts: Einstellungen", "window 4 buttons: An lokal senden".
class RecordingWindow : public ui::MemoryBackend {
 public:
  RecordingWindow(std::string component, int index, std::shared_ptr<RecordingLog> log)
      : MemoryBackend(std::move(component)), name_("window " + std::to_string(index)), log_(std::move(log)) {
    log_->Add("create " + name_);
  }
  ~RecordingWindow() override { log_->Add("release " + name_); }
  void SetProperty(std::string_view global, std::string_view name, const ui::Value& value) override {
    if (global.empty() && value.model) log_->Add(name_ + " binds " + std::string(name));
    if (global.empty() && name == "larvion_mode") log_->Add(name_ + " larvion_mode " + (value.boolean ? "true" : "false"));
    if (global == "GalleryStrings" && name == "language")
      log_->Add(name_ + " settings page in " + std::to_string(static_cast<int>(value.number)));
    if (global == "ServerStrings" && name == "controlled_prefix") log_->Add(name_ + " controlled banner");
    if (global.empty() && name == "about_release_notes") log_->Add(name_ + " release notes");
    if (global == "StreamStrings" && name == "settings") log_->Add(name_ + " stream texts: " + value.string);
    if (global.empty() && name == "send_to_local_text") log_->Add(name_ + " buttons: " + value.string);
    if (global.empty() && (name == "device_name" || name == "local_title"))
      log_->Add(name_ + " " + std::string(name) + ": " + value.string);
    MemoryBackend::SetProperty(global, name, value);
  }
  void Show() override {
    log_->Add("show " + name_);
    MemoryBackend::Show();
  }
  void Hide() override {
    log_->Add("hide " + name_);
    MemoryBackend::Hide();
  }
  void SetFullscreen(bool on) override {
    log_->Add(name_ + (on ? " full screen" : " leaves full screen"));
    MemoryBackend::SetFullscreen(on);
  }

 private:
  std::string name_;
  std::shared_ptr<RecordingLog> log_;
};

class RecordingWindowFactory : public ui::BackendFactory {
 public:
  explicit RecordingWindowFactory(std::shared_ptr<RecordingLog> log) : log_(std::move(log)) {}
  std::unique_ptr<ui::ComponentBackend> Create(std::string_view component) override {
    if (fail_) return nullptr;
    return std::make_unique<RecordingWindow>(std::string(component), next_++, log_);
  }
  void FailCreation() { fail_ = true; }

 private:
  std::shared_ptr<RecordingLog> log_;
  int next_ = 0;
  bool fail_ = false;
};

// Installs a recording factory for one test and the memory one after it.
class ScopedRecordingWindows {
 public:
  explicit ScopedRecordingWindows(std::shared_ptr<RecordingLog> log)
      : factory_(std::make_shared<RecordingWindowFactory>(std::move(log))) {
    ui::SetBackendFactory(factory_);
  }
  ~ScopedRecordingWindows() { ui::SetBackendFactory(nullptr); }
  RecordingWindowFactory& factory() { return *factory_; }

 private:
  std::shared_ptr<RecordingWindowFactory> factory_;
};

}  // namespace brennvale::testing
