#pragma once

// Two session runtimes, a host and a controller, logged in to our
// signalling server inside a private network of the calling process (the
// ICE agent leaves loopback out), for connect tests with real sessions.
// Every part is stopped by the destructor.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lan/testing/memory_password_key_store.h"
#include "platform/linux/testing/session_peer.h"
#include "recent_connections/thumbnail.h"
#include "runtime/gui_runtime.h"
#include "runtime/testing/recording_services.h"
#include "runtime_wiring/lan_backend.h"
#include "runtime_wiring/recent_store_backend.h"
#include "runtime_wiring/trust_backend.h"
#include "shell/testing/temp_dir.h"
#include "testing/network_namespace.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"

namespace brennvale::testing {

// The recording store, keeping also the password each save was given.
class PasswordRecordingThumbnail : public RecordingThumbnail {
 public:
  int SaveThumbnail(const std::vector<uint8_t>* image, int32_t width, int32_t height, const std::string& key,
                    const std::string& host_name, const std::string& password, int32_t platform, int64_t generation,
                    int64_t second_generation) override {
    {
      std::lock_guard lock(lock_);
      saves_.emplace_back(key, password);
    }
    return RecordingThumbnail::SaveThumbnail(image, width, height, key, host_name, password, platform, generation,
                                             second_generation);
  }
  // Key and password of every save, in order.
  std::vector<std::pair<std::string, std::string>> Saves() const {
    std::lock_guard lock(lock_);
    return saves_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> saves_;
};

class ConnectSessionRig {
 public:
  static constexpr char kHostIdentity[] = "123456789@hostpw";
  static constexpr char kControllerIdentity[] = "987654321@ctrlpw";

  ConnectSessionRig() = default;
  ~ConnectSessionRig() {
    for (GuiRuntime* runtime : {controller_.get(), host_.get()}) {
      if (!runtime) continue;
      runtime->BeginShutdown();
      TickUntil([&] { return runtime->ShutdownDrained(); }, std::chrono::seconds(10));
    }
    controller_.reset();
    host_.reset();
    if (server_) server_->Stop();
  }
  ConnectSessionRig(const ConnectSessionRig&) = delete;
  ConnectSessionRig& operator=(const ConnectSessionRig&) = delete;

  // Not empty only on a kernel without network namespaces: tests skip then.
  static std::string SkipReason() { return KernelHasNetworkNamespaces() ? std::string() : NamespaceSupportProblem(); }

  // Empty once both runtimes are logged in, else what failed. `tick` runs
  // with every tick of the runtimes (the application's other tick work).
  // With `lan` both also run the LAN direct connection, the host on
  // kHostAddress.
  static constexpr char kHostAddress[] = "10.77.0.1";
  std::string Start(std::function<void()> tick = {}, bool lan = false) {
    tick_ = std::move(tick);
    lan_ = lan;
    std::string error;
    if (!EnterPrivateNetwork(&error)) return error;
    pki_ = std::make_unique<TestPki>();
    pki_->InstallAsTrustStore();
    SignalServerOptions options;
    options.cert_path = pki_->valid().cert_path;
    options.key_path = pki_->valid().key_path;
    server_ = std::make_unique<SignalServerProcess>(options);
    if (!server_->Start(&error)) return "signalling server: " + error;
    if (std::string why = MakeHost(); !why.empty()) return why;
    return MakeController();
  }

  // Before Start: the controller remembers its connections in a real store
  // on disk in its home, as the program does, instead of the recording one.
  void KeepControllerRecordsOnDisk() { records_on_disk_ = true; }
  // Ends the controller's runtime and starts it again in the same home, as
  // a restarted program; empty once it is logged in again, else what failed.
  std::string RestartController() {
    Shut(controller_);
    return MakeController();
  }
  // The same for the host; with `new_key` its LAN identity (key and
  // password) is made anew, as on a reinstalled host.
  std::string RestartHost(bool new_key) {
    Shut(host_);
    if (new_key) {
      std::filesystem::remove_all(dir_.Path() / "host" / "lan");
      lan_keys_.erase(dir_.Path() / "host");
    }
    return MakeHost();
  }

  // The application's tick for both sides until `done` or the limit; the
  // next tick comes when a library thread wakes the UI, or after 16 ms.
  bool TickUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      Tick();
      if (done()) return true;
      std::unique_lock lock(wake_lock_);
      wake_.wait_for(lock, std::chrono::milliseconds(16), [&] { return std::exchange(woken_, false); });
    }
    return false;
  }
  void Tick() {
    for (GuiRuntime* runtime : {host_.get(), controller_.get()}) {
      if (!runtime) continue;
      runtime->TickSessions();
      if (lan_) runtime->TickLan();
    }
    if (tick_) tick_();
  }

  GuiRuntime& host() { return *host_; }
  GuiRuntime& controller() { return *controller_; }
  // Where the controller remembers its connections.
  const PasswordRecordingThumbnail& controller_store() const { return *controller_store_; }
  // The same on disk, after KeepControllerRecordsOnDisk.
  runtime::Thumbnail& controller_records() { return *controller_records_; }
  // The pointer and key input the host applied, in order.
  const CallLog& host_pointer_log() const { return host_devices_->log; }
  const CallLog& host_key_log() const { return host_keyboard_->log; }
  std::string ServerOutput() const { return server_ ? server_->Output() : std::string(); }
  // The address a third program signs in with.
  std::string ServerUrl() const { return server_ ? server_->LocalhostUrl() : std::string(); }

 private:
  std::string MakeHost() {
    host_ = MakeRuntime(dir_.Path() / "host", kHostIdentity, std::make_shared<RecordingThumbnail>(), &host_devices_,
                        &host_keyboard_);
    return StartRuntime(host_.get(), "host");
  }
  std::string MakeController() {
    const std::filesystem::path home = dir_.Path() / "controller";
    std::shared_ptr<runtime::Thumbnail> store = controller_store_;
    if (records_on_disk_) {
      try {
        store = runtime_wiring::MakeRuntimeRecentStore(std::make_shared<Thumbnail>((home / "thumbnails").string()));
        controller_records_ = store;
      } catch (const std::exception& e) {
        return std::string("controller records: ") + e.what();
      }
    }
    controller_ = MakeRuntime(home, kControllerIdentity, std::move(store));
    return StartRuntime(controller_.get(), "controller");
  }
  std::string StartRuntime(GuiRuntime* runtime, const std::string& name) {
    if (!runtime) return name + " configuration";
    if (runtime->CreateConnectionPeer() != 0) return name + " server peer";
    if (lan_) {
      runtime->InitializeLan();
      if (!runtime->IsLanReady()) return name + " LAN service: " + runtime->LanStatusText();
    }
    if (!TickUntil([&] { return runtime->SignalLoggedIn(); })) return name + " login: " + server_->Output();
    return {};
  }
  void Shut(std::unique_ptr<GuiRuntime>& runtime) {
    if (!runtime) return;
    runtime->BeginShutdown();
    TickUntil([&] { return runtime->ShutdownDrained(); }, std::chrono::seconds(10));
    runtime.reset();
  }

  std::unique_ptr<GuiRuntime> MakeRuntime(const std::filesystem::path& home, const std::string& identity,
                                          std::shared_ptr<runtime::Thumbnail> store,
                                          RecordingSessionDeviceManager** devices_out = nullptr,
                                          RecordingKeyboardController** keyboard_out = nullptr) {
    RuntimeServices services;
    auto devices = std::make_unique<RecordingSessionDeviceManager>();
    auto keyboard = std::make_unique<RecordingKeyboardController>();
    if (devices_out) *devices_out = devices.get();
    if (keyboard_out) *keyboard_out = keyboard.get();
    services.devices = std::move(devices);
    services.keyboard = std::move(keyboard);
    services.trust = MakeDeviceTrustGate();
    services.input_queue = RecordingRemoteInputQueue::Factory(&input_log_);
    services.display_sizes = std::make_unique<RecordingRemoteDisplaySizeStore>();
    services.screen_lock = std::make_unique<RecordingScreenLock>();
    services.settings = std::make_unique<StaticSettingsManager>(identity);
    services.recent_store = std::move(store);
    services.host_name = home.filename().string();
    if (lan_) {
      // The credential store is not reachable here: the key of the LAN
      // password copy stays in memory, one per home for the rig's life.
      std::shared_ptr<lan::testing::MemoryPasswordKeyStore>& keys = lan_keys_[home];
      if (!keys) keys = std::make_shared<lan::testing::MemoryPasswordKeyStore>();
      services.lan_service = MakeLanServiceFactory([keys] {
        lan::SessionManager::Options options;
        options.key_store = keys;
        options.discovery = false;
        return options;
      });
    }
    auto runtime = std::make_unique<GuiRuntime>(std::move(services));
    std::filesystem::create_directories(home);
    auto config = std::make_unique<ConfigCenter>(home / "config.ini");
    config->Load();
    if (config->SetSignalServer(server_->LocalhostUrl(), ConfigCenter::kDefaultSignalServerPort) != 0 ||
        config->SetEnableSelfHosted(true) != 0 || config->SetVideoEncodeFormat(3) != 0 ||
        config->SetLanguage(1) != 0 || (lan_ && config->SetIpDirect(true, false) != 0)) {
      return nullptr;
    }
    runtime->SetConfig(std::move(config));
    runtime->SetCacheDirectory(home);
    runtime->SetConfigDirectory(home);
    runtime->SetLogDirectory(home / "logs");
    runtime->InitializeTrustedDevices(home / "trusted-devices");
    runtime->SetUiWake([this] {
      {
        std::lock_guard lock(wake_lock_);
        woken_ = true;
      }
      wake_.notify_one();
    });
    return runtime;
  }

  TempDir dir_{"bv-connect-session"};
  CallLog input_log_;
  std::mutex wake_lock_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::function<void()> tick_;
  bool lan_ = false;
  bool records_on_disk_ = false;
  std::map<std::filesystem::path, std::shared_ptr<lan::testing::MemoryPasswordKeyStore>> lan_keys_;
  std::shared_ptr<runtime::Thumbnail> controller_records_;
  std::shared_ptr<PasswordRecordingThumbnail> controller_store_ = std::make_shared<PasswordRecordingThumbnail>();
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<SignalServerProcess> server_;
  std::unique_ptr<GuiRuntime> host_;
  std::unique_ptr<GuiRuntime> controller_;
  // Owned by the host runtime.
  RecordingSessionDeviceManager* host_devices_ = nullptr;
  RecordingKeyboardController* host_keyboard_ = nullptr;
};

}  // namespace brennvale::testing
