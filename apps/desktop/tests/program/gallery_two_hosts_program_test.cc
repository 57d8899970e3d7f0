// The built program's gallery with two hosts: three installations (two
// hosts and a controller) in Simplified Chinese, each in a box of its own
// whose program runs in a network namespace of its own, the three joined by
// veths named lan0 on one bridge, all on the test's signalling server. Each
// host shows a probe of its own colour. The second host switches IP direct
// on in its settings page and the controller does too; the controller's user
// opens the gallery from the main window, adds the first host by ID and
// password and the second by its LAN address with the add-device form, each
// into a group of its own; the second, met for the first time, asks for
// its password after showing its key. Both tiles then show their own host's
// probe with its frame number advancing, the network dialog lists both
// sessions, and the group picker shows each group's tile alone. A focused
// tile taken over sends a click and keys to its host only, group control
// sends a key to both, and once released none goes; a tile dragged onto the
// other swaps them, and the order stays after the controller restarts.
// Each installation has a PulseAudio of its own: each host plays a tone of
// its own, and the controller's speakers (its default sink's monitor) play
// only the tones of the tiles unmuted from the selection's menu.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "platform/linux/testing/sound_checks.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "tests/program/testing/boxed_program.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/gallery_add_device.h"
#include "tests/program/testing/gallery_window.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/signalling_relay.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using testing::ScreenElement;
using ShownWindow = ProgramSession::ShownWindow;

constexpr int kScreenWidth = ProgramSession::kScreenWidth, kScreenHeight = ProgramSession::kScreenHeight;
constexpr char kFirstHostId[] = "123456789";
constexpr char kFirstHostPassword[] = "hostpw";
constexpr char kSecondHostId[] = "987654321";
constexpr char kSecondHostPassword[] = "otherp";
constexpr char kFirstGroup[] = "Lab";
constexpr char kSecondGroup[] = "Office";
constexpr char kFirstHostAddress[] = "10.81.0.1";
constexpr char kSecondHostAddress[] = "10.81.0.2";
constexpr char kControllerAddress[] = "10.81.0.3";
// The probes' colours: the grey and a blue, far apart on every channel
// the video keeps.
constexpr uint32_t kFirstColour = 0x808080, kSecondColour = 0x3060c0;
// The hosts' tones, far apart and neither a neighbour the check looks at
// for the other.
constexpr int kFirstTone = 440, kSecondTone = 1000;
// The form's card and its fields, as the markup places them.
// The home page's password row and its eye, relative to the main window.
constexpr int kEyeX = 765, kPasswordRowY = 311;

bool IsAccessPassword(const std::string& text) {
  if (text.size() != 6) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Keeps the controller's screen in $BV_UI_SCREENSHOT_DIR when set.
void SaveShot(const std::string& name) {
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR"))
    ui::testing::WritePng(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), std::string(dir) + "/" + name);
}

class GalleryTwoHostsProgramTest : public ::testing::Test {
 protected:
  struct Installation {
    testing::PulseAudioServer pulse;
    std::unique_ptr<testing::NetworkNamespace> ns;
    testing::SignallingRelay relay;
    ProgramSession session;
    InstallationBox box;
    ShownWindow main;
  };

  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(signalling_.Start(), "");
    server_ = signalling_.server.get();
    const uint16_t port = uint16_t(std::atoi(server_->LocalhostUrl().substr(server_->LocalhostUrl().rfind(':') + 1).c_str()));
    ASSERT_GT(port, 0) << server_->LocalhostUrl();
    lan_ = std::make_unique<testing::NetworkNamespace>("bvgallan");
    ASSERT_TRUE(lan_->ok());
    ASSERT_TRUE(lan_->Ip({"link", "add", "br0", "type", "bridge"}));
    ASSERT_TRUE(lan_->Ip({"link", "set", "br0", "up"}));
    const std::pair<Installation*, const char*> joined[] = {
        {&first_, kFirstHostAddress}, {&second_, kSecondHostAddress}, {&controller_, kControllerAddress}};
    int n = 0;
    for (const auto& [installation, address] : joined) {
      installation->ns = std::make_unique<testing::NetworkNamespace>("bvgal" + std::to_string(n));
      ASSERT_TRUE(installation->ns->ok());
      const std::string port_name = "port" + std::to_string(n++);
      ASSERT_TRUE(lan_->Ip({"link", "add", port_name, "type", "veth", "peer", "name", "lan0", "netns",
                            installation->ns->name()}));
      ASSERT_TRUE(lan_->Ip({"link", "set", port_name, "master", "br0", "up"}));
      ASSERT_TRUE(installation->ns->Ip({"addr", "add", std::string(address) + "/24", "dev", "lan0"}));
      ASSERT_TRUE(installation->ns->Ip({"link", "set", "lan0", "up"}));
      ASSERT_TRUE(installation->ns->Ip({"link", "set", "lo", "up"}));
      ASSERT_TRUE(installation->relay.Start(*installation->ns, port));
      std::string error;
      ASSERT_TRUE(installation->pulse.Start(&error)) << error;
    }
  }
  void TearDown() override {
    for (Installation* installation : {&controller_, &second_, &first_}) {
      installation->box.Stop();
      installation->relay.Stop();
    }
    signalling_.Stop();
    for (Installation* installation : {&controller_, &second_, &first_}) {
      installation->ns.reset();
      installation->pulse.Stop();
    }
    lan_.reset();
  }

  void Start(Installation& installation, const std::string& identity, const std::string& instance) {
    InstallationBox::Options options;
    options.identity = identity;
    options.shared = {signalling_.pki->dir(), installation.pulse.directory().string()};
    options.env = {"PULSE_SERVER=" + installation.pulse.server()};
    options.instance = instance;
    options.screen_reader = true;
    options.netns = installation.ns->name();
    ASSERT_EQ(testing::StartBoxedProgram(installation.session, installation.box, server_->LocalhostUrl(),
                                         kLanguageSimplifiedChinese, options),
              "");
    UseDisplay(installation);
    ASSERT_EQ(installation.session.WaitForMainWindow(&installation.main), "");
  }
  static void UseDisplay(const Installation& installation) {
    setenv("DISPLAY", installation.box.display().c_str(), 1);
  }
  bool LoggedIn(const std::string& id) {
    return server_->Output().find("User " + id + " logged in") != std::string::npos;
  }

  static std::vector<ScreenElement> ElementsOf(Installation& installation) {
    return testing::ScreenElementsOf(installation.box, BV_ATSPI_LABELS);
  }
  static std::string Dump(Installation& installation) { return testing::ScreenElementsText(ElementsOf(installation)); }
  static bool WaitFor(Installation& installation, const std::function<bool(const ScreenElement&)>& match,
                      ScreenElement* found, std::chrono::seconds limit = 20s) {
    return installation.session.WaitWhileTicking([&] {
      for (const ScreenElement& e : ElementsOf(installation)) {
        if (match(e)) {
          *found = e;
          return true;
        }
      }
      return false;
    }, limit);
  }
  static bool WaitForNamed(Installation& installation, const std::string& role, const std::string& name,
                           ScreenElement* found, std::chrono::seconds limit = 20s) {
    return installation.session.WaitWhileTicking(
        [&] { return testing::FindScreenElement(ElementsOf(installation), role, name, found); }, limit);
  }

  // As a person does it: the settings page, its network section, "ID/IP
  // 双模式" in the connection-mode row, and Save.
  void SwitchIpDirectOn(Installation& installation) {
    UseDisplay(installation);
    const ShownWindow& main = installation.main;
    ScreenElement entry;
    ASSERT_TRUE(WaitForNamed(installation, "label", "偏好设置", &entry, 30s)) << Dump(installation);
    ScreenElement save;
    for (int click = 0; click < 2 && save.width == 0; ++click) {
      ASSERT_TRUE(ui::testing::ClickAt(entry.cx(), entry.cy()));
      WaitForNamed(installation, "push button", "保存", &save, 20s);
    }
    ASSERT_GT(save.width, 0) << "the settings page did not open\n" << Dump(installation);
    ScreenElement row;
    ASSERT_TRUE(installation.session.WaitWhileTicking([&] {
      row = ScreenElement{};
      for (const ScreenElement& e : ElementsOf(installation)) {
        if (e.role == "label" && e.name == "连接模式") row = e;
      }
      if (row.width > 0 && row.y > main.y + 120 && row.y + row.height < main.y + main.height - 110) return true;
      const int down = row.width > 0 && row.y <= main.y + 120 ? -3 : 3;
      ui::testing::TurnWheel(main.x + main.width / 2, main.y + main.height / 2, down);
      return false;
    }, 30s)) << Dump(installation);
    ScreenElement mode;
    ASSERT_TRUE(WaitFor(installation, [&](const ScreenElement& e) {
      return e.role == "combo box" && e.y >= row.y - 8 && e.y < row.y + row.height;
    }, &mode)) << Dump(installation);
    ASSERT_TRUE(ui::testing::ClickAt(mode.cx(), mode.cy()));
    ScreenElement both;
    ASSERT_TRUE(WaitForNamed(installation, "list item", "ID/IP 双模式", &both)) << Dump(installation);
    ASSERT_TRUE(ui::testing::ClickAt(both.cx(), both.cy()));
    ScreenElement shown;
    ASSERT_TRUE(WaitFor(installation, [&](const ScreenElement& e) {
      return e.role == "label" && e.name == "ID/IP 双模式" && e.y == mode.y && e.x > mode.x &&
             e.x < mode.x + mode.width;
    }, &shown)) << Dump(installation);
    ASSERT_TRUE(WaitForNamed(installation, "push button", "保存", &save)) << Dump(installation);
    ASSERT_TRUE(ui::testing::ClickAt(save.cx(), save.cy()));
    ASSERT_TRUE(installation.session.WaitWhileTicking([&] {
      for (const ScreenElement& e : ElementsOf(installation)) {
        if (e.role == "push button" && e.name == "保存") return false;
      }
      return true;
    }, 20s)) << "the page stays open: " << Dump(installation) << installation.session.Log();
  }

  // The host's LAN address as its home page shows it, and its access
  // password after the eye.
  void ReadLanAccess(Installation& installation, const std::string& address_prefix, ScreenElement* address,
                     ScreenElement* password) {
    UseDisplay(installation);
    const ShownWindow& main = installation.main;
    // With both modes on, the title bar's "IP" switch shows the IP side.
    ScreenElement ip;
    ASSERT_TRUE(WaitFor(installation, [&](const ScreenElement& e) {
      return e.role == "label" && e.name == "IP" && e.y < main.y + 60;
    }, &ip, 30s)) << Dump(installation);
    ASSERT_TRUE(installation.session.WaitWhileTicking([&] {
      for (const ScreenElement& e : ElementsOf(installation)) {
        if (e.role == "label" && e.name.rfind(address_prefix + ":", 0) == 0) {
          *address = e;
          return true;
        }
      }
      ui::testing::ClickAt(ip.cx(), ip.cy());
      return false;
    }, 30s)) << Dump(installation) << installation.session.Log();
    ASSERT_TRUE(ui::testing::ClickAt(main.x + kEyeX, main.y + kPasswordRowY));
    ASSERT_TRUE(WaitFor(installation, [&](const ScreenElement& e) {
      return e.role == "label" && IsAccessPassword(e.name) && std::abs(e.cy() - (main.y + kPasswordRowY)) < 24 &&
             e.name != kSecondHostPassword;
    }, password, 20s)) << Dump(installation);
  }

  // What a screen reader finds in the gallery window: the elements after
  // its frame, up to the next frame.
  std::vector<ScreenElement> GalleryElements() {
    std::vector<ScreenElement> found;
    bool inside = false;
    for (const ScreenElement& e : ElementsOf(controller_)) {
      if (e.role == "frame") {
        inside = e.width == gallery_.width && e.height == gallery_.height;
      } else if (inside) {
        found.push_back(e);
      }
    }
    return found;
  }
  bool FindInGallery(const std::string& name, ScreenElement* found, const std::string& role = "") {
    return testing::FindScreenElement(GalleryElements(), role, name, found);
  }
  std::string GalleryDump() { return testing::ScreenElementsText(GalleryElements()); }
  // The tile whose description carries `line` (its ID or LAN address).
  bool FindTile(const std::string& line, ScreenElement* found) {
    for (const ScreenElement& e : GalleryElements()) {
      if (e.role == "push button" && e.name.find(line) != std::string::npos) {
        *found = e;
        return true;
      }
    }
    return false;
  }

  // Clicks what `click` finds until `shown` is on the screen (a click the
  // toolkit missed under load is given again).
  bool ClickUntilShown(const std::string& shown, const std::function<bool(ScreenElement*)>& click) {
    ScreenElement seen, target;
    return controller_.session.WaitWhileTicking([&] {
      if (FindInGallery(shown, &seen, "label")) return true;
      if (click(&target)) ui::testing::ClickAt(target.cx(), target.cy());
      return false;
    }, 30s);
  }
  // A button of the gallery by its label, for ClickUntilShown.
  std::function<bool(ScreenElement*)> Label(const std::string& name) {
    return [this, name](ScreenElement* found) { return FindInGallery(name, found, "label"); };
  }
  // The tile of `line` focused and taken over.
  void TakeControlOf(const std::string& line) {
    ScreenElement tile;
    ASSERT_TRUE(controller_.session.WaitWhileTicking([&] { return FindTile(line, &tile); }, 30s)) << GalleryDump();
    ScreenElement take;
    ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
      if (FindInGallery("接管操控", &take, "label")) return true;
      ui::testing::ClickAt(tile.cx(), tile.y + tile.height / 3);  // its picture, clear of the toolbar
      return false;
    }, 30s)) << GalleryDump();
    ASSERT_TRUE(ClickUntilShown("释放操控", Label("接管操控"))) << GalleryDump();
  }
  void ReleaseControl() { ASSERT_TRUE(ClickUntilShown("接管操控", Label("释放操控"))) << GalleryDump(); }
  // From the focus view back to the wall.
  void BackToWall() {
    ScreenElement take, back;
    ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
      if (!FindInGallery("接管操控", &take, "label")) return true;
      if (FindInGallery("返回", &back, "label")) ui::testing::ClickAt(back.cx(), back.cy());
      return false;
    }, 30s)) << GalleryDump();
  }
  // The focus view's picture: the largest run of the probe's colour.
  void FindFocusPicture(uint32_t colour, testing::ProbePicture* picture) {
    ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
      const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
      picture->box = ui::testing::FindColour(shot, gallery_.x, gallery_.y + 60, gallery_.x + gallery_.width,
                                             gallery_.y + gallery_.height - 60, colour, 14, 120);
      return picture->found();
    }, 30s)) << GalleryDump();
    picture->scale_x = double(picture->box.right - picture->box.left + 1) / kScreenWidth;
    picture->scale_y = double(picture->box.bottom - picture->box.top + 1) / kScreenHeight;
  }

  // "添加", then the form's entry (`how`), then its fields: the target,
  // the password and the group; Return moves on and submits from the last.
  void AddDevice(const std::string& how, const std::string& target, const std::string& password,
                 const std::string& group) {
    UseDisplay(controller_);
    const std::string added = testing::AddDevice(
        gallery_, {.how = how, .target = target, .password = password, .group = group},
        [&](const std::string& name, ScreenElement* found) { return FindInGallery(name, found); },
        [&](const std::function<bool()>& done) { return controller_.session.WaitWhileTicking(done, 30s); });
    ASSERT_EQ(added, "") << GalleryDump() << controller_.session.Log();
  }

  // Clicks `button` until nothing named `name` shows, a click at a time
  // (a click that went through would land on what lay under it).
  bool ClickUntilGone(const ScreenElement& button, const std::string& name) {
    ScreenElement still;
    for (int click = 0; click < 3; ++click) {
      ui::testing::ClickAt(button.cx(), button.cy());
      if (controller_.session.WaitWhileTicking([&] { return !FindInGallery(name, &still); }, 10s)) return true;
    }
    return false;
  }
  // Picks `name` from the gallery's group picker.
  void PickGroup(const std::string& name) {
    ScreenElement picker, choice;
    ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
      for (const ScreenElement& e : GalleryElements()) {
        if (e.role == "combo box") {
          picker = e;
          return true;
        }
      }
      return false;
    }, 10s)) << GalleryDump();
    ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
      if (FindInGallery(name, &choice, "list item") && choice.y > picker.y + picker.height) return true;
      ui::testing::ClickAt(picker.cx(), picker.cy());
      return false;
    }, 30s)) << GalleryDump();
    ASSERT_TRUE(ClickUntilGone(choice, name)) << GalleryDump();
  }
  // Input lines of a host's probe that start with `prefix`.
  static size_t InputsSeen(Installation& host, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& line : host.box.Lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
  // The gallery's window, opened from the main window's keyboard when it
  // is not shown yet.
  void OpenGallery() {
    UseDisplay(controller_);
    const ShownWindow& main = controller_.main;
    ASSERT_EQ(testing::OpenGalleryWindow(controller_.session, main, &gallery_), "");
  }

  // The frame number a tile shows, read from the probe of `colour` inside
  // it; -1 without one.
  int TileFrame(const std::string& line, uint32_t colour) {
    ScreenElement tile;
    if (!FindTile(line, &tile)) return -1;
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    testing::ProbePicture picture;
    picture.box =
        ui::testing::FindColour(shot, tile.x, tile.y, tile.x + tile.width, tile.y + tile.height, colour, 14, 32);
    if (!picture.found()) return -1;
    picture.scale_x = double(picture.box.right - picture.box.left + 1) / kScreenWidth;
    picture.scale_y = double(picture.box.bottom - picture.box.top + 1) / kScreenHeight;
    return testing::ReadProbeFrame(shot, picture);
  }
  // Advancing frames of the probe of `colour` in the tile, and none of
  // `other`.
  void ExpectLiveTile(const std::string& line, uint32_t colour, uint32_t other) {
    int first = -1, later = -1;
    EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return (first = TileFrame(line, colour)) >= 0; }, 60s))
        << line << "\n" << GalleryDump() << controller_.session.Log();
    EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return (later = TileFrame(line, colour)) > first; }, 30s))
        << line << ": " << first << " then " << later;
    EXPECT_LT(TileFrame(line, other), 0) << line << " shows the other host's probe";
  }

  // A second of what the controller's speakers play: its default sink's
  // monitor, as another application records it.
  std::vector<int16_t> Speakers() {
    setenv("PULSE_SERVER", controller_.pulse.server().c_str(), 1);
    std::vector<int16_t> heard = testing::RecordFrom("@DEFAULT_MONITOR@", 1.0);
    unsetenv("PULSE_SERVER");
    return heard;
  }
  // The 100 ms pieces of `heard` with `hz` at a power of at least `level`.
  // Short pieces, since playback may run a little fast, which puts a long
  // window's narrow bin beside the tone.
  static int PiecesWith(const std::vector<int16_t>& heard, int hz, double level) {
    int n = 0;
    for (size_t at = 0; at + 4800 <= heard.size(); at += 4800)
      n += testing::PowerAt({heard.begin() + long(at), heard.begin() + long(at + 4800)}, hz) >= level;
    return n;
  }
  static std::string Levels(const std::vector<int16_t>& heard) {
    std::string text = std::to_string(heard.size()) + " samples";
    for (const int hz : {kFirstTone, kSecondTone}) {
      text += "\n  " + std::to_string(hz) + " Hz:";
      for (size_t at = 0; at + 4800 <= heard.size(); at += 4800)
        text += " " + std::to_string(testing::PowerAt({heard.begin() + long(at), heard.begin() + long(at + 4800)}, hz));
    }
    return text + "\n";
  }
  // The speakers play exactly `tones`: each in nearly every piece (a coded
  // frame may be lost), the other host's without a trace. A full-scale sine
  // has a power of 0.5; the hosts' tones play at half scale.
  bool Plays(const std::vector<int>& tones, std::vector<int16_t>* heard) {
    constexpr double kPlaying = 0.01, kTrace = 0.0005;
    *heard = Speakers();
    const int pieces = int(heard->size() / 4800);
    if (pieces < 10) return false;
    for (const int hz : {kFirstTone, kSecondTone}) {
      const bool wanted = std::find(tones.begin(), tones.end(), hz) != tones.end();
      if (wanted ? PiecesWith(*heard, hz, kPlaying) < pieces - 1 : PiecesWith(*heard, hz, kTrace) > 0) return false;
    }
    return true;
  }

  // Clicks what `find` finds until `done` holds, a click at a time: the
  // controls here toggle, so a second click before the first showed would
  // undo it.
  bool ClickOnceUntil(const std::function<bool(ScreenElement*)>& find, const std::function<bool()>& done) {
    ScreenElement target;
    for (int click = 0; click < 3; ++click) {
      bool finished = false;
      if (!controller_.session.WaitWhileTicking([&] { return (finished = done()) || find(&target); }, 20s))
        return false;
      if (finished) return true;
      ui::testing::ClickAt(target.cx(), target.cy());
      if (controller_.session.WaitWhileTicking(done, 10s)) return true;
    }
    return false;
  }
  bool Shown(const std::string& name, const std::string& role = "label") {
    ScreenElement e;
    return FindInGallery(name, &e, role);
  }
  // In selection mode a click on a tile's picture selects it or takes it
  // out, until the bar counts `count` selected.
  void ToggleTile(const std::string& line, int count) {
    ASSERT_TRUE(ClickOnceUntil(
        [&](ScreenElement* found) {
          if (!FindTile(line, found)) return false;
          found->height = found->height * 2 / 3;  // its picture, clear of the name row
          return true;
        },
        [&] { return Shown("已选 " + std::to_string(count) + " 台"); }))
        << line << "\n" << GalleryDump();
  }
  // The selection's "更多" menu, and `item` in it.
  void FromMoreMenu(const std::string& item) {
    ASSERT_TRUE(ClickOnceUntil([&](ScreenElement* found) { return FindInGallery("更多", found, "push button"); },
                               [&] { return Shown(item, "push button"); }))
        << item << "\n" << GalleryDump();
    ScreenElement entry;
    ASSERT_TRUE(FindInGallery(item, &entry, "push button")) << GalleryDump();
    ASSERT_TRUE(ClickUntilGone(entry, item)) << GalleryDump();
  }

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  std::unique_ptr<testing::NetworkNamespace> lan_;
  Installation first_, second_, controller_;
  ShownWindow gallery_;
};

TEST_F(GalleryTwoHostsProgramTest, TwoHostsOnTheWallAreLiveGroupedListedControlledAndReordered) {
  // The hosts: both on the server, the second also on the LAN, each with
  // its probe.
  ASSERT_NO_FATAL_FAILURE(Start(first_, std::string(kFirstHostId) + "@" + kFirstHostPassword, "BvGalFirst"));
  ASSERT_NO_FATAL_FAILURE(Start(second_, std::string(kSecondHostId) + "@" + kSecondHostPassword, "BvGalSecond"));
  ASSERT_NO_FATAL_FAILURE(Start(controller_, "", "BvGalController"));
  ASSERT_TRUE(first_.session.WaitWhileTicking([&] { return LoggedIn(kFirstHostId) && LoggedIn(kSecondHostId); }, 60s))
      << server_->Output() << first_.session.Log();
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(second_));
  ScreenElement address, password;
  ASSERT_NO_FATAL_FAILURE(ReadLanAccess(second_, kSecondHostAddress, &address, &password));
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(controller_));
  ASSERT_TRUE(first_.box.Send("probe_colour " + [] {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06x", kFirstColour);
    return std::string(hex);
  }()));
  ASSERT_TRUE(first_.box.WaitForLine("probe ready", 20s)) << first_.box.Output();
  ASSERT_TRUE(second_.box.Send("probe_colour " + [] {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%06x", kSecondColour);
    return std::string(hex);
  }()));
  ASSERT_TRUE(second_.box.WaitForLine("probe ready", 20s)) << second_.box.Output();
  // Each host's speakers play a tone of their own.
  for (const auto& [host, tone] : {std::pair{&first_, kFirstTone}, std::pair{&second_, kSecondTone}}) {
    std::string module;
    ASSERT_EQ(host->pulse.Pactl({"load-module", "module-sine", "frequency=" + std::to_string(tone)}, &module), 0)
        << module;
  }

  // The gallery, from the main window's keyboard.
  UseDisplay(controller_);
  ASSERT_EQ(controller_.session.WaitForConnectPage(controller_.main), "");
  ASSERT_NO_FATAL_FAILURE(OpenGallery());

  // The first host by ID and password, the second by LAN address; each in
  // a group of its own.
  ASSERT_NO_FATAL_FAILURE(AddDevice("通过设备 ID 添加", kFirstHostId, kFirstHostPassword, kFirstGroup));
  const std::string first_line = std::string("ID: ") + kFirstHostId;
  ScreenElement tile;
  ASSERT_TRUE(controller_.session.WaitWhileTicking([&] { return FindTile(first_line, &tile); }, 30s))
      << GalleryDump();
  ASSERT_NO_FATAL_FAILURE(AddDevice("通过 IP 添加", address.name, password.name, kSecondGroup));
  const std::string second_line = address.name;
  ASSERT_TRUE(controller_.session.WaitWhileTicking([&] { return FindTile(second_line, &tile); }, 30s))
      << GalleryDump() << controller_.session.Log();
  // First contact: the prompt names the address and the host's key, the
  // tile says a password is wanted, and the typed password goes in.
  ScreenElement prompt, wanted, accept;
  ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
    for (const ScreenElement& e : GalleryElements()) {
      if (e.name.rfind(second_line + " ", 0) == 0 && e.name.find("公钥指纹") != std::string::npos) {
        prompt = e;
        return true;
      }
    }
    return false;
  }, 40s)) << GalleryDump() << controller_.session.Log();
  const std::string fingerprint = prompt.name.substr(prompt.name.rfind(' ') + 1);
  EXPECT_EQ(fingerprint.size(), 64u) << prompt.name;
  for (const char c : fingerprint) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << prompt.name;
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] {
    return FindTile(second_line, &tile) && FindInGallery("需要密码", &wanted) && wanted.x >= tile.x &&
           wanted.x + wanted.width <= tile.x + tile.width && wanted.y >= tile.y && wanted.y < tile.y + tile.height;
  }, 20s)) << GalleryDump();
  SaveShot("gallery_two_hosts_first_contact.png");
  ASSERT_TRUE(FindInGallery("连接新设备", &accept, "push button")) << GalleryDump();
  ASSERT_TRUE(ClickUntilGone(accept, "连接新设备")) << GalleryDump();
  SaveShot("gallery_two_hosts_added.png");

  // Both tiles live, each with its own host's probe.
  ExpectLiveTile(first_line, kFirstColour, kSecondColour);
  ExpectLiveTile(second_line, kSecondColour, kFirstColour);
  ScreenElement connected;
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return FindInGallery("2 / 2 台已连接", &connected); }, 30s))
      << GalleryDump();
  SaveShot("gallery_two_hosts_live.png");

  // The network dialog lists both sessions.
  ScreenElement network, row, close;
  ASSERT_TRUE(FindInGallery("网络状态", &network)) << GalleryDump();
  ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
    if (FindInGallery("设备网络状态", &row)) return true;
    ui::testing::ClickAt(network.cx(), network.cy());
    return false;
  }, 30s)) << GalleryDump();
  const ScreenElement dialog_title = row;
  const auto in_dialog = [&](const std::string& text) {
    for (const ScreenElement& e : GalleryElements()) {
      if (e.name.find(text) != std::string::npos && e.y > dialog_title.y && e.x >= dialog_title.x) return true;
    }
    return false;
  };
  for (const std::string& text : {std::string("已连接设备 2 台"), std::string("123 456 789"), std::string(kSecondHostAddress)}) {
    EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return in_dialog(text); }, 10s)) << text << "\n"
                                                                                             << GalleryDump();
  }
  SaveShot("gallery_two_hosts_network.png");
  ASSERT_TRUE(FindInGallery("关闭", &close)) << GalleryDump();
  ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
    if (!FindInGallery("设备网络状态", &row)) return true;
    ui::testing::ClickAt(close.cx(), close.cy());
    return false;
  }, 30s)) << GalleryDump();

  // The group picker: each group's wall shows its own tile alone.
  for (const auto& [group, shown, hidden] :
       {std::tuple{std::string(kFirstGroup), first_line, second_line},
        std::tuple{std::string(kSecondGroup), second_line, first_line}}) {
    ASSERT_NO_FATAL_FAILURE(PickGroup(group));
    ScreenElement count;
    EXPECT_TRUE(controller_.session.WaitWhileTicking([&] {
      return FindInGallery("1 台设备", &count) && FindTile(shown, &tile) && !FindTile(hidden, &tile);
    }, 30s)) << group << "\n" << GalleryDump();
  }
  ASSERT_NO_FATAL_FAILURE(PickGroup("全部设备"));
  ScreenElement count;
  ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
    return FindInGallery("2 台设备", &count) && FindTile(first_line, &tile) && FindTile(second_line, &tile);
  }, 30s)) << GalleryDump();

  // Sound: the tiles start muted, so the controller's speakers play
  // neither tone; each tile is unmuted or muted from the selection's menu.
  std::vector<int16_t> heard;
  EXPECT_TRUE(Plays({}, &heard)) << Levels(heard);
  ASSERT_TRUE(ClickOnceUntil(Label("选择"), [&] { return Shown("完成"); })) << GalleryDump();
  ASSERT_NO_FATAL_FAILURE(ToggleTile(first_line, 1));
  ASSERT_NO_FATAL_FAILURE(FromMoreMenu("取消静音"));
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return Plays({kFirstTone}, &heard); }, 40s))
      << Levels(heard) << first_.session.Log() << controller_.session.Log();
  ASSERT_NO_FATAL_FAILURE(ToggleTile(first_line, 0));
  ASSERT_NO_FATAL_FAILURE(ToggleTile(second_line, 1));
  ASSERT_NO_FATAL_FAILURE(FromMoreMenu("取消静音"));
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return Plays({kFirstTone, kSecondTone}, &heard); }, 40s))
      << Levels(heard) << second_.session.Log() << controller_.session.Log();
  ASSERT_NO_FATAL_FAILURE(ToggleTile(second_line, 0));
  ASSERT_NO_FATAL_FAILURE(ToggleTile(first_line, 1));
  ASSERT_NO_FATAL_FAILURE(FromMoreMenu("静音"));
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return Plays({kSecondTone}, &heard); }, 40s))
      << Levels(heard) << controller_.session.Log();
  SaveShot("gallery_two_hosts_sound.png");
  ASSERT_TRUE(ClickOnceUntil(Label("完成"), [&] { return Shown("选择"); })) << GalleryDump();

  // Control: the first host's tile, focused, taken over; a click and a key
  // reach its probe only.
  ASSERT_NO_FATAL_FAILURE(TakeControlOf(first_line));
  SaveShot("gallery_two_hosts_control.png");
  testing::ProbePicture picture;
  ASSERT_NO_FATAL_FAILURE(FindFocusPicture(kFirstColour, &picture));
  const size_t first_presses = InputsSeen(first_, "input press 1 "), second_presses = InputsSeen(second_, "input press 1 ");
  ASSERT_TRUE(ui::testing::ClickAt(picture.X(640), picture.Y(500)));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return InputsSeen(first_, "input press 1 ") > first_presses; }, 20s))
      << first_.box.Output() << controller_.session.Log();
  constexpr char kX[] = "input key_down 120 ", kY[] = "input key_down 121 ", kZ[] = "input key_down 122 ";
  ASSERT_TRUE(ui::testing::PressKey("x"));
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return InputsSeen(first_, kX) > 0; }, 20s))
      << first_.box.Output();
  EXPECT_EQ(InputsSeen(second_, "input press 1 "), second_presses);
  EXPECT_EQ(InputsSeen(second_, kX), 0u);

  // Group control: a key reaches both.
  ASSERT_TRUE(ClickUntilShown("关闭群控", Label("开启群控"))) << GalleryDump();
  ASSERT_TRUE(ui::testing::ClickAt(picture.X(640), picture.Y(500)));
  ASSERT_TRUE(ui::testing::PressKey("y"));
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return InputsSeen(first_, kY) > 0 && InputsSeen(second_, kY) > 0; }, 20s))
      << first_.box.Output() << second_.box.Output();
  SaveShot("gallery_two_hosts_group_control.png");
  ASSERT_TRUE(ClickUntilShown("开启群控", Label("关闭群控"))) << GalleryDump();

  // Release ends it: a key then reaches neither.
  ASSERT_NO_FATAL_FAILURE(ReleaseControl());
  ASSERT_TRUE(ui::testing::ClickAt(picture.X(640), picture.Y(500)));
  ASSERT_TRUE(ui::testing::PressKey("z"));
  // Taken over again, a later key arrives: the one before it never did.
  constexpr char kW[] = "input key_down 119 ";
  ASSERT_TRUE(ClickUntilShown("释放操控", Label("接管操控"))) << GalleryDump();
  ASSERT_TRUE(ui::testing::ClickAt(picture.X(640), picture.Y(500)));
  ASSERT_TRUE(ui::testing::PressKey("w"));
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return InputsSeen(first_, kW) > 0; }, 20s))
      << first_.box.Output();
  EXPECT_EQ(InputsSeen(first_, kZ), 0u);
  EXPECT_EQ(InputsSeen(second_, kZ), 0u);
  EXPECT_EQ(InputsSeen(second_, kW), 0u);
  ASSERT_NO_FATAL_FAILURE(ReleaseControl());

  // Back to the wall; the first tile dragged onto the second swaps them,
  // and the order stays after the controller restarts.
  ASSERT_NO_FATAL_FAILURE(BackToWall());
  // The LAN host's tile taken over alone: a key reaches its probe only.
  ASSERT_NO_FATAL_FAILURE(TakeControlOf(second_line));
  testing::ProbePicture lan_picture;
  ASSERT_NO_FATAL_FAILURE(FindFocusPicture(kSecondColour, &lan_picture));
  ASSERT_TRUE(ui::testing::ClickAt(lan_picture.X(640), lan_picture.Y(500)));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  constexpr char kV[] = "input key_down 118 ";
  ASSERT_TRUE(ui::testing::PressKey("v"));
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return InputsSeen(second_, kV) > 0; }, 20s))
      << second_.box.Output() << controller_.session.Log();
  EXPECT_EQ(InputsSeen(first_, kV), 0u);
  ASSERT_NO_FATAL_FAILURE(ReleaseControl());
  ASSERT_NO_FATAL_FAILURE(BackToWall());

  ScreenElement first_tile, second_tile;
  ASSERT_TRUE(controller_.session.WaitWhileTicking(
      [&] { return FindTile(first_line, &first_tile) && FindTile(second_line, &second_tile); }, 30s))
      << GalleryDump();
  ASSERT_LT(first_tile.x, second_tile.x) << "the first added comes first";
  ASSERT_TRUE(ui::testing::RunXdotool({"mousemove", std::to_string(first_tile.cx()), std::to_string(first_tile.cy())}));
  ASSERT_TRUE(ui::testing::RunXdotool({"mousedown", "1"}));
  for (int step = 1; step <= 10; ++step) {
    const int x = first_tile.cx() + (second_tile.cx() - first_tile.cx()) * step / 10;
    ASSERT_TRUE(ui::testing::RunXdotool({"mousemove", std::to_string(x), std::to_string(first_tile.cy())}));
  }
  ScreenElement hint;
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return FindInGallery("松开鼠标交换位置", &hint); }, 10s))
      << GalleryDump();
  ASSERT_TRUE(ui::testing::RunXdotool({"mouseup", "1"}));
  const auto swapped = [&] {
    return FindTile(first_line, &first_tile) && FindTile(second_line, &second_tile) && second_tile.x < first_tile.x;
  };
  EXPECT_TRUE(controller_.session.WaitWhileTicking(swapped, 20s)) << GalleryDump();
  SaveShot("gallery_two_hosts_swapped.png");

  const pid_t pid = controller_.box.Restart();
  ASSERT_GT(pid, 0) << controller_.box.Output();
  // The new program's end is the first after its start line.
  controller_.session.AdoptProgram(pid, [&box = controller_.box, pid] {
    bool started = false;
    for (const std::string& line : box.Lines()) {
      if (line == "program " + std::to_string(pid)) started = true;
      if (started && line.rfind("program_exit ", 0) == 0) return std::atoi(line.c_str() + 13);
    }
    return -1;
  });
  ASSERT_EQ(controller_.session.WaitForMainWindow(&controller_.main), "");
  ASSERT_NO_FATAL_FAILURE(OpenGallery());
  EXPECT_TRUE(controller_.session.WaitWhileTicking(swapped, 30s)) << GalleryDump();
  SaveShot("gallery_two_hosts_after_restart.png");

  for (Installation* installation : {&controller_, &second_, &first_}) EXPECT_TRUE(installation->box.Send("quit"));
  for (Installation* installation : {&controller_, &second_, &first_})
    EXPECT_TRUE(installation->box.WaitForLine("program_exit ", 30s)) << installation->box.Output();
}

}  // namespace
}  // namespace brennvale
