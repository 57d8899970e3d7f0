// The application's GUI mode as a Node addon: the UI host script loads it
// and calls main() with the executable's arguments.
#include <node_api.h>

#include <memory>

#include "gui/application/gui_application.h"
#include "gui/ui_runtime/node_main_loop.h"
#include "logging/app_logger.h"
#include "logging/fatal_report.h"
#include "gui/ui_runtime/node_runtime_bindings.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "startup/program_entry.h"

namespace {

int RunGuiMode(int argc, char** argv) {
  // Before the UI toolkit opens its display: its protocol errors are
  // recorded like ours, and the loss of its server reaches the application.
  brennvale::InstallX11ErrorHandlers();
  brennvale::GuiHost host;
  host.start_ui = [] { return brennvale::ui::StartUi(); };
  host.make_loop = []() -> std::unique_ptr<brennvale::MainLoop> {
    return std::make_unique<brennvale::ui::NodeMainLoop>([] { return brennvale::ui::ProcessUiEvents(); });
  };
  // The log's place is known by now: what the toolkit says before it
  // aborts, and the signal that ends the process, reach it.
  host.prepare_app = [](brennvale::GuiApplication& app) {
    brennvale::CaptureFatalReports(brennvale::LogDirectory() + "/" + brennvale::LogBaseName() + ".log");
    // A closed session's windows leave their pixel buffers and their
    // compiled markup to the collector.
    app.SetIdleMemoryCollector([] {
      brennvale::ui::ReleaseUnusedMarkup();
      brennvale::ui::CollectGarbage();
    });
    // The stream window's markup is compiled while the link is set up, not
    // after it, when the first picture waits for the window.
    app.SetStreamWindowPreparation([] { brennvale::ui::PrepareComponent("StreamWindow"); });
  };
  return brennvale::RunGuiProcess(argc, argv, host);
}

napi_value Init(napi_env env, napi_value exports) { return brennvale::ui::MakeHostExports(env, exports, RunGuiMode); }

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, Init)
