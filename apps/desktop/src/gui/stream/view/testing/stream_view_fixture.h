#pragma once

// A stream view over a window kept in memory, its session connected and
// holding the keyboard, with the recording host and platform around it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/testing/connected_session.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "gui/ui_runtime/memory_backend.h"

namespace brennvale::app::testing {

class StreamViewFixture : public ::testing::Test {
 public:
  void SetUp() override { host.views = &views; }

  // A view for the session, bound, with a 800x450 picture at (0, 25) in an
  // 800x500 video area.
  StreamView& AddView(const std::string& id) {
    std::shared_ptr<gui_detail::RemoteSession> s = ConnectedSession(id);
    host.sessions.push_back(s);
    auto [it, inserted] = views.try_emplace(id, s, platform, factory);
    StreamView& view = it->second;
    BindStreamCallbacks(view, host);
    SetVideoGeometry(view, {0, 25, 800, 450}, 800, 500);
    return view;
  }

  void SetVideoGeometry(StreamView& view, ui::StreamRect rect, float area_w, float area_h) {
    ui::MemoryBackend& b = Backend(view);
    b.SetProperty("", "video_active", ui::ToValue(true));
    b.SetProperty("", "video_content_rect", ui::ToValue(rect));
    b.SetProperty("", "video_area_width", ui::ToValue(area_w));
    b.SetProperty("", "video_area_height", ui::ToValue(area_h));
  }

  static ui::MemoryBackend& Backend(StreamView& view) {
    return static_cast<ui::MemoryBackend&>(view.window()->backend());
  }

  // Focus on the view's window, as the keyboard target would give it.
  void Focus(StreamView& view) {
    host.focus.keyboard_focus_active = true;
    host.focus.keyboard_focus_display = -1;
    host.focus.keyboard_focus_device = view.session().remote_id;
  }

  ui::MemoryBackendFactory factory;
  RecordingStreamViewPlatform platform;
  RecordingStreamViewHost host;
  StreamViews views;
};

}  // namespace brennvale::app::testing
