#pragma once

// The GUI process after program entry: opens the activation endpoint, fills
// the runtime's paths and stores, creates the server peer that hosts
// incoming sessions, runs the main loop with its tick timer (each tick runs
// the session runtime's share) and shuts down in order. It opens no window
// yet.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gui/application/main_loop.h"
#include "gui/runtime/gui_runtime.h"
#include "i18n/language.h"
#include "shell/activation_endpoint.h"

namespace brennvale {

namespace ui {
class ComponentBackend;
}  // namespace ui

class GuiApplication : public GuiRuntime {
 public:
  static constexpr std::chrono::milliseconds kFastTick{16};
  static constexpr std::chrono::milliseconds kIdleTick{100};

  // config is null in a "--child" run; Run then opens config.ini itself,
  // with these services. application_name is "Tolvaren" outside tests.
  // Without a loop it runs on a headless one. Without runtime services the
  // session runtime gets the production ones (MakeRuntimeServices).
  GuiApplication(std::unique_ptr<ConfigCenter> config, std::string application_name,
                 ConfigCenter::Services child_services = {}, std::unique_ptr<MainLoop> loop = nullptr,
                 std::optional<RuntimeServices> services = std::nullopt);
  ~GuiApplication();

  // 0 after the loop ended normally, -1 when start-up failed.
  int Run(bool autostart);

  void Tick();
  void UpdateTickTimer();
  std::chrono::milliseconds TickInterval() const;
  bool MainWindowVisible() const { return main_window_visible_; }

  // UI language application (defined in ui_language.cc, target
  // brennvale_ui_language). `window` is a main window's backend, through
  // which its string globals and option lists are reached.
  struct LanguageOption {
    std::string_view code;
    std::string_view native_name;
  };
  // The twelve UI languages in language-index order, untranslated.
  static const std::array<LanguageOption, kLanguageCount>& LanguageOptions();
  // Writes every text of the settings page and the shared string globals in
  // the resolved language and returns that language.
  static int32_t SyncSettingsPage(ui::ComponentBackend& window, int32_t language);
  // Writes the texts of the controlled-device banner (main window only).
  static void SyncControlledBanner(ui::ComponentBackend& window, int32_t language);
  // Splits a translated template at its first "{0}"; without one the
  // prefix is the whole text.
  static std::pair<std::string, std::string> SplitTemplate(std::string_view text);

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
