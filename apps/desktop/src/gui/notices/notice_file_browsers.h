#pragma once

// What the transfer notice asks of the open file browser windows; apart,
// because their generated classes cannot share a unit with the main
// window's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "gui/notices/ui_state_file_browsers.h"

namespace brennvale {

// None without a browser window for the peer; else whether it is visible
// and not minimised.
std::optional<bool> FileBrowserShown(const std::map<std::string, FileBrowserWindowPtr>& windows,
                                     const std::string& peer);
// The peer's window shows that outcome of the transfer.
bool FileBrowserShowsOutcome(const std::map<std::string, FileBrowserWindowPtr>& windows, const std::string& peer,
                             uint32_t transfer_id, uint32_t state);

}  // namespace brennvale
