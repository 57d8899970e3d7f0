#pragma once

// A stream view on the real stream window root under Xvfb: its session
// connected, the recording host and platform around it, bound as the
// program binds it, and its window shown at the screen's origin so window
// and screen coordinates agree.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/testing/connected_session.h"
#include "gui/stream/view/testing/stream_view_host.h"
#include "gui/ui_runtime/motion_preference.h"
#include "gui/ui_runtime/node_runtime_bindings.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/language.h"

namespace brennvale::app::testing {

class StreamWindowNodeTest : public ::testing::Test {
 protected:
  explicit StreamWindowNodeTest(int width = 800, int height = 482, std::string id = "123456789")
      : width_(width), height_(height), id_(std::move(id)) {}

  // What a test's host has told the session before its window opens.
  virtual void PrepareSession(gui_detail::RemoteSession&) {}

  void SetUp() override {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    ui::SetReducedMotion(true);
    session_ = ConnectedSession(id_);
    PrepareSession(*session_);
    host_.views = &views_;
    host_.sessions.push_back(session_);
    host_.language = kLanguageEnglish;
    view_ = &views_.try_emplace(id_, session_, platform_).first->second;
    BindStreamCallbacks(*view_, host_);
    ui::StreamWindow& w = window();
    ASSERT_TRUE(ui::testing::ShowStreamWindowAtOrigin(w));
    w.window().set_size(width_, height_);
    ASSERT_TRUE(ui::testing::PumpUntil([&] { return w.get_video_area_width() == width_; }));
  }
  void TearDown() override {
    // Off the window, so no hover is left for the next test's window.
    ui::testing::RunXdotool({"mousemove", "1000", "700"});
    views_.clear();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }

  ui::StreamWindow& window() { return *view_->window(); }

  const int width_, height_;
  const std::string id_;
  std::shared_ptr<gui_detail::RemoteSession> session_;
  RecordingStreamViewPlatform platform_;
  RecordingStreamViewHost host_;
  StreamViews views_;
  StreamView* view_ = nullptr;
};

}  // namespace brennvale::app::testing
