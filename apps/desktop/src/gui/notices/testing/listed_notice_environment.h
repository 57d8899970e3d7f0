#pragma once

// The notices' view of a program that holds one clipboard notice and a list
// of transfers a test or benchmark sets, on one 1920 x 1080 display, with
// every action accepted and nothing else to say.

#include <optional>
#include <string>
#include <vector>

#include "gui/notices/notice_windows.h"
#include "gui/ui_runtime/component_backend.h"

namespace brennvale::testing {

class ListedNoticeEnvironment : public NoticeEnvironment {
 public:
  std::optional<clipboard::ClipboardNotice> TakeClipboardNotice() override { return notice; }
  void AcknowledgeClipboardNotice(uint64_t) override {}
  void CancelClipboardReceive(uint64_t) override {}
  std::vector<TransferStatus> ListTransfers() override { return transfers; }
  bool SupportsFileBrowser(const std::string&) override { return true; }
  bool CanTransferWith(const std::string&) override { return true; }
  bool CancelTransfer(uint32_t) override { return cancel_accepted; }
  void OpenFileManager(const std::string&) override {}
  std::optional<bool> FileBrowserShown(const std::string&) override { return std::nullopt; }
  bool FileBrowserShowsOutcome(const std::string&, uint32_t, uint32_t) override { return false; }
  std::string DeviceAlias(const std::string&) override { return alias; }
  int32_t Language() override { return language; }
  bool HasVideoDriver() override { return true; }
  uint32_t DisplayUnderPointer() override { return 1; }
  uint32_t PrimaryDisplay() override { return 1; }
  std::optional<NoticeBounds> UsableBounds(uint32_t) override { return NoticeBounds{0, 0, 1920, 1080}; }
  uint32_t TransferDisplay(const std::string&) override { return 1; }
  void ShowWithoutActivation(NoticeKind, ui::ComponentBackend& window, int, int) override { window.Show(); }

  std::optional<clipboard::ClipboardNotice> notice;
  std::vector<TransferStatus> transfers;
  std::string alias;
  int32_t language = 1;
  bool cancel_accepted = true;
};

}  // namespace brennvale::testing
