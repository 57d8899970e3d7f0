// The once-per-UI-state move of the recent connections' saved passwords
// into the credential store. The store's calls may block, so the move runs
// on a detached thread of its own, which neither a new UI state nor the
// shutdown waits for; the tick starts it and later collects it without
// waiting.
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "gui/application/gui_application.h"
#include "gui/application/ui_state.h"
#include "logging/app_logger.h"
#include "trust/credential_store.h"

namespace brennvale {

bool GuiApplication::SavedPasswordMigrationJob(std::shared_ptr<runtime::Thumbnail> store, std::string cache_directory,
                                               std::vector<std::string> ids, CredentialMigration migrate) {
  std::vector<std::string> accounts;
  accounts.reserve(ids.size());
  for (const std::string& id : ids) {
    std::string account = store ? store->ConnectionAccount(id) : std::string();
    if (!account.empty()) accounts.push_back(std::move(account));
  }
  return migrate(cache_directory, accounts);
}

void GuiApplication::StartSavedPasswordMigration() {
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  if (ui.migration_job_started) return;
  // Started hidden in the status item, the job waits for the first showing.
  const ui::WindowHandle main = ui.main_window->window();
  if (!main.is_visible() || main.is_minimized()) return;
  ui.migration_job_started = true;
  std::vector<std::string> ids;
  for (const runtime::RecentRecord& record : RecentRecords()) {
    if (record.remember && record.controller_id.empty()) ids.push_back(record.remote_id);
  }
  CredentialMigration migrate = credential_migration_ ? credential_migration_ : CredentialMigration(
      [](const std::filesystem::path& directory, const std::vector<std::string>& accounts) {
        return credential_store::MigrateAccess(directory, accounts);
      });
  try {
    std::promise<bool> result;
    ui.migration_job = result.get_future();
    // The job owns everything it uses: it may outlive the application.
    std::thread([result = std::move(result), store = SharedRecentStore(), directory = CacheDirectory().string(),
                 ids = std::move(ids), migrate = std::move(migrate)]() mutable {
      try {
        result.set_value(SavedPasswordMigrationJob(std::move(store), std::move(directory), std::move(ids),
                                                   std::move(migrate)));
      } catch (...) {
        result.set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    ui.migration_job = {};
    BV_LOG_WARN("Saved password migration not started: {}", e.what());
  }
}

void GuiApplication::CollectSavedPasswordMigration() {
  if (!ui_state_) return;
  UiState& ui = *ui_state_;
  if (!ui.migration_job.valid() ||
      ui.migration_job.wait_until(std::chrono::steady_clock::now()) != std::future_status::ready)
    return;
  std::future<bool> finished = std::move(ui.migration_job);
  bool moved = false;
  try {
    moved = finished.get();
  } catch (const std::exception& e) {
    BV_LOG_WARN("Saved password migration failed: {}", e.what());
  } catch (...) {
    BV_LOG_WARN("Saved password migration failed");
  }
  if (!moved) return;
  BV_LOG_INFO("Saved passwords moved into the credential store");
  MarkRecentConnectionsChanged();
}

}  // namespace brennvale
