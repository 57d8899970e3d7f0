/*
 * Fills only the window pointers of both notices, using the given factory; shown flags and display
 * ids stay as they were.
 */
#include "gui/notices/testing/notice_windows_open.h"

#include "gui/ui/notification_windows.h"

namespace brennvale::testing {

void OpenNoticeWindows(TransferNoticeWindow& transfer, ClipboardNoticeWindow& clipboard, ui::BackendFactory& factory) {
  transfer.window = ui::FileTransferNotificationWindow::create(factory);
  clipboard.window = ui::ClipboardNotificationWindow::create(factory);
}

}  // namespace brennvale::testing
