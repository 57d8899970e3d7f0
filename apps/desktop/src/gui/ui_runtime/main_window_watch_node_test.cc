// The real main window root reports every change of the properties its
// controllers read on every tick, and its backend answers a read of one
// from the last report: a value the markup changed on its own is read anew,
// and one written by the program is read as written.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "gui/main_window/watched_properties.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/watched_properties_test_support.h"

namespace brennvale {
namespace {

using ui::Value;
using ui::testing::PumpUntil;

class MainWindowWatchNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    window_ = ui::MainWindow::create();
    ASSERT_TRUE(window_);
    // The program's own binding, with each report also noted here.
    ui::testing::WatchAndNoteReports(*window_, [](ui::MainWindow& w) { WatchPolledProperties(w); }, reported_);
  }
  void TearDown() override {
    window_.reset();
    ui::testing::PumpFor(std::chrono::milliseconds(20));
  }

  // A value of the same kind that differs from `v`; void for kinds the
  // test does not make up (lists, structs).
  static Value Other(const Value& v) {
    switch (v.kind) {
      case Value::Kind::kBool: return Value::Bool(!v.boolean);
      case Value::Kind::kNumber: return Value::Number(v.number + 3);
      case Value::Kind::kString: return Value::String(v.string + "x");
      default: return Value{};
    }
  }

  std::shared_ptr<ui::MainWindow> window_;
  std::set<std::string> reported_;
};

TEST_F(MainWindowWatchNodeTest, EveryWatchedPropertyReportsItsChanges) {
  const std::set<std::string> outs = ui::testing::OutPropertiesOf(BV_MAIN_WINDOW_MARKUP);
  ASSERT_FALSE(outs.empty());
  ui::ComponentBackend& backend = window_->backend();
  int written = 0;
  for (std::string_view name : kMainWindowWatchedProperties) {
    SCOPED_TRACE(std::string(name));
    if (outs.count(std::string(name))) continue;
    const Value next = Other(backend.GetProperty("", name));
    if (next.kind == Value::Kind::kVoid) continue;
    reported_.clear();
    backend.SetProperty("", name, next);
    EXPECT_TRUE(PumpUntil([&] { return reported_.count(std::string(name)) > 0; }))
        << "the markup does not report a change of it, so the tick would read a stale value";
    EXPECT_EQ(backend.GetProperty("", name), next);
    ++written;
  }
  EXPECT_GT(written, 30);
}

// A value the markup computes from what the program writes: the read
// before is kept until the markup reports the new one.
TEST_F(MainWindowWatchNodeTest, AComputedPropertyIsReadAnewOnceReported) {
  window_->set_larvion_mode(false);
  ui::testing::PumpFor(std::chrono::milliseconds(50));
  const float before = window_->get_window_height();
  reported_.clear();
  window_->set_larvion_mode(true);
  ASSERT_TRUE(PumpUntil([&] { return reported_.count("window_height") > 0; }));
  EXPECT_NE(window_->get_window_height(), before);
  EXPECT_FLOAT_EQ(window_->get_window_height(), 448);
}

// A change the markup makes itself, with no write of the program.
TEST_F(MainWindowWatchNodeTest, AChangeOfTheMarkupsOwnIsReadOnceReported) {
  ui::testing::PumpFor(std::chrono::milliseconds(50));
  ASSERT_FALSE(window_->get_ip_connection_mode());
  reported_.clear();
  window_->invoke_set_connection_mode(true);
  ASSERT_TRUE(PumpUntil([&] { return reported_.count("ip_connection_mode") > 0; }));
  EXPECT_TRUE(window_->get_ip_connection_mode());
}

// A markup function the program calls changes a watched property: read
// right after the call, before the markup's report, it holds the new value.
TEST_F(MainWindowWatchNodeTest, AChangeMadeByAFunctionTheProgramCalledIsReadAtOnce) {
  ui::testing::PumpFor(std::chrono::milliseconds(50));
  ASSERT_FALSE(window_->get_ip_connection_mode());
  reported_.clear();
  window_->invoke_set_connection_mode(true);
  EXPECT_TRUE(window_->get_ip_connection_mode());
  EXPECT_EQ(reported_.count("ip_connection_mode"), 0u) << "read before the report";
}

}  // namespace
}  // namespace brennvale
