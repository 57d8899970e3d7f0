// The real stream window root reports every change of the properties the
// stream views read on every tick, and its backend answers a read of one
// from the last report: a value the markup changed is read anew, one
// written by the program is read as written.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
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
    WatchPolledProperties(*window_);
    ui::ComponentBackend& backend = window_->backend();
    window_->on_property_changed([this, &backend](const ui::SharedString& name) {
      reported_.insert(name);
      backend.PropertyChanged(name);
    });
  }
  void TearDown() override {
    window_.reset();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }

  std::shared_ptr<ui::StreamWindow> window_;
  std::set<std::string> reported_;
};

// The markup's own text: an out property of the root is the markup's to set.
std::set<std::string> OutProperties() {
  std::ifstream in(BV_STREAM_WINDOW_MARKUP);
  std::set<std::string> out;
  const std::string head = "    out property <";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(head, 0) != 0) continue;
    const size_t close = line.find("> ", head.size());
    if (close == std::string::npos) continue;
    const size_t start = close + 2;
    size_t end = start;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    out.insert(line.substr(start, end - start));
  }
  return out;
}

TEST_F(StreamWindowWatchNodeTest, EveryWatchedPropertyReportsItsChanges) {
  const std::set<std::string> outs = OutProperties();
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
