// The built program's gallery as a person adds a device to it: a host
// installation starts afresh and the signalling server gives it its ID; its
// user reads the ID and, with the eye button, the password off its screen.
// A controller installation in Simplified Chinese opens the gallery from
// its main window, picks "添加" and "通过设备 ID 添加", types the ID as shown,
// the password and a new group into the form and submits it. The form
// closes, the server admits the controller to the host, and within seconds
// the host's tile shows the host's screen: its first picture, read back
// without any resize, is the host's pattern. The workspace keeps the device
// in that group. When the host's user quits, the tile says the device is
// offline. Each installation runs in a box of its own on the test's
// signalling server.

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "tests/program/testing/boxed_program.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/gallery_add_device.h"
#include "tests/program/testing/gallery_window.h"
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

size_t Count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

constexpr char kGroup[] = "Lab";
// The password row's eye button, from the password's own text.
constexpr int kEyeFromPasswordX = 96 + 13, kEyeFromPasswordY = 21;
// The tile's first picture is due this soon after the form closed.
constexpr auto kLiveTileWithin = 5s;

// "174 797 434": the way the program shows a device ID.
bool ShownDeviceId(const std::string& text) {
  if (text.size() != 11 || text[3] != ' ' || text[7] != ' ') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 3 && i != 7 && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}
std::string Digits(const std::string& text) {
  std::string digits;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  }
  return digits;
}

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
    const std::string id_line = "ID: " + host_id_;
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

  // What the host's user reads off its main window: the ID the server gave
  // it, as shown, and the password once the eye button showed it.
  void ReadHostAccess(std::string* shown_id, std::string* password) {
    ScreenElement id, hidden;
    ASSERT_TRUE(host_.WaitWhileTicking([&] {
      const std::vector<ScreenElement> elements = testing::ScreenElementsOf(host_box_, BV_ATSPI_LABELS);
      bool found_id = false, found_password = false;
      for (size_t i = 0; i + 1 < elements.size(); ++i) {
        if (elements[i].name == "本机识别码" && ShownDeviceId(elements[i + 1].name)) {
          id = elements[i + 1];
          found_id = true;
        }
        if (elements[i].name == "连接密码" && elements[i + 1].name == "••••••") {
          hidden = elements[i + 1];
          found_password = true;
        }
      }
      return found_id && found_password;
    }, 60s)) << testing::ScreenElementsText(testing::ScreenElementsOf(host_box_, BV_ATSPI_LABELS));
    setenv("DISPLAY", host_box_.display().c_str(), 1);
    ASSERT_TRUE(host_.WaitWhileTicking([&] {
      for (const ScreenElement& e : testing::ScreenElementsOf(host_box_, BV_ATSPI_LABELS)) {
        if (e.x == hidden.x && e.y == hidden.y && e.name != "••••••" && !e.name.empty() && e.name != "—") {
          *password = e.name;
          return true;
        }
      }
      ui::testing::ClickAt(hidden.x + kEyeFromPasswordX, hidden.y + kEyeFromPasswordY);
      return false;
    }, 30s)) << testing::ScreenElementsText(testing::ScreenElementsOf(host_box_, BV_ATSPI_LABELS));
    *shown_id = id.name;
  }

  // The host's pattern inside the tile: the frame number it shows, -1 when
  // the tile holds no such picture (nothing yet, or a garbled one).
  int TileProbeFrame(const ui::Image& shot, const ScreenElement& tile) {
    testing::ProbePicture picture;
    picture.box = ui::testing::FindColour(shot, tile.x, tile.y, tile.x + tile.width, tile.y + tile.height,
                                          uint32_t(testing::kProbeGrey), 14, 32);
    if (!picture.found()) return -1;
    const int width = picture.box.right - picture.box.left + 1, height = picture.box.bottom - picture.box.top + 1;
    // The whole screen in the tile, in its own proportions.
    const double aspect = double(ProgramSession::kScreenWidth) / ProgramSession::kScreenHeight;
    if (width < tile.width / 2 || std::abs(double(width) / height - aspect) > 0.08) return -1;
    picture.scale_x = double(width) / ProgramSession::kScreenWidth;
    picture.scale_y = double(height) / ProgramSession::kScreenHeight;
    return testing::ReadProbeFrame(shot, picture);
  }
  // Whether the tile's picture area shows a picture: not the placeholder's
  // flat background (with its one line of text) of a device without one.
  static bool TileShowsAPicture(const ui::Image& shot, const ScreenElement& tile) {
    constexpr uint32_t kOffline = 0x626870, kOnline = 0x24272d;
    const int x0 = tile.x + 6, y0 = tile.y + 6, width = tile.width - 12, height = int(width / 1.7777778);
    int flat = 0, all = 0;
    for (int y = y0; y < y0 + height; ++y)
      for (int x = x0; x < x0 + width; ++x, ++all) {
        const uint32_t p = ui::testing::PixelAt(shot, x, y);
        flat += ui::testing::Near(p, kOffline, 3) || ui::testing::Near(p, kOnline, 3);
      }
    return all > 0 && flat < all / 2;
  }
  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession host_, controller_;
  InstallationBox host_box_, controller_box_;
  ShownWindow gallery_;
  std::string host_id_;
};

TEST_F(GalleryAddDeviceProgramTest, TheAddDeviceFormPutsTheHostOnTheWallInItsGroupAndShowsItLive) {
  // A host installed afresh: the server gives it an ID, and its user reads
  // the ID and the password off its screen before the pattern covers it.
  ASSERT_NO_FATAL_FAILURE(StartInstallation(host_, host_box_, "", "BvGroupsHost", true));
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    return server_->Output().find(" logged in") != std::string::npos || !host_.Ended().empty();
  }, 60s)) << host_.Log() << host_.Err() << server_->Output();
  ASSERT_EQ(host_.Ended(), "") << host_.Err();
  std::string shown_id, password;
  ASSERT_NO_FATAL_FAILURE(ReadHostAccess(&shown_id, &password));
  host_id_ = Digits(shown_id);
  ASSERT_NE(server_->Output().find("User " + host_id_ + " logged in"), std::string::npos) << server_->Output();
  ASSERT_TRUE(host_box_.Send("probe"));
  ASSERT_TRUE(host_box_.WaitForLine("probe ready", 20s)) << host_box_.Output();

  ASSERT_NO_FATAL_FAILURE(StartInstallation(controller_, controller_box_, "", "BvGroupsController", true));
  UseDisplay(controller_box_);
  ShownWindow main;
  ASSERT_EQ(controller_.WaitForMainWindow(&main), "");
  ASSERT_EQ(controller_.WaitForConnectPage(main), "");

  // The gallery: from the window's background, Tab reaches its button and
  // Space presses it.
  ShownWindow gallery;
  ASSERT_EQ(testing::OpenGalleryWindow(controller_, main, &gallery), "");
  gallery_ = gallery;

  // "添加", "通过设备 ID 添加", and the form filled in with the ID as the
  // host shows it: it closes.
  const size_t joins_before = Count(server_->Output(), "admitted to a transmission");
  const std::string added = testing::AddDevice(
      gallery, {.target = shown_id, .password = password, .group = kGroup},
      [&](const std::string& name, ScreenElement* found) { return FindInGallery(gallery, name, found); },
      [&](const std::function<bool()>& done) { return controller_.WaitWhileTicking(done, 30s); });
  ASSERT_EQ(added, "") << Dump() << controller_.Log();
  const auto submitted = std::chrono::steady_clock::now();

  // Within seconds, and with the window left as it is, the tile shows the
  // host's screen: the first picture it shows is the host's pattern, and
  // later ones count on.
  ScreenElement tile;
  int first = -1;
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    if (!WaitForTile(&tile, 1s)) return false;
    const ui::Image shot = ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight);
    if (!TileShowsAPicture(shot, tile)) return false;
    first = TileProbeFrame(shot, tile);
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR"))
      ui::testing::WritePng(shot, std::string(dir) + "/gallery_first_tile_picture.png");
    return true;
  }, 30s)) << Dump() << controller_.Log() << server_->Output();
  const auto shown_after = std::chrono::steady_clock::now() - submitted;
  EXPECT_GE(first, 0) << "the tile's first picture is not the host's screen";
  EXPECT_LE(shown_after, kLiveTileWithin)
      << std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count() << " ms";
  EXPECT_GT(Count(server_->Output(), "admitted to a transmission"), joins_before) << server_->Output();
  int later = -1;
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    if (!WaitForTile(&tile, 1s)) return false;
    later = TileProbeFrame(ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight), tile);
    return later > first;
  }, 20s)) << first << " then " << later;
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
      saved = saved || member == nlohmann::json{{"group", kGroup}, {"id", host_id_}};
    }
  }
  EXPECT_TRUE(saved) << files;

  // The connection reached the host, and the bottom bar counts it.
  ASSERT_TRUE(controller_.WaitWhileTicking([&] {
    return controller_.Log().find("Connected to remote host") != std::string::npos &&
           host_.Log().find("Remote controller connected") != std::string::npos;
  }, 30s)) << controller_.Log() << host_.Log();
  ScreenElement connected;
  EXPECT_TRUE(controller_.WaitWhileTicking([&] { return FindInGallery(gallery, "1 / 1 台已连接", &connected); }, 30s))
      << Dump();

  // The network dialog lists the session under its name and ID, direct,
  // with its picture size and codecs (the hardware adapters over this
  // machine's codecs); its close button takes it away.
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
  for (const std::string& text : {std::string("已连接设备 1 台"), std::string("vm"), shown_id, std::string("直连"),
                                  std::string("VideoToolbox (H.264)")}) {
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

  // The host's user quits: the tile, no longer connected, says what the
  // service reports of the device (offline), not that nothing is known.
  ASSERT_TRUE(host_box_.Send("quit"));
  ASSERT_TRUE(host_box_.WaitForLine("program_exit ", 30s)) << host_box_.Output();
  // The description's last line, as the screen reader joins its lines.
  const std::string offline = " 离线";
  EXPECT_TRUE(controller_.WaitWhileTicking([&] {
    return WaitForTile(&tile, 1s) && tile.name.size() >= offline.size() &&
           tile.name.compare(tile.name.size() - offline.size(), offline.size(), offline) == 0;
  }, 60s)) << "the tile says \"" << tile.name << "\"\n" << controller_.Log();

  ASSERT_TRUE(controller_box_.Send("quit"));
  ASSERT_TRUE(controller_box_.WaitForLine("program_exit ", 30s)) << controller_box_.Output();
  EXPECT_TRUE(controller_box_.WaitForLine("program_exit 0", 1s)) << controller_box_.Output() << controller_.Err();
}

}  // namespace
}  // namespace brennvale
