#pragma once

// A stand-in for the stream window's texts and redraw requests that records
// what it was asked; a redraw request also sets the session's new-frame
// flag, as the real one does.

#include <atomic>
#include <string>
#include <vector>

#include "gui/video/stream_view.h"

namespace brennvale::testing {

class RecordingStreamWindowBehaviour : public StreamWindowBehaviour {
 public:
  void ApplyStreamStrings(ui::StreamWindow& window) override {
    ++strings_applied;
    window.set_video_status_text("Connecting…");
  }
  void RequestStreamRedraw(gui_detail::RemoteSession& session) override {
    session.view_refresh = true;
    ++redraws;
  }
  int strings_applied = 0;  // main thread
  std::atomic<int> redraws{0};
};

}  // namespace brennvale::testing
