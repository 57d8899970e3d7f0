// Display tabs and display switching on windows kept in memory.
#include "gui/stream/stream_display_tabs.h"

#include <gtest/gtest.h>

#include "gui/ui_runtime/memory_backend.h"
#include "i18n/translation.h"

namespace brennvale {
namespace {

gui_detail::RemoteDisplay Display(int32_t index, const std::string& name) {
  gui_detail::RemoteDisplay d;
  d.index = index;
  d.name = name;
  d.width = 1920 + index;
  d.height = 1080;
  return d;
}

TEST(DisplayTabTitleTest, NamesOtherThanTheNumberedDefaultAreAppended) {
  const std::string screen = LocalizeText("display_screen", 1);
  EXPECT_EQ(DisplayTabTitle(0, "Display1", 1), screen + " 1");
  EXPECT_EQ(DisplayTabTitle(1, "Display 2", 1), screen + " 2 (Display 2)");
  EXPECT_EQ(DisplayTabTitle(1, "DELL U2720Q", 1), screen + " 2 (DELL U2720Q)");
  EXPECT_EQ(DisplayTabTitle(2, "", 1), screen + " 3");
}

class DisplayTabsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = ui::StreamWindow::create(factory_);
    window_->set_window_title("Tolvaren — 123 456 789");
    in_.connected = true;
    in_.supports_display_windows = true;
    in_.has_display_windows_key = true;
  }
  void Sync() { SyncStreamDisplayTabs(*window_, state_, displays_, shown_, detached_, in_); }

  ui::MemoryBackendFactory factory_;
  std::shared_ptr<ui::StreamWindow> window_;
  DisplayTabsState state_;
  std::vector<gui_detail::RemoteDisplay> displays_ = {Display(0, "Display1"), Display(1, kVirtualDisplayName)};
  int32_t shown_ = 1;
  std::map<int32_t, std::shared_ptr<ui::DisplayWindow>> detached_;
  DisplayTabsInputs in_;
};

TEST_F(DisplayTabsTest, TwoDisplaysGiveTwoTabsAndDetachingOneHidesTheStrip) {
  Sync();
  const std::string screen = LocalizeText("display_screen", 1);
  EXPECT_EQ(window_->get_display_tabs_model(),
            (std::vector<std::string>{screen + " 1", LookupTranslation("虚拟屏", 1) + " 2"}));
  EXPECT_EQ(window_->get_display_tab_titles()[1], screen + " 2 (" + kVirtualDisplayName + ")");
  EXPECT_EQ(window_->get_current_display_tab(), 1);
  EXPECT_TRUE(window_->get_display_tabs_detach_enabled());

  auto second = ui::DisplayWindow::create(factory_);
  detached_[1] = second;
  in_.view_only = true;
  second->global<ui::StreamStrings>().set_view_only("View only");
  Sync();
  EXPECT_TRUE(window_->get_display_tabs_model().empty());
  EXPECT_FALSE(window_->get_display_tabs_detach_enabled());
  EXPECT_EQ(state_.tab_displays, std::vector<int32_t>{0});
  EXPECT_EQ(second->get_window_title(),
            screen + " 2 (" + kVirtualDisplayName + ") — Tolvaren — 123 456 789 · View only");
  EXPECT_EQ(second->get_remote_display_width(), 1921);
}

// A host too old for display windows, or one without them, still offers
// its displays as tabs to switch between; only opening one apart is off.
TEST_F(DisplayTabsTest, TabsSwitchDisplaysAlsoWhereDisplayWindowsAreMissing) {
  const std::string screen = LocalizeText("display_screen", 1);
  const std::vector<std::string> two = {screen + " 1", LookupTranslation("虚拟屏", 1) + " 2"};
  const struct {
    const char* name;
    bool connected, has_key, supported;
    size_t displays;
    std::vector<std::string> tabs;
    bool detach;
  } rows[] = {
      {"display windows", true, true, true, 2, two, true},
      {"host too old", true, false, false, 2, two, false},
      {"not supported", true, true, false, 2, two, false},
      {"one display", true, false, false, 1, {}, false},
      {"not connected", false, true, true, 2, {}, false},
  };
  for (const auto& r : rows) {
    in_.connected = r.connected;
    in_.has_display_windows_key = r.has_key;
    in_.supports_display_windows = r.supported;
    displays_.resize(r.displays, Display(1, kVirtualDisplayName));
    Sync();
    EXPECT_EQ(window_->get_display_tabs_model(), r.tabs) << r.name;
    EXPECT_EQ(window_->get_display_tab_titles().size(), r.tabs.size()) << r.name;
    EXPECT_EQ(window_->get_current_display_tab(), r.tabs.empty() ? -1 : 1) << r.name;
    EXPECT_EQ(window_->get_display_tabs_detach_enabled(), r.detach) << r.name;
  }
}

TEST_F(DisplayTabsTest, NoticeAndShownIndexFollowTheHost) {
  in_.connected = false;
  shown_ = 5;
  Sync();
  EXPECT_EQ(window_->get_display_tabs_status_text(), LookupTranslation("未连接", 1));
  EXPECT_EQ(shown_, 0);
  EXPECT_TRUE(window_->get_display_tabs_model().empty());
  in_.connected = true;
  in_.has_display_windows_key = false;
  Sync();
  EXPECT_EQ(window_->get_display_tabs_status_text(), LookupTranslation("被控端版本过低，请升级到最新版本。", 1));
}

TEST(SwitchStreamDisplayTest, SwitchesOnlyWhenSentAndAllowed) {
  int32_t shown = 0;
  std::vector<int32_t> sent;
  int releases = 0;
  DisplaySwitchContext c;
  c.connected = true;
  c.display_count = 2;
  c.keyboard_target = true;
  c.release_stream_input = [&] { ++releases; };
  bool send_ok = false;
  c.send_switch = [&](int32_t i) {
    sent.push_back(i);
    return send_ok;
  };
  EXPECT_FALSE(SwitchStreamDisplay(1, shown, c));
  EXPECT_EQ(shown, 0);
  send_ok = true;
  EXPECT_TRUE(SwitchStreamDisplay(1, shown, c));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(releases, 2);
  EXPECT_FALSE(SwitchStreamDisplay(2, shown, c));
  EXPECT_FALSE(SwitchStreamDisplay(-1, shown, c));
  c.detached = true;
  EXPECT_FALSE(SwitchStreamDisplay(0, shown, c));
  EXPECT_EQ(sent, (std::vector<int32_t>{1, 1}));
}

// A window whose tab models' reads are counted.
class ReadCountingBackend : public ui::MemoryBackend {
 public:
  using MemoryBackend::MemoryBackend;
  ui::Value GetProperty(std::string_view global, std::string_view name) const override {
    if (name == "display_tabs_model" || name == "display_tab_titles") ++model_reads;
    return MemoryBackend::GetProperty(global, name);
  }
  mutable int model_reads = 0;
};

class ReadCountingFactory : public ui::BackendFactory {
 public:
  std::unique_ptr<ui::ComponentBackend> Create(std::string_view component) override {
    auto backend = std::make_unique<ReadCountingBackend>(std::string(component));
    last = backend.get();
    return backend;
  }
  ReadCountingBackend* last = nullptr;
};

// The step runs on every tick: with nothing changed it neither reads the tab
// models back nor writes them; a change of the displays writes them once,
// and another window gets them written although they equal the first's.
TEST_F(DisplayTabsTest, AnUnchangedTickNeitherReadsNorWritesTheTabModels) {
  ReadCountingFactory counting;
  auto window = ui::StreamWindow::create(counting);
  ReadCountingBackend& backend = *counting.last;
  const auto sync = [&](ui::StreamWindow& w) { SyncStreamDisplayTabs(w, state_, displays_, shown_, detached_, in_); };
  sync(*window);
  const int labels_written = backend.ChangeCount("", "display_tabs_model");
  const int titles_written = backend.ChangeCount("", "display_tab_titles");
  EXPECT_EQ(labels_written, 1);
  EXPECT_EQ(titles_written, 1);
  for (int tick = 0; tick < 3; ++tick) sync(*window);
  EXPECT_EQ(backend.model_reads, 0);
  EXPECT_EQ(backend.ChangeCount("", "display_tabs_model"), labels_written);
  EXPECT_EQ(backend.ChangeCount("", "display_tab_titles"), titles_written);

  displays_.push_back(Display(2, "Display3"));
  sync(*window);
  sync(*window);
  EXPECT_EQ(window->get_display_tabs_model().size(), 3u);
  EXPECT_EQ(backend.ChangeCount("", "display_tabs_model"), labels_written + 1);
  EXPECT_EQ(backend.ChangeCount("", "display_tab_titles"), titles_written + 1);

  auto other = ui::StreamWindow::create(counting);
  sync(*other);
  EXPECT_EQ(other->get_display_tabs_model(), window->get_display_tabs_model());
  EXPECT_EQ(other->get_display_tab_titles(), window->get_display_tab_titles());
}

}  // namespace
}  // namespace brennvale
