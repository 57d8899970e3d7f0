#pragma once

// The login item as the configuration store drives it. Program entry hands
// in the real one; tests use testing/fake_login_item_control.h.

namespace brennvale {

class LoginItemControl {
 public:
  virtual ~LoginItemControl() = default;

  // The autostart entry exists as a regular file and is not switched off.
  virtual bool IsInstalled() = 0;
  // Creates or migrates this application's entry with "--autostart".
  virtual bool Install() = 0;
  // True only when a file was removed.
  virtual bool Remove() = 0;
  // Moves an older version's entry in and adds "--autostart" to a legacy
  // one; true when nothing needed doing.
  virtual bool Migrate() = 0;
  // Migration, and with ensure an entry made sure of.
  virtual bool MigrateAutostartEntry(bool ensure) = 0;
};

}  // namespace brennvale
