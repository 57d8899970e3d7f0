// The built program's gallery as a person adds a device to it: a controller
// installation in Simplified Chinese opens the gallery from its main window,
// picks "添加" and "通过设备 ID 添加", types a host installation's ID, its
// password and a new group into the form and submits it. The form closes,
// the host's tile shows on the wall, the workspace keeps it in that group,
// and the queued connection reaches the host. Each installation runs in a
// box of its own on the test's signalling server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "tests/program/testing/boxed_program.h"
#include "tests/program/testing/gallery_add_device.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using testing::ScreenElement;
using ShownWindow = ProgramSession::ShownWindow;

constexpr char kHostId[] = "123456789";
constexpr char kHostPassword[] = "hostpw";
constexpr char kGroup[] = "Lab";

class GalleryAddDeviceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(signalling_.Start(), "");
    server_ = signalling_.server.get();
  }
  void TearDown() override {
    controller_box_.Stop();
    host_box_.Stop();
    signalling_.Stop();
  }

  void StartInstallation(ProgramSession& session, InstallationBox& box, const std::string& identity,
                         const std::string& instance, bool screen_reader) {
    InstallationBox::Options options;
    options.identity = identity;
    options.shared = {signalling_.pki->dir()};
    options.instance = instance;
    options.screen_reader = screen_reader;
    ASSERT_EQ(testing::StartBoxedProgram(session, box, server_->LocalhostUrl(), kLanguageSimplifiedChinese, options),
              "");
  }
  static void UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }

  std::vector<ScreenElement> Elements() { return testing::ScreenElementsOf(controller_box_, BV_ATSPI_LABELS); }
  bool WaitForTile(ScreenElement* found, std::chrono::seconds limit) {
    const std::string id_line = std::string("ID: ") + kHostId;
    return controller_.WaitWhileTicking([&] {
      for (const ScreenElement& e : GalleryElements(gallery_)) {
        if (e.role == "push button" && e.name.find(id_line) != std::string::npos) {
          *found = e;
          return true;
        }
      }
      return false;
    }, limit);
  }
  // What a screen reader finds in the gallery window: the elements after
  // its frame, up to the next frame (the windows overlap on the screen).
  std::vector<ScreenElement> GalleryElements(const ShownWindow& gallery) {
    std::vector<ScreenElement> found;
    bool inside = false;
    for (const ScreenElement& e : Elements()) {
      if (e.role == "frame") {
        inside = e.width == gallery.width && e.height == gallery.height;
      } else if (inside) {
        found.push_back(e);
      }
    }
    return found;
  }
  bool FindInGallery(const ShownWindow& gallery, const std::string& name, ScreenElement* found,
                     const std::string& role = "") {
    return testing::FindScreenElement(GalleryElements(gallery), role, name, found);
  }
  std::string Dump() { return testing::ScreenElementsText(Elements()); }

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession host_, controller_;
  InstallationBox host_box_, controller_box_;
  ShownWindow gallery_;
};

TEST_F(GalleryAddDeviceProgramTest, TheAddDeviceFormPutsTheHostOnTheWallInItsGroupAndConnects) {
  ASSERT_NO_FATAL_FAILURE(
      StartInstallation(host_, host_box_, std::string(kHostId) + "@" + kHostPassword, "BvGroupsHost", false));
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    return server_->Output().find(std::string("User ") + kHostId + " logged in") != std::string::npos ||
           !host_.Ended().empty();
  }, 60s)) << host_.Log() << host_.Err() << server_->Output();
  ASSERT_EQ(host_.Ended(), "") << host_.Err();

  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "", "BvGroupsController", true));
  UseDisplay(controller_box_);
  ShownWindow main;
  ASSERT_EQ(controller_.WaitForMainWindow(&main), "");
  ASSERT_EQ(controller_.WaitForConnectPage(main), "");

  // The gallery: from the window's background, Tab reaches its button and
  // Space presses it.
  ShownWindow gallery;
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    for (const ShownWindow& w : controller_.WindowsOf()) {
      if (w.id != main.id) gallery = w;
    }
    if (!gallery.id.empty()) {
      gallery_ = gallery;
      return true;
    }
    ui::testing::ClickAt(main.x + ProgramSession::kPanelX, main.y + ProgramSession::kPanelY);
    ui::testing::FocusWindowUnderPointer();
    ui::testing::PressKey("Tab");
    ui::testing::PressKey("space");
    return false;
  }, 60s)) << controller_.Log();

  // "添加", "通过设备 ID 添加", and the form filled in: it closes.
  const std::string added = testing::AddDevice(
      gallery, {.target = kHostId, .password = kHostPassword, .group = kGroup},
      [&](const std::string& name, ScreenElement* found) { return FindInGallery(gallery, name, found); },
      [&](const std::function<bool()>& done) { return controller_.WaitWhileTicking(done, 30s); });
  ASSERT_EQ(added, "") << Dump() << controller_.Log();

  // The host's tile is on the wall.
  ScreenElement tile;
  ASSERT_TRUE(WaitForTile(&tile, 30s)) << Dump() << controller_.Log();
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(ui::testing::GrabScreen(ProgramSession::kScreenWidth,
                                                               ProgramSession::kScreenHeight),
                                      std::string(dir) + "/gallery_added_device.png"));
  }
  EXPECT_GE(tile.x, gallery.x);
  EXPECT_LE(tile.x + tile.width, gallery.x + gallery.width);

  // Saved in its group.
  bool saved = false;
  std::string files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(controller_.home())) {
    if (entry.path().filename() != "larvion.json") continue;
    const std::string text = ProgramSession::ReadFile(entry.path());
    files += entry.path().string() + ": " + text + "\n";
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (!root.is_object() || !root.contains("members")) continue;
    for (const nlohmann::json& member : root["members"]) {
      saved = saved || member == nlohmann::json{{"group", kGroup}, {"id", kHostId}};
    }
  }
  EXPECT_TRUE(saved) << files;

  // The queued connection reaches the host, and the tile says so.
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    return controller_.Log().find("Connected to remote host") != std::string::npos &&
           host_.Log().find("Remote controller connected") != std::string::npos;
  }, 60s)) << controller_.Log() << host_.Log();

  // The tile shows the host's screen: a picture of its windows, not the
  // placeholder's few colours; the bottom bar counts it connected.
  ScreenElement connected;
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return FindInGallery(gallery, "1 / 1 台已连接", &connected); }, 30s))
      << Dump();
  size_t colours = 0;
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    if (!WaitForTile(&tile, 1s)) return false;
    const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    ui::Image crop;
    crop.width = uint32_t(tile.width);
    crop.height = uint32_t(tile.height);
    for (int y = tile.y; y < tile.y + tile.height; ++y)
      for (int x = tile.x; x < tile.x + tile.width; ++x) {
        const uint32_t p = ui::testing::PixelAt(shot, x, y);
        crop.rgba.insert(crop.rgba.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p), 255});
      }
    colours = ui::testing::DistinctColours(crop);
    return colours >= 150;
  }, 30s)) << colours << " colours in the tile";

  // The network dialog lists the session under its name and ID, direct,
  // with its picture size and codecs; its close button takes it away.
  ScreenElement network, row, close;
  ASSERT_TRUE(FindInGallery(gallery, "网络状态", &network)) << Dump();
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    if (FindInGallery(gallery, "设备网络状态", &row)) return true;
    ui::testing::ClickAt(network.cx(), network.cy());
    return false;
  }, 30s)) << Dump();
  const ScreenElement dialog_title = row;
  const auto in_dialog = [&](const std::string& text) {
    for (const ScreenElement& e : GalleryElements(gallery)) {
      if (e.name == text && e.y > dialog_title.y && e.x >= dialog_title.x) return true;
    }
    return false;
  };
  for (const char* text : {"已连接设备 1 台", "vm", "123 456 789", "直连", "OpenH264 (H.264)"}) {
    EXPECT_TRUE(controller_.WaitWhileTicking([&] { return in_dialog(text); }, 10s)) << text << "\n" << Dump();
  }
  ASSERT_TRUE(FindInGallery(gallery, "关闭", &close)) << Dump();
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    if (!FindInGallery(gallery, "设备网络状态", &row)) return true;
    ui::testing::ClickAt(close.cx(), close.cy());
    return false;
  }, 30s)) << Dump();

  // The group picker offers the new group; chosen, its wall shows the tile.
  ScreenElement picker, group;
  const auto find_picker = [&] {
    for (const ScreenElement& e : GalleryElements(gallery)) {
      if (e.role == "combo box") {
        picker = e;
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(find_picker()) << Dump();
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    if (FindInGallery(gallery, kGroup, &group) && group.y > picker.y + picker.height) return true;
    ui::testing::ClickAt(picker.cx(), picker.cy());
    return false;
  }, 30s)) << Dump();
  ASSERT_TRUE(ui::testing::ClickAt(group.cx(), group.cy()));
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    // The list closed on the choice, and the group's wall counts its one device.
    ScreenElement count;
    return !FindInGallery(gallery, kGroup, &group) && FindInGallery(gallery, "1 台设备", &count);
  }, 30s)) << Dump();
  EXPECT_TRUE(WaitForTile(&tile, 30s)) << Dump();
  EXPECT_NE(tile.name.find(std::string(" ") + kGroup + " "), std::string::npos) << tile.name;
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(ui::testing::GrabScreen(ProgramSession::kScreenWidth,
                                                               ProgramSession::kScreenHeight),
                                      std::string(dir) + "/gallery_group_chosen.png"));
  }

  ASSERT_TRUE(controller_box_.Send("quit"));
  ASSERT_TRUE(controller_box_.WaitForLine("program_exit ", 30s)) << controller_box_.Output();
  EXPECT_TRUE(controller_box_.WaitForLine("program_exit 0", 1s)) << controller_box_.Output() << controller_.Err();
}

}  // namespace
}  // namespace brennvale
