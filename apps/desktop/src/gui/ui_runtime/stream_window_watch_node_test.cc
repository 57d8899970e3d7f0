// The real stream window root reports every change of the properties the
// stream views read on every tick, and its backend answers a read of one
// from the last report: a value the markup changed is read anew, one
// written by the program is read as written.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/watched_properties_test_support.h"
#include "gui/video/stream_window_watched_properties.h"

namespace brennvale {
namespace {

using ui::Value;
using ui::testing::PumpUntil;

class StreamWindowWatchNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    window_ = ui::StreamWindow::create();
    ASSERT_TRUE(window_);
    // The program's own binding, with each report also noted here.
    ui::testing::WatchAndNoteReports(*window_, [](ui::StreamWindow& w) { WatchPolledProperties(w); }, reported_);
  }
  void TearDown() override {
    window_.reset();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }

  std::shared_ptr<ui::StreamWindow> window_;
  std::set<std::string> reported_;
};

TEST_F(StreamWindowWatchNodeTest, EveryWatchedPropertyReportsItsChanges) {
  const std::set<std::string> outs = ui::testing::OutPropertiesOf(BV_STREAM_WINDOW_MARKUP);
  ASSERT_FALSE(outs.empty());
  ui::ComponentBackend& backend = window_->backend();
  int written = 0;
  for (std::string_view name : kStreamWindowWatchedProperties) {
    SCOPED_TRACE(std::string(name));
    if (outs.count(std::string(name))) continue;
    const Value now = backend.GetProperty("", name);
    ASSERT_EQ(now.kind, Value::Kind::kBool) << "the others are out properties";
    reported_.clear();
    backend.SetProperty("", name, Value::Bool(!now.boolean));
    EXPECT_TRUE(PumpUntil([&] { return reported_.count(std::string(name)) > 0; }))
        << "the markup does not report a change of it, so the tick would read a stale value";
    EXPECT_EQ(backend.GetProperty("", name), Value::Bool(!now.boolean));
    ++written;
  }
  EXPECT_EQ(written, 8);
}

// A value the markup computes from what the program writes: the read
// before is kept until the markup reports the new one.
TEST_F(StreamWindowWatchNodeTest, AComputedPropertyIsReadAnewOnceReported) {
  window_->set_remote_frame_height(1080);
  ui::testing::PumpFor(std::chrono::milliseconds(50));
  const float before = window_->get_native_cursor_scale();
  reported_.clear();
  window_->set_remote_frame_height(540);
  ASSERT_TRUE(PumpUntil([&] { return reported_.count("native_cursor_scale") > 0; }));
  EXPECT_NE(window_->get_native_cursor_scale(), before);
}

}  // namespace
}  // namespace brennvale
