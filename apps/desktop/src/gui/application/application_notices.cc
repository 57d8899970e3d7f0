/*
 * Answers the notice windows' questions from the running application. The clipboard controller,
 * transfer manager and main window control are looked up through the application on each call
 * rather than stored, and a missing one yields an empty, false or default answer, so notices can
 * run before or without them. Display questions go to SDL, where 0 stands for no display. Showing,
 * ticking and destruction checks go to two X11 helpers, one per notice window, while the UI state
 * itself must exist throughout.
 */
#include "gui/application/application_notices.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <utility>

#include "config_center/config_center.h"
#include "gui/application/gui_application.h"
#include "gui/application/main_window_control.h"
#include "gui/application/ui_state.h"
#include "gui/gallery/hub_requests.h"
#include "gui/notices/notice_file_browsers.h"
#include "i18n/language.h"
#include "platform/linux/window/x11_notice_window.h"
#include "runtime_wiring/file_transfer_backend.h"

namespace brennvale {
namespace {

// Both notice windows carry the product's name as their title.
constexpr const char* kNoticeTitle = "Brennvale";

NoticeState StateOf(GuiApplication& app) {
  GuiApplication::UiState& ui = *app.ui_state();
  return {ui.transfer_notices, ui.transfer_window, ui.clipboard_notice_window};
}

// Null when the application has no transfer backend or has one of another type, as the cast then
// fails; callers test for it.
FileTransferManager* Manager(GuiApplication& app) {
  auto* backend = dynamic_cast<FileTransferBackend*>(app.FileTransfers());
  return backend ? backend->manager() : nullptr;
}

// The display that holds the window's centre, else the primary one.
uint32_t DisplayOfWindow(const ui::WindowHandle& window) {
  const ui::WindowGeometry g = window.geometry();
  // The centre decides for a window that spans two displays: at x 1800 and 400 wide its centre is
  // 2000, which lies on the display to the right of one covering 0 to 1919.
  const SDL_Point centre{int(std::lround(g.x + g.width / 2)), int(std::lround(g.y + g.height / 2))};
  const SDL_DisplayID display = SDL_GetDisplayForPoint(&centre);
  return display != 0 ? display : SDL_GetPrimaryDisplay();
}

}  // namespace

ApplicationNotices::ApplicationNotices(GuiApplication& app) : app_(app), windows_(StateOf(app), *this) {
  for (auto& window : x11_) window = std::make_unique<platform::X11NoticeWindow>(kNoticeTitle);
}

ApplicationNotices::~ApplicationNotices() = default;

clipboard::ClipboardController* ApplicationNotices::Clipboard() const {
  // Either level may be absent: the application's clipboard object or the notice controller inside
  // it.
  return app_.Clipboard() ? app_.Clipboard()->notices() : nullptr;
}

std::optional<clipboard::ClipboardNotice> ApplicationNotices::TakeClipboardNotice() {
  clipboard::ClipboardController* clipboard = Clipboard();
  // An empty result covers both a missing controller and one with nothing to report.
  return clipboard ? clipboard->TakeNotification() : std::nullopt;
}

void ApplicationNotices::AcknowledgeClipboardNotice(uint64_t id) {
  if (clipboard::ClipboardController* clipboard = Clipboard()) clipboard->AcknowledgeNotification(id);
}

void ApplicationNotices::CancelClipboardReceive(uint64_t id) {
  if (clipboard::ClipboardController* clipboard = Clipboard()) clipboard->CancelFileReceive(id);
}

std::vector<TransferStatus> ApplicationNotices::ListTransfers() {
  std::vector<TransferStatus> out;
  FileTransferManager* manager = Manager(app_);
  if (!manager) return out;
  for (const file_transfer::TransferRecord& record : manager->BrowserTasks("")) {
    TransferStatus s;
    s.name = record.name;
    s.peer_id = record.peer;
    s.bytes_total = record.total_bytes;
    s.bytes_done = record.transferred_bytes;
    s.rate_bps = record.rate_bits;
    // Passed on as a plain number, so the code that reads TransferStatus depends on the numeric
    // values of the record's state.
    s.state = static_cast<uint32_t>(record.state);
    s.task_id = record.parent_id;
    s.notify = record.listed;
    s.transfer_id = record.id;
    // Folder and drop tasks are the file browser's requests.
    s.is_task = record.batch.has_value();
    s.browser_operation = s.is_task;
    // Single files have no batch, and their file counts keep the defaults of TransferStatus.
    if (record.batch) {
      s.files_total = record.batch->file_count;
      s.files_done = record.batch->done_files;
      s.files_failed = record.batch->failed_files;
      s.files_cancelled = record.batch->cancelled_files;
    }
    out.push_back(std::move(s));
  }
  return out;
}

bool ApplicationNotices::SupportsFileBrowser(const std::string& peer) {
  FileTransferManager* manager = Manager(app_);
  return manager && manager->SupportsFileBrowser(peer);
}

bool ApplicationNotices::CanTransferWith(const std::string& peer) {
  FileTransferManager* manager = Manager(app_);
  return manager && manager->CanTransferWith(peer);
}

bool ApplicationNotices::CancelTransfer(uint32_t transfer_id) {
  FileTransferManager* manager = Manager(app_);
  return manager && manager->CancelOutgoing(transfer_id);
}

std::vector<uint32_t> ApplicationNotices::PendingHubTransfers() {
  std::vector<uint32_t> ids;
  MainWindowControl* control = app_.main_control();
  if (!control) return ids;
  for (const PendingGalleryAction& request : control->hub_requests().requests()) {
    // A request with id 0 has no transfer to point to, and a finished one is no longer pending;
    // both are left out.
    if (request.transfer_id != 0 && request.state != PendingGalleryAction::kFinished)
      ids.push_back(request.transfer_id);
  }
  return ids;
}

bool ApplicationNotices::FinishQueuedHubTransfer(uint32_t transfer_id) {
  MainWindowControl* control = app_.main_control();
  return control && control->hub_requests().FinishQueuedFile(transfer_id);
}

void ApplicationNotices::OpenFileManager(const std::string& peer) { app_.OpenFileManager(peer, true); }

std::optional<bool> ApplicationNotices::FileBrowserShown(const std::string& peer) {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function. The same holds for FileBrowserShowsOutcome.
  return brennvale::FileBrowserShown(app_.ui_state()->file_browser_windows, peer);
}

bool ApplicationNotices::FileBrowserShowsOutcome(const std::string& peer, uint32_t transfer_id, uint32_t state) {
  return brennvale::FileBrowserShowsOutcome(app_.ui_state()->file_browser_windows, peer, transfer_id, state);
}

std::string ApplicationNotices::DeviceAlias(const std::string& peer) {
  return app_.main_control() ? app_.main_control()->DeviceAliasFor(peer) : std::string();
}

int32_t ApplicationNotices::Language() { return app_.Config() ? app_.Config()->GetLanguage() : kFollowSystemLanguage; }

bool ApplicationNotices::HasVideoDriver() { return SDL_GetCurrentVideoDriver() != nullptr; }

// Gives 0 when the pointer is on no display, which UsableBounds turns into an empty result.
uint32_t ApplicationNotices::DisplayUnderPointer() {
  float x = 0, y = 0;
  SDL_GetGlobalMouseState(&x, &y);
  const SDL_Point point{int(std::lround(x)), int(std::lround(y))};
  return SDL_GetDisplayForPoint(&point);
}

uint32_t ApplicationNotices::PrimaryDisplay() { return SDL_GetPrimaryDisplay(); }

std::optional<NoticeBounds> ApplicationNotices::UsableBounds(uint32_t display) {
  SDL_Rect rect;
  if (display == 0 || !SDL_GetDisplayUsableBounds(display, &rect)) return std::nullopt;
  return NoticeBounds{rect.x, rect.y, rect.w, rect.h};
}

// Picks the display where the user is likely to be looking at this peer: that of its stream window
// if it is visible and not minimized, else that of the main or gallery window. The checks run in
// order, so the geometry of a stream window is read after both the recorded flag and the platform
// say it still exists.
uint32_t ApplicationNotices::TransferDisplay(const std::string& peer) {
  GuiApplication::UiState& ui = *app_.ui_state();
  // The toolkit asks the X server for the place of the window, which one
  // another client destroyed a moment ago lacks: the platform hears of it
  // before the stream views' next sync does.
  if (const auto view = ui.stream_views.find(peer);
      view != ui.stream_views.end() && view->second.window() && !view->second.window_gone &&
      !view->second.platform.WindowGone(*view->second.window())) {
    const ui::WindowHandle handle = view->second.window()->window();
    if (handle.is_visible() && !handle.is_minimized()) return DisplayOfWindow(handle);
  }
  const ui::WindowHandle main = ui.main_window->window();
  const ui::WindowHandle gallery = ui.hub_window->window();
  // The gallery counts just when the main window is hidden and the gallery is not. With both
  // hidden, the main window's place still decides.
  return DisplayOfWindow(!main.is_visible() && gallery.is_visible() ? gallery : main);
}

void ApplicationNotices::ShowWithoutActivation(NoticeKind kind, ui::ComponentBackend& window, int width,
                                               int height) {
  // Slot 0 belongs to the clipboard notice and slot 1 to the other kind; TakeWindowDestroyed must
  // use the same mapping. Show is handed over as a callback that refers to the window, not called
  // here.
  x11_[kind == NoticeKind::kClipboard ? 0 : 1]->ShowWithoutActivation(width, height, [&window] { window.Show(); });
}

void ApplicationNotices::Tick() {
  for (auto& window : x11_) window->Tick();
}

bool ApplicationNotices::TakeWindowDestroyed(NoticeKind kind) {
  return x11_[kind == NoticeKind::kClipboard ? 0 : 1]->TakeDestroyed();
}

}  // namespace brennvale
