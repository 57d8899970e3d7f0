#pragma once

// The requests other clients send an X server, seen through its RECORD
// extension: every client's, those that connect later included, but not the
// recorder's own two connections. Each request is counted by the client
// (its resource base) and its opcode.

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <iterator>
#include <utility>

namespace brennvale::testing {

// The process of the X client that holds `client` (any of its IDs, its
// resource base too); none once it left, or without X-Resource 1.2.
std::optional<long> XClientPid(Display* display, unsigned long client);

class XRequestRecorder {
 public:
  // Client resource base and major * 256 + minor (minor 0 for the core).
  using Key = std::pair<unsigned long, int>;

  ~XRequestRecorder() { Close(); }

  // Empty once recording on the display named (DISPLAY's without a name).
  std::string Open(const char* display_name = nullptr) {
    control_ = XOpenDisplay(display_name);
    data_ = XOpenDisplay(display_name);
    if (!control_ || !data_) return "cannot open the display";
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control_, &major, &minor)) return "the X server has no RECORD extension";
    // A client's resource base is what its IDs share above the mask.
    own_[0] = BaseOf(control_);
    own_[1] = BaseOf(data_);
    int count = 0;
    if (char** names = XListExtensions(control_, &count)) {
      for (int i = 0; i < count; ++i) {
        int opcode = 0, event = 0, error = 0;
        if (XQueryExtension(control_, names[i], &opcode, &event, &error)) extensions_[opcode] = names[i];
      }
      XFreeExtensionList(names);
    }
    XRecordRange* range = XRecordAllocRange();
    if (!range) return "no record range";
    range->core_requests.first = 1;
    range->core_requests.last = 127;
    range->ext_requests.ext_major.first = 128;
    range->ext_requests.ext_major.last = 255;
    range->ext_requests.ext_minor.first = 0;
    range->ext_requests.ext_minor.last = 255;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control_, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context_) return "cannot create a record context";
    XSync(control_, False);
    if (!XRecordEnableContextAsync(data_, context_, &XRequestRecorder::OnData, reinterpret_cast<XPointer>(this))) {
      return "cannot enable the record context";
    }
    return {};
  }

  // Takes what the server recorded so far, waiting up to `wait` for it.
  void Drain(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    if (!data_) return;
    pollfd fd{ConnectionNumber(data_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(wait.count()));
    XRecordProcessReplies(data_);
  }

  void Clear() { counts_.clear(); }

  // Waits up to `wait` until the server recorded a no-op sent now on `own`,
  // a connection of the test's: what every client sent before it is
  // recorded by then (the reply to its sync has the server hand the
  // recording over).
  bool UntilMarker(Display* own, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const unsigned long client = ClientOf(own);
    XNoOp(own);
    XSync(own, False);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    do {
      Drain(std::chrono::milliseconds(10));
      if (counts_.count({client, X_NoOperation * 256}) > 0) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  // The requests recorded of every client but that of `own`.
  int TotalExcept(Display* own) const {
    const unsigned long client = ClientOf(own);
    int n = 0;
    for (const auto& [key, count] : counts_) n += key.first == client ? 0 : count;
    return n;
  }
  // Keeps the counts of clients of that process, and of those that left
  // before they could be asked (a connection opened and closed again).
  void KeepProcess(long pid) {
    for (auto it = counts_.begin(); it != counts_.end();) {
      const std::optional<long> of = XClientPid(control_, it->first.first);
      it = of && *of != pid ? counts_.erase(it) : std::next(it);
    }
  }
  int Total() const {
    int n = 0;
    for (const auto& [key, count] : counts_) n += count;
    return n;
  }
  const std::map<Key, int>& Counts() const { return counts_; }

  // One line per client and request: "client 0x400000 (pid 12) request 40: 12".
  std::string Describe() const {
    std::ostringstream out;
    for (const auto& [key, count] : counts_) {
      const int major = key.second / 256, minor = key.second % 256;
      const std::optional<long> pid = control_ ? XClientPid(control_, key.first) : std::nullopt;
      out << "client 0x" << std::hex << key.first << std::dec << " (pid " << (pid ? std::to_string(*pid) : "gone")
          << ") request ";
      if (major >= 128) {
        const auto it = extensions_.find(major);
        out << (it == extensions_.end() ? std::string("extension") : it->second) << " " << major << "." << minor;
      } else {
        out << major;
      }
      out << ": " << count << "\n";
    }
    return out.str();
  }

  void Close() {
    if (control_ && context_) {
      XRecordDisableContext(control_, context_);
      XSync(control_, False);
      Drain();
      XRecordFreeContext(control_, context_);
      context_ = 0;
    }
    if (data_) XCloseDisplay(data_);
    if (control_) XCloseDisplay(control_);
    data_ = control_ = nullptr;
  }

 private:
  // The server's resource ID mask for each client (Xvfb's and Xorg's).
  static constexpr unsigned long kResourceMask = 0x1FFFFF;
  // A connection's client as the counts key it: the base its IDs share.
  static unsigned long BaseOf(Display* display) { return XAllocID(display) & ~kResourceMask; }
  // The same, taken once per connection: Xlib hands out a second ID only
  // after a request in between.
  unsigned long ClientOf(Display* display) const {
    auto [it, added] = clients_.try_emplace(display, 0);
    if (added) it->second = BaseOf(display);
    return it->second;
  }

  static void OnData(XPointer self, XRecordInterceptData* d) {
    auto* recorder = reinterpret_cast<XRequestRecorder*>(self);
    if (d->category == XRecordFromClient && d->data && d->id_base != recorder->own_[0] &&
        d->id_base != recorder->own_[1]) {
      const int major = d->data[0];
      const int minor = major >= 128 ? d->data[1] : 0;
      ++recorder->counts_[{d->id_base, major * 256 + minor}];
    }
    XRecordFreeData(d);
  }

  Display* control_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
  unsigned long own_[2] = {0, 0};
  std::map<int, std::string> extensions_;
  std::map<Key, int> counts_;
  mutable std::map<Display*, unsigned long> clients_;
};

}  // namespace brennvale::testing
