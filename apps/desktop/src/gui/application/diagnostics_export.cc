/*
 * Exports the diagnostic logs to a ZIP in three steps, so the interface never waits for the
 * archive to be written. The first opens a save dialog, the second takes the chosen path and
 * starts a background task, and the third is polled until the task ends and then shows its result
 * in both the main and the hub window. The dialog flag and the future in the UI state carry
 * progress between the steps and keep a second export from starting meanwhile.
 */
#include "gui/application/diagnostics_export.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "gui/application/gui_application.h"
#include "gui/application/main_window_control.h"
#include "gui/application/ui_state.h"
#include "i18n/translation.h"
#include "logging/app_logger.h"
#include "shell/standard_directories.h"

#ifndef BV_PRODUCT_VERSION
#define BV_PRODUCT_VERSION "0.0.0"
#endif

namespace brennvale {

namespace fs = std::filesystem;

// Returns the path to write, ending in .zip in any letter case. "logs.ZIP" stays as chosen, while
// "logs.txt" becomes "logs.txt.zip", and this throws if that new name is taken.
fs::path DiagnosticsArchivePath(const std::string& chosen) {
  fs::path path(chosen);
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (extension == ".zip") return path;
  path += ".zip";
  // The user never saw this name in the dialog, so nothing there is
  // replaced.
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link also counts as taken. So does
  // a name that cannot be checked for a reason other than being absent.
  const fs::file_status status = fs::symlink_status(path, error);
  if (fs::exists(status) || (error && error != std::errc::no_such_file_or_directory))
    throw std::runtime_error("Destination exists");
  return path;
}

std::string_view DiagnosticsResultSource(feedback::ExportResult result) {
  switch (result) {
    case feedback::ExportResult::Exported:
      return "诊断日志已导出，请将 ZIP 附到 GitHub Issue。";
    case feedback::ExportResult::NoLogsFound:
      return "没有找到可导出的日志。";
    case feedback::ExportResult::ReadFailed:
      return "无法读取日志，请稍后重试。";
    case feedback::ExportResult::TooLarge:
      return "日志文件过大，无法导出。";
    default:
      return kDiagnosticsSaveFailed;
  }
}

void GuiApplication::ExportDiagnosticLogs() {
  if (!ui_state_ || !main_controller_ || QuitRequested()) return;
  UiState& ui = *ui_state_;
  // The flag covers the time the dialog is open, the future the time from the task's start until
  // its result is collected.
  if (ui.file_dialog_open || ui.diagnostics_export.valid()) return;
  ui.file_dialog_open = true;
  for (const auto& window : {ui.main_window, ui.hub_window}) {
    window->set_diagnostics_exporting(true);
    window->set_diagnostics_status_text("");
    window->set_diagnostics_export_path("");
    window->set_diagnostics_export_succeeded(false);
  }
  const int32_t language = ResolveLanguage(config_ ? config_->GetLanguage() : kFollowSystemLanguage);
  // The dialog may answer after the UI state is gone. The callback holds a weak token, which
  // expires with its owner and is tested before any member is read.
  std::weak_ptr<int> alive = ui.file_dialog_token;
  main_controller_->ShowSaveZipDialog(LookupTranslation(kDiagnosticsDialogTitle, language),
                                      feedback::DiagnosticsBundleName(),
                                      [this, alive](const std::string& path) { CompleteDiagnosticsExport(alive, path); });
}

void GuiApplication::CompleteDiagnosticsExport(const std::weak_ptr<int>& alive, const std::string& path) {
  if (!alive.lock() || !ui_state_) return;
  UiState& ui = *ui_state_;
  // Cleared ahead of the returns below, so a cancelled dialog does not block the next one.
  ui.file_dialog_open = false;
  if (QuitRequested()) return;
  // With no path chosen, the windows just leave the exporting state; their status text is still
  // the blank set when the dialog opened.
  if (path.empty()) {
    for (const auto& window : {ui.main_window, ui.hub_window}) window->set_diagnostics_exporting(false);
    return;
  }
  try {
    fs::path destination = DiagnosticsArchivePath(path);
    // Stored before the path is moved into the task, because the poll needs it for the log and the
    // windows.
    ui.diagnostics_destination = destination.string();
    // The archive holds every line logged up to here.
    GetLogger()->flush();
    fs::path logs = GetLogDirectory(kApplicationName);
    // The async policy matters: a deferred task would never report ready to the poll, and the
    // export would hang.
    ui.diagnostics_export = std::async(std::launch::async, [logs = std::move(logs),
                                                            destination = std::move(destination)] {
      return feedback::CollectDiagnostics(logs, logs, destination, BV_PRODUCT_VERSION, std::time(nullptr));
    });
  } catch (const std::exception& e) {
    // An existing destination or a thread that cannot start ends here. The log gets the reason,
    // the windows the general save failure.
    BV_LOG_WARN("Diagnostics export not started: {}", e.what());
    const int32_t language = ResolveLanguage(config_ ? config_->GetLanguage() : kFollowSystemLanguage);
    const std::string& text = LookupTranslation(kDiagnosticsSaveFailed, language);
    for (const auto& window : {ui.main_window, ui.hub_window}) {
      window->set_diagnostics_exporting(false);
      window->set_diagnostics_status_text(text);
    }
  }
}

void GuiApplication::PollDiagnosticsExport() {
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  // A deadline of now makes this a check without waiting.
  if (!ui.diagnostics_export.valid() ||
      ui.diagnostics_export.wait_until(std::chrono::steady_clock::now()) != std::future_status::ready)
    return;
  // Moving the future out leaves the stored one invalid, which allows the next export.
  std::future<feedback::ExportResult> finished = std::move(ui.diagnostics_export);
  // Stays in place if the task threw, so an exception is shown as a failed save.
  feedback::ExportResult result = feedback::ExportResult::WriteFailed;
  try {
    result = finished.get();
  } catch (const std::exception& e) {
    BV_LOG_WARN("Diagnostics export failed: {}", e.what());
  } catch (...) {
    BV_LOG_WARN("Diagnostics export failed");
  }
  const bool exported = result == feedback::ExportResult::Exported;
  if (exported)
    BV_LOG_INFO("Diagnostics exported to {}", ui.diagnostics_destination);
  else
    BV_LOG_WARN("Diagnostics export ended with result {}", static_cast<int32_t>(result));
  const int32_t language = ResolveLanguage(config_ ? config_->GetLanguage() : kFollowSystemLanguage);
  const std::string& text = LookupTranslation(DiagnosticsResultSource(result), language);
  for (const auto& window : {ui.main_window, ui.hub_window}) {
    window->set_diagnostics_exporting(false);
    window->set_diagnostics_export_succeeded(exported);
    window->set_diagnostics_status_text(text);
    window->set_diagnostics_export_path(exported ? ui.diagnostics_destination : std::string());
  }
}

}  // namespace brennvale
