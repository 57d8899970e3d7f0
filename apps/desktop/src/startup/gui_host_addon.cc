// The application's GUI mode as a Node addon: the UI host script loads it
// and calls main() with the executable's arguments.
#include <node_api.h>

#include <memory>

#include "gui/application/gui_application.h"
#include "gui/application/ui_state.h"
#include "gui/ui_runtime/node_main_loop.h"
#include "gui/ui_runtime/node_runtime_bindings.h"
#include "startup/program_entry.h"

namespace {

// The parts of the window wiring that exist so far: the texts of both
// windows in the configured language.
class HostUiHandlers : public brennvale::GuiApplication::UiHandlers {
 public:
  void ApplyUiLanguage(brennvale::GuiApplication& app) override {
    brennvale::GuiApplication::UiState* ui = app.ui_state();
    if (!ui) return;
    const int32_t language = app.Config() ? app.Config()->GetLanguage() : 12;
    brennvale::GuiApplication::SyncSettingsPage(ui->main_window->backend(), language);
    brennvale::GuiApplication::SyncControlledBanner(ui->main_window->backend(), language);
    brennvale::GuiApplication::SyncSettingsPage(ui->hub_window->backend(), language);
  }
};

int RunGuiMode(int argc, char** argv) {
  brennvale::GuiHost host;
  host.start_ui = [] { return brennvale::ui::StartUi(); };
  host.make_loop = []() -> std::unique_ptr<brennvale::MainLoop> {
    return std::make_unique<brennvale::ui::NodeMainLoop>([] { return brennvale::ui::ProcessUiEvents(); });
  };
  host.prepare_app = [](brennvale::GuiApplication& app) { app.SetUiHandlers(std::make_unique<HostUiHandlers>()); };
  return brennvale::RunGuiProcess(argc, argv, host);
}

napi_value Init(napi_env env, napi_value exports) { return brennvale::ui::MakeHostExports(env, exports, RunGuiMode); }

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
