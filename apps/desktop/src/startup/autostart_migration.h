#pragma once

// The one-shot "--autostart-migrate" worker: ensures the login item when
// config.ini asks for autostart and records the migration, unless a running
// GUI owns the file. A config.ini the store would refuse is never rewritten;
// every failure is logged.

#include <string>

namespace brennvale {

bool RunAutostartMigration(const std::string& config_path, bool config_in_use);

}  // namespace brennvale
