#pragma once

// The X11 CLIPBOARD selection in place of the general pasteboard: text goes
// through SDL3, and an XFixes selection-owner counter stands in for the
// pasteboard's change count. Because the counter sees who took the
// selection, it also tells this process's own writes from another
// application's copies. Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brennvale {

class X11Clipboard {
 public:
  // What the owner changes since the last Poll were.
  struct Changes {
    bool own = false;    // SDL's window took the selection (our write)
    bool other = false;  // another client took or dropped it
  };

  X11Clipboard();
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Starts SDL's video subsystem when nobody did and watches the selection
  // on $DISPLAY. False when there is no X server or no XFixes.
  bool Open(std::string* error = nullptr);
  bool is_open() const { return display_ != nullptr; }

  // Lets SDL answer selection requests and counts the owner changes.
  Changes Poll();
  // 0 while closed; otherwise 1 plus the owner changes seen so far.
  int64_t ChangeCount() const { return display_ ? count_ : 0; }

  bool HasText();
  std::optional<std::string> GetText();
  bool SetText(const std::string& text);
  std::string LastError() const;

 private:
  struct DisplayCloser {
    void operator()(void* display) const;
  };
  void* display_ = nullptr;  // Display*, our own connection for the events
  unsigned long root_ = 0;
  unsigned long clipboard_atom_ = 0;
  int event_base_ = 0;
  unsigned long own_owner_ = 0;  // SDL's clipboard window, once we wrote
  int64_t count_ = 1;
  bool started_video_ = false;
};

}  // namespace brennvale
