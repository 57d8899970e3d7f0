#pragma once

// Makes both notice windows through a factory, for tests whose unit holds
// the main window's classes (the notice windows' cannot share it).

#include "gui/notices/notice_windows.h"

namespace brennvale::testing {

void OpenNoticeWindows(TransferNoticeWindow& transfer, ClipboardNoticeWindow& clipboard, ui::BackendFactory& factory);

}  // namespace brennvale::testing
