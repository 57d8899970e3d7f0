#pragma once

// The GUI process after program entry: opens the activation endpoint, fills
// the runtime's paths and stores, runs the main loop with its tick timer and
// shuts down in order. It opens no window yet.

#include <chrono>
#include <memory>
#include <string>

#include "gui/application/main_loop.h"
#include "gui/runtime/gui_runtime.h"
#include "shell/activation_endpoint.h"

namespace brennvale {

class GuiApplication : public GuiRuntime {
 public:
  static constexpr std::chrono::milliseconds kFastTick{16};
  static constexpr std::chrono::milliseconds kIdleTick{100};

  // config is null in a "--child" run; Run then opens config.ini itself,
  // with these services. application_name is "Tolvaren" outside tests.
  // Without a loop it runs on a headless one.
  GuiApplication(std::unique_ptr<ConfigCenter> config, std::string application_name,
                 ConfigCenter::Services child_services = {}, std::unique_ptr<MainLoop> loop = nullptr);
  ~GuiApplication();

  // 0 after the loop ended normally, -1 when start-up failed.
  int Run(bool autostart);

  void Tick();
  void UpdateTickTimer();
  std::chrono::milliseconds TickInterval() const;
  bool MainWindowVisible() const { return main_window_visible_; }

 private:
  void HandleActivation();
  void Shutdown();

  std::unique_ptr<MainLoop> loop_;
  ConfigCenter::Services child_services_;
  std::unique_ptr<ActivationEndpoint> activation_;
  MainLoop::TimerId tick_timer_ = 0;
  std::chrono::milliseconds tick_interval_{0};
  bool main_window_visible_ = false;
};

}  // namespace brennvale
