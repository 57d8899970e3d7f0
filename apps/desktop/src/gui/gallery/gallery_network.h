#pragma once

// The gallery's network dialog: one row per connected session with its
// route, latency, rates, loss, picture and codecs, refreshed once a second
// while the dialog is open in the shown gallery. Main thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/main_window.h"
#include "recent_connections/larvion_workspace.h"

namespace brennvale {

namespace gui_detail {
struct RemoteSession;
}  // namespace gui_detail

class GalleryNetworkRows {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kInterval{999'999'999};  // refreshed when more has passed
  static constexpr int64_t kFreshReportMs = 3000;

  // What the dialog reads of the session runtime.
  class Sessions {
   public:
    virtual ~Sessions() = default;
    virtual std::vector<std::shared_ptr<gui_detail::RemoteSession>> All() const = 0;
    virtual std::shared_ptr<gui_detail::RemoteSession> Find(const std::string& id) const = 0;
    virtual std::string DisplayName(const std::string& key) const = 0;
    virtual int32_t Language() const = 0;
  };

  // `rows` is the model bound to the dialog; a change of its length
  // replaces it (and the binding) as a whole.
  GalleryNetworkRows(ui::MainWindow& hub, const LarvionWorkspace& workspace, Sessions& sessions,
                     std::shared_ptr<ui::VectorModel<ui::GalleryNetworkDevice>>& rows);

  // Refreshes the rows when the dialog is open in the shown gallery and the
  // last refresh is more than 999,999,999 ns old. True when it did.
  bool Refresh(Clock::time_point now, bool shown);
  // The next Refresh fills the rows whatever the time (the dialog opened).
  void Invalidate() { refreshed_ = {}; }
  // One session's row at `now`.
  ui::GalleryNetworkDevice Row(gui_detail::RemoteSession& session, Clock::time_point now) const;

 private:
  ui::MainWindow& hub_;
  const LarvionWorkspace& workspace_;
  Sessions& sessions_;
  std::shared_ptr<ui::VectorModel<ui::GalleryNetworkDevice>>& rows_;
  Clock::time_point refreshed_{};
};

// "<1 ms" below 1 ms, else the rounded mean and " ms".
std::string FormatNetworkLatency(double mean_ms);
// The loss fraction clamped to 0..1, in per cent with one decimal.
std::string FormatNetworkLoss(double fraction);

}  // namespace brennvale
