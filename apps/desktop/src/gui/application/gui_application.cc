#include "gui/application/gui_application.h"

#include <signal.h>
#include <unistd.h>

#include "gui/application/headless_main_loop.h"
#include "logging/app_logger.h"
#include "runtime_wiring/config_settings_source.h"
#include "runtime_wiring/runtime_wiring.h"
#include "shell/standard_directories.h"

#ifndef BV_PRODUCT_VERSION
#define BV_PRODUCT_VERSION "0.0.0"
#endif

namespace brennvale {

namespace {

// The settings manager reads the configuration the application opens in
// Run; it is first asked once the server peer is created there.
RuntimeServices ProductionServices(const GuiApplication* application) {
  RuntimeWiringOptions options;
  options.cache_directory = GetCacheDirectory(kApplicationName);
  options.settings_config =
      runtime_wiring::MakeConfigSettingsSource([application]() -> const ConfigCenter* { return application->Config(); });
  return MakeRuntimeServices(options);
}

}  // namespace

GuiApplication::GuiApplication(std::unique_ptr<ConfigCenter> config, std::string application_name,
                               ConfigCenter::Services child_services, std::unique_ptr<MainLoop> loop,
                               std::optional<RuntimeServices> services)
    : GuiRuntime(services ? std::move(*services) : ProductionServices(this)),
      loop_(std::move(loop)),
      child_services_(std::move(child_services)) {
  application_name_ = std::move(application_name);
  if (config) config_ = std::move(config);
  if (!loop_) loop_ = std::make_unique<HeadlessMainLoop>();
  // A signal ends the run like the tray's exit item: drain, then stop.
  loop_->HandleTerminationSignals([this](int signo) {
    BV_LOG_INFO("Received signal {}; quitting", signo);
    RequestQuit();
  });
}

GuiApplication::~GuiApplication() {
  activation_.reset();
  loop_.reset();
}

int GuiApplication::Run(bool autostart) {
  auto endpoint = std::make_unique<ActivationEndpoint>(application_name_);
  std::string listen_error;
  endpoint->Listen(listen_error);
  log_directory_ = GetLogDirectory(kApplicationName);
  InitLogger(log_directory_.string(), "brennvale");
  if (!listen_error.empty()) BV_LOG_WARN("{}", listen_error);
  cache_directory_ = GetCacheDirectory(kApplicationName);
  if (!config_) config_ = std::make_unique<ConfigCenter>(cache_directory_ / "config.ini", child_services_);
  BV_LOG_INFO("Brennvale version: {} (Slint UI)", BV_PRODUCT_VERSION);
  signal_host_ = config_->GetSignalServerHost().substr(0, 255);
  const int32_t port = config_->GetSignalServerPort();
  signal_port_ = (port >= 1 && port <= 65535) ? std::to_string(port) : std::string();
  InitializeTrustedDevices(GetConfigDirectory(kApplicationName) / "trusted-devices");

  activation_ = std::move(endpoint);
  // No window exists yet: an autostart stays hidden, a normal start would
  // show the main window here.
  main_window_visible_ = !autostart;
  BV_LOG_INFO("Running without a window (autostart={})", autostart);

  // The server peer hosts incoming sessions; a failure here is retried by
  // every tick.
  if (CreateConnectionPeer() != 0) BV_LOG_WARN("Server peer not created yet; retrying on the next tick");
  SetConfigDirectory(GetConfigDirectory(kApplicationName));
  InitializeLan();

  tick_timer_ = loop_->StartTimer(kIdleTick, [this] { Tick(); });
  tick_interval_ = kIdleTick;
  UpdateTickTimer();
  BV_LOG_INFO("Entering the main loop (pid {})", static_cast<long>(::getpid()));
  loop_->Run();
  Shutdown();
  return 0;
}

std::chrono::milliseconds GuiApplication::TickInterval() const {
  if (QuitRequested() || HasActiveSessions()) return kFastTick;
  return kIdleTick;
}

void GuiApplication::UpdateTickTimer() {
  const auto interval = TickInterval();
  if (interval == tick_interval_) return;
  tick_interval_ = interval;
  loop_->RestartTimer(tick_timer_, interval);
}

void GuiApplication::Tick() {
  if (QuitRequested()) {
    BeginShutdown();
    HandleScreenLock();
    if (ShutdownDrained()) {
      loop_->Quit();
      return;
    }
  } else {
    TickSessions();
    TickLan();
  }
  HandleActivation();
  UpdateTickTimer();
}

void GuiApplication::HandleActivation() {
  if (!activation_) return;
  const bool activated = activation_->Poll();
  if (activation_->LastDroppedCount() > 0)
    BV_LOG_WARN("Ignored {} invalid activation datagram(s)", activation_->LastDroppedCount());
  if (!activated) return;
  main_window_visible_ = true;
  BV_LOG_INFO("Activation received; showing the main window");
}

void GuiApplication::Shutdown() {
  loop_->StopTimer(tick_timer_);
  activation_.reset();
  BV_LOG_INFO("Shutdown complete");
}

}  // namespace brennvale
