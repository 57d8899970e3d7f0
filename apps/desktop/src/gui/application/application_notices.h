/*
 * Implements the environment that NoticeWindows asks for its data, displays and window handling,
 * and owns that NoticeWindows object as well. The two refer to each other: windows() gives the
 * caller the notice logic, which calls back into the overrides here. The application is held by
 * reference and must outlive this object.
 */
#pragma once

// The notices as the program runs them: the clipboard controller's notice,
// the transfer manager's status list, SDL's displays, and X11 windows shown
// without taking the keyboard.

#include <array>
#include <memory>

#include "gui/notices/notice_windows.h"

namespace brennvale {

class GuiApplication;
namespace platform {
class X11NoticeWindow;
}

class ApplicationNotices final : public NoticeEnvironment {
 public:
  // After the application's UI state exists; released before it.
  explicit ApplicationNotices(GuiApplication& app);
  // Defined in the source file, where X11NoticeWindow is a complete type; the unique_ptr members
  // could not be destroyed with the forward declaration above.
  ~ApplicationNotices() override;

  NoticeWindows& windows() { return windows_; }

  std::optional<clipboard::ClipboardNotice> TakeClipboardNotice() override;
  void AcknowledgeClipboardNotice(uint64_t id) override;
  void CancelClipboardReceive(uint64_t id) override;
  std::vector<TransferStatus> ListTransfers() override;
  bool SupportsFileBrowser(const std::string& peer) override;
  bool CanTransferWith(const std::string& peer) override;
  bool CancelTransfer(uint32_t transfer_id) override;
  std::vector<uint32_t> PendingHubTransfers() override;
  bool FinishQueuedHubTransfer(uint32_t transfer_id) override;
  void OpenFileManager(const std::string& peer) override;
  std::optional<bool> FileBrowserShown(const std::string& peer) override;
  bool FileBrowserShowsOutcome(const std::string& peer, uint32_t transfer_id, uint32_t state) override;
  std::string DeviceAlias(const std::string& peer) override;
  int32_t Language() override;
  bool HasVideoDriver() override;
  uint32_t DisplayUnderPointer() override;
  uint32_t PrimaryDisplay() override;
  std::optional<NoticeBounds> UsableBounds(uint32_t display) override;
  uint32_t TransferDisplay(const std::string& peer) override;
  void ShowWithoutActivation(NoticeKind kind, ui::ComponentBackend& window, int width, int height) override;
  void Tick() override;
  bool TakeWindowDestroyed(NoticeKind kind) override;

 private:
  clipboard::ClipboardController* Clipboard() const;

  GuiApplication& app_;
  // Index 0 is the clipboard notice, 1 the transfer notice. The pointers are null until the
  // constructor's body fills them.
  std::array<std::unique_ptr<platform::X11NoticeWindow>, 2> x11_;
  // Declared after x11_, so it is destroyed first, while the X11 helpers still exist.
  NoticeWindows windows_;
};

}  // namespace brennvale
