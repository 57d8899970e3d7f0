#pragma once

// The X11 CLIPBOARD selection in place of the general pasteboard: our own
// writes are served by SDL3, another owner's data is read on our own
// connection (its TARGETS first, incremental transfers included), and an
// XFixes selection-owner counter stands in for the pasteboard's change
// count. Because the counter sees who took the selection, it also tells
// this process's own writes from another application's copies. Main thread only.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale {
class X11Connection;
}

namespace brennvale {

// The local paths of the file URIs of a text/uri-list, in order; other
// URIs and comments are skipped, and so is a path with an encoded NUL.
std::vector<std::string> ParseFileUriList(std::string_view text);
// A file URI for an absolute path.
std::string FileUri(const std::string& path);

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

  // Counts the owner changes; lets SDL answer selection requests when Open
  // started SDL's video (otherwise its starter's event loop does).
  Changes Poll();
  // 0 while closed; otherwise 1 plus the owner changes seen so far.
  int64_t ChangeCount() const { return display_ ? count_ : 0; }

  bool HasText();
  std::optional<std::string> GetText();
  bool SetText(const std::string& text);
  // The text with the "x-kde-passwordManagerHint" target "secret", which
  // tells clipboard histories not to keep it.
  bool SetSecretText(const std::string& text);
  std::string LastError() const;

  // Serves `contents` (mime type to bytes) as the CLIPBOARD owner; the
  // serial of this write, 0 on failure.
  uint64_t SetData(std::map<std::string, std::string> contents);
  // Gives the selection up when our write of `serial` still owns it.
  void ClearData(uint64_t serial);
  // Our write of `serial` is the latest one and its owner still holds the
  // selection: nobody copied anything since.
  bool StillOwns(uint64_t serial);
  // Another owner's data of one mime type; nothing when it has none.
  std::optional<std::string> GetData(const char* mime_type);
  // The file paths on the clipboard (text/uri-list, else GNOME's copied
  // files) in order; nothing when they cannot be read or exceed `limit`.
  std::optional<std::vector<std::string>> GetFiles(size_t limit);

 private:
  // Our own connection for the events; it outlives its server.
  std::unique_ptr<X11Connection> connection_;
  void* display_ = nullptr;  // its Display*
  unsigned long root_ = 0;
  unsigned long requestor_ = 0;  // our window for selection data
  unsigned long clipboard_atom_ = 0;
  int event_base_ = 0;
  static constexpr std::chrono::milliseconds kOwnerWait{500};
  static constexpr std::chrono::milliseconds kConvertWait{1000};
  // The reads run on the UI thread's tick: a slow owner may hold it no longer.
  static constexpr std::chrono::seconds kTransferWait{5};
  static constexpr long kMaxPropertyLongs = 1 << 20;  // 4 MiB per read
  static constexpr size_t kMaxListBytes = 4u << 20;
  // Larger than any text the clipboard shares, so an oversize one is still
  // measured; beyond it the read fails.
  static constexpr size_t kMaxTextBytes = 64u << 20;
  struct Reply {
    unsigned long type = 0;
    int format = 0;
    std::string bytes;
  };
  // The owner when another client holds the selection, else 0: our own
  // window is left to SDL.
  unsigned long ForeignOwner();
  // The owner's answer for `target`, read to its end when it comes in
  // pieces; nothing when it is refused, exceeds `max_bytes` or stalls.
  std::optional<Reply> Convert(const char* target, size_t max_bytes);
  bool ReadProperty(unsigned long property, Reply* reply, size_t max_bytes);
  // The owner's TARGETS; empty when it gives none.
  std::vector<std::string> OwnerTargets();
  unsigned long CurrentOwner();
  void RememberOwner(unsigned long before);
  unsigned long own_owner_ = 0;  // SDL's clipboard window, once we wrote
  uint64_t write_serial_ = 0;
  int64_t count_ = 1;
  bool started_video_ = false;
};

}  // namespace brennvale
