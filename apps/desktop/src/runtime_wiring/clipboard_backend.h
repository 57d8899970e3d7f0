#pragma once

// The runtime's clipboard seam backed by the clipboard controller over the
// X11 CLIPBOARD selection. It follows the "clipboard_sync_enabled" setting,
// which safe mode turns off, and the per-device clipboard switch.

#include <memory>

#include "runtime/runtime_services.h"

namespace brennvale {

std::unique_ptr<runtime::ClipboardController> MakeClipboardSync();

}  // namespace brennvale
